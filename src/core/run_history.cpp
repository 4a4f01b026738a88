#include "core/run_history.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <uuid/uuid.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_write.h"
#include "base/log.h"

namespace talmira {

using strict_json::Fault;
using strict_json::into;
using strict_json::Value;

Result<AnalysisStats, Fault> decode_analysis_stats(const Value& v) {
  AnalysisStats s;
  auto fault = strict_json::read_record(v, "struct AnalysisStats",
                                        {{"materials_total", false, into(s.materials_total)},
                                         {"materials_changed", false, into(s.materials_changed)},
                                         {"sets_recalculated", false, into(s.sets_recalculated)},
                                         {"techcards_affected", false, into(s.techcards_affected)},
                                         {"cells_changed", false, into(s.cells_changed)},
                                         {"review_required", false, into(s.review_required)},
                                         {"unit_questions", false, into(s.unit_questions)}});
  if (fault) return *fault;
  return s;
}

Result<HistoryFile, Fault> decode_history_file(const Value& v) {
  HistoryFile f;
  auto fault = strict_json::read_record(
      v, "struct HistoryFile",
      {{"source", true, into(f.source)}, {"output", true, into(f.output)}});
  if (fault) return *fault;
  return f;
}

Result<HistoryEntry, Fault> decode_history_entry(const Value& v) {
  HistoryEntry e;
  auto read_stats = [&e](const Value& s) -> std::optional<Fault> {
    auto r = decode_analysis_stats(s);
    if (!r.ok()) return std::move(r).error();
    e.stats = *r;
    return std::nullopt;
  };
  auto read_files = [&e](const Value& list) {
    return strict_json::read_array(list, "a sequence",
                                   [&e](const Value& item) -> std::optional<Fault> {
                                     auto r = decode_history_file(item);
                                     if (!r.ok()) return std::move(r).error();
                                     e.files.push_back(std::move(r).value());
                                     return std::nullopt;
                                   });
  };
  auto fault = strict_json::read_record(v, "struct HistoryEntry",
                                        {{"id", true, into(e.id)},
                                         {"created_at", true, into(e.created_at)},
                                         {"output_dir", true, into(e.output_dir)},
                                         {"report_path", true, into(e.report_path)},
                                         {"threshold_pct", true, into(e.threshold_pct)},
                                         {"stats", false, read_stats},
                                         {"files", false, read_files}});
  if (fault) return *fault;
  return e;
}

Result<std::vector<HistoryEntry>, Fault> decode_history(const Value& v) {
  std::vector<HistoryEntry> entries;
  auto fault = strict_json::read_array(v, "a sequence",
                                       [&entries](const Value& item) -> std::optional<Fault> {
                                         auto r = decode_history_entry(item);
                                         if (!r.ok()) return std::move(r).error();
                                         entries.push_back(std::move(r).value());
                                         return std::nullopt;
                                       });
  if (fault) return *fault;
  return entries;
}

namespace {

using detail::FileIdentity;
using detail::HistoryState;
using Entries = std::vector<HistoryEntry>;

spdlog::logger& logger() { return log::get("talmira_lib::storage"); }

// Failures that tell of this process's means just now, not of the file: it
// stays where it is (and is not written over, see append_history_entry).
bool passing_failure(const IoFailure& f) {
  switch (f.os_error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// The cross-program lock of kHistoryLockFile, held while it lives. The file
// is made when missing, readable and writable by its owner only (an older
// one of this user's with wider bits is narrowed); a link or anything but
// a regular file under its name is not followed or used (nothing outside
// the data folder is made or changed), and the lock is then not had.
class HistoryLock {
 public:
  enum class Wait { kTry, kBlock };
  HistoryLock(const Storage& storage, Wait wait) {
    const std::filesystem::path path = storage.dir() / std::string(kHistoryLockFile);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) {
      failure_ = IoFailure::from_errno(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      failure_ = IoFailure::custom("not a regular file");
      release();
      return;
    }
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd_, 0600);
    // A blocking wait here is the history writer's own thread, which holds
    // no other lock and which no command waits for.
    const int op = wait == Wait::kTry ? LOCK_EX | LOCK_NB : LOCK_EX;
    while (::flock(fd_, op) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) failure_ = IoFailure::from_errno(errno);
      release();
      return;
    }
  }
  ~HistoryLock() { release(); }
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why the lock could not be used at all (not: held by another program).
  const std::optional<IoFailure>& failure() const { return failure_; }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
    fd_ = -1;
  }
  int fd_ = -1;
  std::optional<IoFailure> failure_;
};

// May the caller change "history.json" (set it aside)? Asked only when it
// wants to; a reader tries the cross-program lock then, once.
using MayChange = std::function<bool()>;

// The text of "history.json", or nothing: missing (no log line), or
// unreadable (logged). Whatever stands under the name and cannot be read
// (a link to nothing, a FIFO, a device, a link to either, a file past the
// size limit, an I/O error) is kept aside under a name that replaces
// nothing, so that the next run begins a new history, when `may_change`.
std::optional<std::string> read_history_text(const Storage& storage, FileIdentity* identity,
                                             const MayChange& may_change) {
  auto bytes = detail::read_data_bytes(storage, kHistoryFile, identity);
  if (bytes.ok()) return std::move(bytes).value();
  const IoFailure& failure = bytes.error();
  if (failure.os_error == ENOENT) {
    if (!detail::is_dangling_link(storage, kHistoryFile)) return std::nullopt;
    if (!may_change()) return std::nullopt;
    logger().warn("{} is a link to a missing file; moving it aside", kHistoryFile);
  } else {
    logger().warn("cannot read {}: {}", kHistoryFile, failure.describe());
    if (passing_failure(failure) || !may_change()) return std::nullopt;
  }
  auto aside = detail::keep_aside(storage, kHistoryFile, "unreadable");
  if (aside.ok())
    logger().warn("{} moved aside to {}; a new history begins", kHistoryFile, aside.value());
  else
    logger().error("cannot move {} aside: {}", kHistoryFile, aside.error().describe());
  return std::nullopt;
}

Result<Entries, Fault> parse_history(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  return decode_history(*doc);
}

Result<HistoryEntry, Fault> parse_entry(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  return decode_history_entry(*doc);
}

// The names of the waiting entries in the folder, oldest first.
std::vector<std::string> waiting_names(const Storage& storage) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(storage.dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_waiting_entry_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the waiting entries (oldest first) in front of the history as the
// history writer does: each drops the entries with its id and goes first;
// the first 200 are kept.
void merge_into(Entries& history, const std::vector<HistoryEntry>& waiting) {
  for (const HistoryEntry& entry : waiting) {
    std::erase_if(history, [&entry](const HistoryEntry& e) { return e.id == entry.id; });
    history.insert(history.begin(), entry);
  }
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

// The name of a new waiting entry: the time, rising within this program
// even where the clock steps back, and a random part.
std::string new_waiting_name() {
  static std::atomic<std::uint64_t> last{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  std::uint64_t prev = last.load();
  std::uint64_t stamp;
  do {
    stamp = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, stamp));
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits = std::to_string(stamp);
  std::string name = std::string(kHistoryFile) + ".";
  name += std::string(20 - std::min<std::size_t>(20, digits.size()), '0') + digits;
  name += '-';
  for (unsigned char b : id) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  name += ".pending";
  return name;
}

}  // namespace

bool is_waiting_entry_name(std::string_view name) {
  const std::string prefix = std::string(kHistoryFile) + ".";
  constexpr std::string_view suffix = ".pending";
  if (name.size() != prefix.size() + 20 + 1 + 32 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view middle = name.substr(prefix.size(), 20 + 1 + 32);
  for (std::size_t i = 0; i < middle.size(); ++i) {
    char c = middle[i];
    if (i < 20 ? !(c >= '0' && c <= '9') : i == 20 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// What of Storage the history needs: its locks and the state they guard.
class HistoryAccess {
 public:
  // One read for every reader that waits on it: the bytes under the file
  // lock, the parse without it; a damaged file is moved aside only while
  // it is still the one that was read and the cross-program lock can be
  // had at once.
  static HistoryRead::Outcome read_for_all(Storage& storage) EXCLUDES(storage.file_mu_) {
    HistoryRead::Outcome out;
    FileIdentity identity;
    std::optional<std::string> text;
    std::vector<std::string> waiting_texts;
    std::optional<HistoryLock> lock;
    MayChange may_change = [&] {
      if (!lock) lock.emplace(storage, HistoryLock::Wait::kTry);
      return lock->held();
    };
    {
      MutexLock files(storage.file_mu_);
      // The waiting entries first: one merged meanwhile is in the file read
      // after (it is removed only once the file holding it is in place).
      out.state.waiting = waiting_names(storage);
      for (const std::string& name : out.state.waiting) {
        auto bytes = detail::read_data_bytes(storage, name, nullptr);
        if (bytes.ok()) waiting_texts.push_back(std::move(bytes).value());
      }
      text = read_history_text(storage, &identity, may_change);
    }
    std::vector<HistoryEntry> waiting;
    for (const std::string& t : waiting_texts)
      if (auto e = parse_entry(t); e.ok()) waiting.push_back(std::move(e).value());
    waiting_texts.clear();
    Entries entries;
    bool any = !waiting.empty();
    if (text) {
      out.state.file = identity;
      auto parsed = parse_history(*text);
      text.reset();
      if (parsed.ok()) {
        entries = std::move(parsed).value();
        any = true;
      } else {
        MutexLock files(storage.file_mu_);
        if (may_change() && detail::regular_file_identity(storage, kHistoryFile) == identity)
          detail::set_aside_corrupt(storage, kHistoryFile, parsed.error());
      }
    }
    if (!any) return out;
    merge_into(entries, waiting);
    out.entries = std::make_shared<const Entries>(std::move(entries));
    return out;
  }

  // Makes the answer text of a read once, for all its readers, and keeps a
  // weak reference to it for the readers that come while it is held.
  static void make_text(Storage& storage, const HistoryRead::Outcome& outcome) EXCLUDES(storage.history_read_mu_) {
    if (!outcome.entries) return;
    HistoryRead::Text& shared = *outcome.text;
    std::call_once(shared.made, [&] {
      if (shared.text) return;
      shared.text = std::make_shared<const std::string>(history_list_text_of(*outcome.entries));
      MutexLock lock(storage.history_read_mu_);
      storage.history_text_ = shared.text;
      storage.history_text_state_ = outcome.state;
    });
  }

  // Ends a read that this reader leads on every way out, an exception's
  // too: nobody waits for an answer that never comes.
  class Finish {
   public:
    Finish(Storage& storage, HistoryRead& read) : storage_(storage), read_(read) {}
    // Left by an exception: the waiting readers find no state and read
    // again themselves.
    ~Finish() { hand_over(nullptr); }
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    void hand_over(const HistoryRead::Outcome* outcome) EXCLUDES(storage_.history_read_mu_) {
      if (done_) return;
      done_ = true;
      {
        MutexLock lock(storage_.history_read_mu_);
        if (storage_.history_read_.get() == &read_) storage_.history_read_.reset();
      }
      if (outcome)
        read_.finish(*outcome);
      else
        read_.abandon();
    }

   private:
    Storage& storage_;
    HistoryRead& read_;
    bool done_ = false;
  };

  // The outcome of a read of the history as it is now (or newer), shared
  // with the readers of the same unchanged history meanwhile. With `text`,
  // its answer text is made too, before the read is let go, and a text
  // still held of the unchanged history is taken without a read.
  static HistoryRead::Outcome shared_read(Storage& storage, bool text)
      EXCLUDES(storage.history_read_mu_, storage.file_mu_) {
    for (;;) {
      // What this reader must see: the history as it is now, or newer.
      HistoryState now{detail::regular_file_identity(storage, kHistoryFile), waiting_names(storage)};
      // Only a history of a regular file or waiting entries is worth
      // waiting for; anything else is answered at once by whoever asks.
      const bool worth = now.file || !now.waiting.empty();
      std::shared_ptr<HistoryRead> read;
      bool leads = false;
      {
        MutexLock lock(storage.history_read_mu_);
        if (text && worth && storage.history_text_state_ == now) {
          if (SharedText held = storage.history_text_.lock()) {
            HistoryRead::Outcome kept;
            kept.state = now;
            kept.text->text = std::move(held);
            return kept;
          }
        }
        if (worth && storage.history_read_) {
          read = storage.history_read_;
        } else {
          read = std::make_shared<HistoryRead>();
          leads = true;
          if (worth) storage.history_read_ = read;
        }
      }
      if (leads) {
        Finish finish{storage, *read};
        HistoryRead::Outcome outcome = read_for_all(storage);
        if (text) make_text(storage, outcome);
        // The waiting readers get their copy before this function's return
        // value is made, since a compiler may move the returned object out
        // before any destructor runs.
        finish.hand_over(&outcome);
        return outcome;
      }
      HistoryRead::Outcome shared = read->wait();
      if (shared.state == now) {
        if (text) make_text(storage, shared);
        return shared;
      }
      // The history changed since that read began: read again.
    }
  }

  // One merge of every waiting entry into "history.json", on the history
  // writer's thread (see append_history_entry).
  static void merge(Storage& storage) {
    // Nothing to do, and no lock taken (or its file made), when nothing
    // waits and no write of the history was left unfinished.
    if (waiting_names(storage).empty() && !has_history_temporaries(storage)) return;
    HistoryLock lock(storage, HistoryLock::Wait::kBlock);
    if (!lock.held()) {
      // Only a lock file that cannot be used at all comes here (a blocking
      // wait ends only with the lock).
      logger().error("cannot save history: cannot lock {}: {}; the runs stay waiting", kHistoryLockFile,
                     lock.failure() ? lock.failure()->describe() : std::string("unknown"));
      return;
    }
    sweep_history_temporaries(storage);
    const std::vector<std::string> names = waiting_names(storage);
    std::vector<std::string> merged;  // read, to be removed once the file holds them
    std::vector<HistoryEntry> waiting;
    for (const std::string& name : names) {
      auto bytes = detail::read_data_bytes(storage, name, nullptr);
      if (!bytes.ok()) {
        if (bytes.error().os_error == ENOENT || passing_failure(bytes.error())) continue;
        logger().warn("cannot read {}: {}", name, bytes.error().describe());
        detail::move_aside_corrupt(storage, name);
        continue;
      }
      auto entry = parse_entry(bytes.value());
      if (!entry.ok()) {
        detail::set_aside_corrupt(storage, name, entry.error());
        continue;
      }
      waiting.push_back(std::move(entry).value());
      merged.push_back(name);
    }
    if (waiting.empty()) return;
    auto text = read_history_text(storage, nullptr, [] { return true; });
    std::optional<Entries> loaded;
    if (text) {
      auto parsed = parse_history(*text);
      text.reset();
      if (parsed.ok())
        loaded = std::move(parsed).value();
      else
        detail::set_aside_corrupt(storage, kHistoryFile, parsed.error());
    }
    if (!loaded) {
      // Nothing read: the file is missing, or it was damaged or unreadable
      // and has been moved aside. When it is still in its place it could
      // not be read for a passing reason (no file descriptor left) or could
      // not be moved, and writing the new entries over it would lose every
      // earlier run: they wait for the next merge.
      std::error_code ec;
      auto status = std::filesystem::symlink_status(storage.dir() / std::string(kHistoryFile), ec);
      bool absent = !ec && status.type() == std::filesystem::file_type::not_found;
      bool gone = ec && (ec.value() == ENOENT || ec.value() == ENOTDIR);
      if (!absent && !gone) {
        logger().error("cannot save history: {} is there but cannot be read; the runs stay waiting", kHistoryFile);
        return;
      }
    }
    Entries entries = std::move(loaded).value_or(Entries{});
    merge_into(entries, waiting);
    auto file_text = history_file_text(entries);
    if (!file_text.ok()) {
      logger().error("cannot save history: {}", file_text.error().message);
      return;
    }
    auto written = atomic_write(storage.dir() / std::string(kHistoryFile), file_text.value(), storage.ops());
    if (!written.ok()) {
      logger().error("cannot save history: {}; the runs stay waiting", save_error(written.error()).message);
      return;
    }
    for (const std::string& name : merged) {
      const std::filesystem::path p = storage.dir() / name;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        logger().warn("cannot remove {}: {}", name, IoFailure::from_errno(errno).describe());
    }
  }

  // The temporaries of "history.json" (".history.json.<32 hex>.tmp") left
  // by a writer that ended inside its write: only a writer holding the
  // cross-program lock makes them, so under it none is being written.
  static bool has_history_temporaries(const Storage& storage) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(storage.dir(), ec), end; !ec && it != end; it.increment(ec))
      if (temporary_target(it->path().filename().string()) == kHistoryFile) return true;
    return false;
  }

  static void sweep_history_temporaries(const Storage& storage) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(storage.dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (temporary_target(name) != kHistoryFile) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(it->path().c_str()) == 0) logger().info("removed {}, left by a write that did not end", name);
    }
  }

  // The writer, started on first use; null while no thread can be had. The
  // entries it would merge are safe on disk meanwhile, and readers list
  // them: the next call starts it again.
  static HistoryWriter* writer(Storage& storage) EXCLUDES(storage.writer_mu_) {
    MutexLock lock(storage.writer_mu_);
    if (!storage.writer_) {
      try {
        storage.writer_ = std::make_unique<HistoryWriter>(storage);
      } catch (const std::system_error& e) {
        logger().warn("no thread for the history writer ({}); the runs stay waiting until the next merge", e.what());
        return nullptr;
      }
    }
    return storage.writer_.get();
  }
};

void HistoryRead::finish(Outcome outcome) {
  {
    MutexLock lock(mu_);
    result_ = std::move(outcome);
    done_ = true;
  }
  cv_.notify_all();
}

void HistoryRead::abandon() noexcept {
  {
    MutexLock lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

HistoryRead::Outcome HistoryRead::wait() {
  MutexLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return done_; });
  return result_;
}

HistoryWriter::HistoryWriter(Storage& storage) : storage_(storage), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HistoryWriter::request() {
  {
    MutexLock lock(mu_);
    ++wanted_;
  }
  changed_.notify_all();
}

bool HistoryWriter::wait_idle(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const std::uint64_t target = wanted_;
  return changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return done_ >= target; });
}

void HistoryWriter::run() {
  for (;;) {
    std::uint64_t target = 0;
    {
      MutexLock lock(mu_);
      changed_.wait(lock, [this]() REQUIRES(mu_) { return stop_ || wanted_ > done_; });
      if (stop_) return;
      target = wanted_;
    }
    // Every request made until now is served by this one merge: it takes
    // every entry waiting when it holds the lock.
    try {
      HistoryAccess::merge(storage_);
    } catch (const std::exception& e) {
      logger().error("cannot save history: {}; the runs stay waiting", e.what());
    }
    {
      MutexLock lock(mu_);
      done_ = target;
    }
    changed_.notify_all();
  }
}

Storage::Storage(std::filesystem::path dir, FileOps ops) : dir_(std::move(dir)), ops_(std::move(ops)) {}

Storage::~Storage() {
  std::unique_ptr<HistoryWriter> writer;
  {
    MutexLock lock(writer_mu_);
    writer = std::move(writer_);
  }
  writer.reset();
  if (presence_fd_ >= 0) ::close(presence_fd_);
}

SharedHistory Storage::read_history() { return HistoryAccess::shared_read(*this, false).entries; }

SharedText Storage::history_text() {
  static const SharedText kEmpty = std::make_shared<const std::string>("[]");
  HistoryRead::Outcome outcome = HistoryAccess::shared_read(*this, true);
  return outcome.text->text ? outcome.text->text : kEmpty;
}

void Storage::ask_history_writer() {
  if (HistoryWriter* w = HistoryAccess::writer(*this)) w->request();
}

Status Storage::record_run(const HistoryEntry& entry) {
  const std::string text = write_history_entry(entry);
  auto written = atomic_write(dir_ / new_waiting_name(), text, ops_);
  if (!written.ok()) return save_error(written.error());
  ask_history_writer();
  return ok_status();
}

void Storage::merge_waiting_history() { ask_history_writer(); }

bool Storage::wait_for_history_writer(std::chrono::milliseconds timeout) {
  HistoryWriter* w = nullptr;
  {
    MutexLock lock(writer_mu_);
    w = writer_.get();
  }
  return w == nullptr || w->wait_idle(timeout);
}

SharedHistory read_history(Storage& storage) { return storage.read_history(); }

SharedText history_list_text(Storage& storage) { return storage.history_text(); }

Status append_history_entry(Storage& storage, const HistoryEntry& entry) { return storage.record_run(entry); }

void merge_waiting_history(Storage& storage) { storage.merge_waiting_history(); }

bool wait_for_history_writer(Storage& storage, std::chrono::milliseconds timeout) {
  return storage.wait_for_history_writer(timeout);
}

std::string history_list_text_of(const std::vector<HistoryEntry>& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += write_history_entry(entries[i]);
  }
  text += ']';
  text.shrink_to_fit();
  return text;
}

nlohmann::ordered_json history_entry_to_json(const HistoryEntry& e) {
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["materials_total"] = e.stats.materials_total;
  stats["materials_changed"] = e.stats.materials_changed;
  stats["sets_recalculated"] = e.stats.sets_recalculated;
  stats["techcards_affected"] = e.stats.techcards_affected;
  stats["cells_changed"] = e.stats.cells_changed;
  stats["review_required"] = e.stats.review_required;
  stats["unit_questions"] = e.stats.unit_questions;

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : e.files) {
    nlohmann::ordered_json pair = nlohmann::ordered_json::object();
    pair["source"] = f.source;
    pair["output"] = f.output;
    files.push_back(std::move(pair));
  }

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["created_at"] = e.created_at;
  j["output_dir"] = e.output_dir;
  j["report_path"] = e.report_path;
  j["threshold_pct"] = e.threshold_pct;
  j["stats"] = std::move(stats);
  j["files"] = std::move(files);
  return j;
}

std::string write_history_entry(const HistoryEntry& e) {
  return write_json(history_entry_to_json(e));
}

Result<std::string> history_file_text(const std::vector<HistoryEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(history_entry_to_json(e));
  return pretty_json_text(list);
}

}  // namespace talmira
