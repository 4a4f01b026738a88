#include "core/run_history.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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

// The text of "history.json", or nothing: missing (no log line), or
// unreadable (logged). Whatever stands under the name and cannot be read
// (a link to nothing, a FIFO, a device, a link to either, a file past the
// size limit, an I/O error) is kept aside under a name that replaces
// nothing, so that the next run begins a new history.
// REQUIRES: storage.file_lock held.
std::optional<std::string> read_history_text(const Storage& storage, FileIdentity* identity) {
  auto bytes = detail::read_data_bytes(storage, kHistoryFile, identity);
  if (bytes.ok()) return std::move(bytes).value();
  const IoFailure& failure = bytes.error();
  if (failure.os_error == ENOENT) {
    if (!detail::is_dangling_link(storage, kHistoryFile)) return std::nullopt;
    logger().warn("{} is a link to a missing file; moving it aside", kHistoryFile);
  } else {
    logger().warn("cannot read {}: {}", kHistoryFile, failure.describe());
    if (passing_failure(failure)) return std::nullopt;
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

// One read for every reader that waits on it: the bytes under the file
// lock, the parse without it; a damaged file is moved aside only while it
// is still the one that was read.
HistoryRead::Outcome read_for_all(Storage& storage) {
  FileIdentity identity;
  std::optional<std::string> text;
  {
    std::lock_guard lock(storage.file_lock);
    text = read_history_text(storage, &identity);
  }
  if (!text) return {};
  auto entries = parse_history(*text);
  text.reset();
  if (!entries.ok()) {
    std::lock_guard lock(storage.file_lock);
    if (detail::regular_file_identity(storage, kHistoryFile) == identity)
      detail::set_aside_corrupt(storage, kHistoryFile, entries.error());
    return {identity, nullptr};
  }
  return {identity, std::make_shared<const Entries>(std::move(entries).value())};
}

}  // namespace

void HistoryRead::finish(Outcome outcome) {
  {
    std::lock_guard lock(mu);
    result = std::move(outcome);
    done = true;
  }
  cv.notify_all();
}

void HistoryRead::abandon() noexcept {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

HistoryRead::Outcome HistoryRead::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return done; });
  return result;
}

std::optional<std::vector<HistoryEntry>> load_history(const Storage& storage) {
  auto text = read_history_text(storage, nullptr);
  if (!text) return std::nullopt;
  auto entries = parse_history(*text);
  text.reset();
  if (!entries.ok()) {
    detail::set_aside_corrupt(storage, kHistoryFile, entries.error());
    return std::nullopt;
  }
  return std::move(entries).value();
}

namespace {

// Makes the answer text of a read once, for all its readers, and keeps a
// weak reference to it for the readers that come while it is held.
void make_text(Storage& storage, const HistoryRead::Outcome& outcome) {
  if (!outcome.entries) return;
  HistoryRead::Text& shared = *outcome.text;
  std::call_once(shared.made, [&] {
    if (shared.text) return;
    shared.text = std::make_shared<const std::string>(history_list_text_of(*outcome.entries));
    std::lock_guard lock(storage.history_read_mu);
    storage.history_text = shared.text;
    storage.history_text_identity = outcome.identity;
  });
}

// The outcome of a read of the file as it is now (or newer), shared with
// the readers of the same unchanged file meanwhile (see load_history_shared).
// With `text`, its answer text is made too, before the read is let go, and
// a text still held of the unchanged file is taken without a read.
HistoryRead::Outcome shared_read(Storage& storage, bool text) {
  for (;;) {
    // What this reader must see: the file as it is now, or a newer one.
    const std::optional<FileIdentity> now = detail::regular_file_identity(storage, kHistoryFile);
    std::shared_ptr<HistoryRead> read;
    bool leads = false;
    {
      std::lock_guard lock(storage.history_read_mu);
      if (text && now && storage.history_text_identity == now) {
        if (SharedText held = storage.history_text.lock()) {
          HistoryRead::Outcome kept;
          kept.identity = now;
          kept.text->text = std::move(held);
          return kept;
        }
      }
      if (now && storage.history_read) {
        read = storage.history_read;
      } else {
        read = std::make_shared<HistoryRead>();
        leads = true;
        // Only a regular file is worth waiting for; anything else is
        // answered at once by whoever asks.
        if (now) storage.history_read = read;
      }
    }
    if (leads) {
      // Every way out ends the read, an exception's too: nobody waits for
      // an answer that never comes. The waiting readers get their copy
      // before this function's return value is made, since a compiler may
      // move the returned object out before any destructor runs.
      class Finish {
       public:
        Finish(Storage& storage, HistoryRead& read) : storage_(storage), read_(read) {}
        // Left by an exception: the waiting readers find no identity and
        // read again themselves.
        ~Finish() { hand_over(nullptr); }
        Finish(const Finish&) = delete;
        Finish& operator=(const Finish&) = delete;
        void hand_over(const HistoryRead::Outcome* outcome) {
          if (done_) return;
          done_ = true;
          {
            std::lock_guard lock(storage_.history_read_mu);
            if (storage_.history_read.get() == &read_) storage_.history_read.reset();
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
      } finish{storage, *read};
      HistoryRead::Outcome outcome = read_for_all(storage);
      if (text) make_text(storage, outcome);
      finish.hand_over(&outcome);
      return outcome;
    }
    HistoryRead::Outcome shared = read->wait();
    if (shared.identity == now) {
      if (text) make_text(storage, shared);
      return shared;
    }
    // The file changed since that read began: read again.
  }
}

}  // namespace

SharedHistory load_history_shared(Storage& storage) { return shared_read(storage, false).entries; }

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

SharedText history_list_text(Storage& storage) {
  static const SharedText kEmpty = std::make_shared<const std::string>("[]");
  HistoryRead::Outcome outcome = shared_read(storage, true);
  return outcome.text->text ? outcome.text->text : kEmpty;
}

std::optional<std::vector<HistoryEntry>> load_history_locked(Storage& storage) {
  SharedHistory entries = load_history_shared(storage);
  if (!entries) return std::nullopt;
  return *entries;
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

namespace {

// The advisory lock of kHistoryLockFile, held while it lives. The file is
// made when missing; a link or anything but a regular file under its name
// is not followed or used (nothing outside the data folder is made or
// changed), and the lock is then done without.
class HistoryWriteLock {
 public:
  explicit HistoryWriteLock(const Storage& storage) {
    const std::filesystem::path path = storage.dir / std::string(kHistoryLockFile);
    std::error_code ec;
    std::filesystem::create_directories(storage.dir, ec);  // as the write would
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd_ < 0) {
      warn(IoFailure::from_errno(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      warn(IoFailure::custom("not a regular file"));
      release();
      return;
    }
    // Another program's lock is waited for a short while only: a program
    // stopped inside its write, a hung network home or any reader of the
    // file holding a lock of its own never holds up this one's runs.
    const auto deadline = std::chrono::steady_clock::now() + kHistoryLockWait;
    auto pause = std::chrono::milliseconds(2);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        warn(IoFailure::from_errno(errno));
        release();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        warn(IoFailure::custom("held by another program for longer than " +
                               std::to_string(kHistoryLockWait.count()) + " ms"));
        release();
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  ~HistoryWriteLock() { release(); }
  HistoryWriteLock(const HistoryWriteLock&) = delete;
  HistoryWriteLock& operator=(const HistoryWriteLock&) = delete;

 private:
  static void warn(const IoFailure& failure) {
    logger().warn("cannot lock {}: {}; writing the history without it", kHistoryLockFile, failure.describe());
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace

Status append_history_entry(Storage& storage, const HistoryEntry& entry) {
  // The other programs' lock first, so that its wait never holds up this
  // program's other data files.
  HistoryWriteLock across_programs(storage);
  std::lock_guard lock(storage.file_lock);
  std::optional<std::vector<HistoryEntry>> loaded = load_history(storage);
  if (!loaded) {
    // Nothing read: the file is missing, or it was damaged or unreadable
    // and has been moved aside. When it is still in its place it could not
    // be read for a passing reason (no file descriptor left) or could not
    // be moved, and writing the one new entry over it would lose every
    // earlier run.
    std::error_code ec;
    auto status = std::filesystem::symlink_status(storage.dir / std::string(kHistoryFile), ec);
    bool absent = !ec && status.type() == std::filesystem::file_type::not_found;
    bool gone = ec && (ec.value() == ENOENT || ec.value() == ENOTDIR);
    if (!absent && !gone)
      return save_error(IoFailure::custom(std::string(kHistoryFile) + " is there but cannot be read"));
  }
  std::vector<HistoryEntry> entries = std::move(loaded).value_or(std::vector<HistoryEntry>{});
  std::erase_if(entries, [&entry](const HistoryEntry& e) { return e.id == entry.id; });
  entries.insert(entries.begin(), entry);
  if (entries.size() > kHistoryLimit) entries.resize(kHistoryLimit);
  auto text = TRY(history_file_text(entries));
  auto written = atomic_write(storage.dir / std::string(kHistoryFile), text, storage.ops);
  if (!written.ok()) return save_error(written.error());
  return ok_status();
}

}  // namespace talmira
