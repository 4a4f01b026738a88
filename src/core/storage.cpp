/*
 * Reads and replaces the data folder's files and keeps the settings cached. A write goes from a
 * Storage method, under its file lock, into atomic_write, which fills a temporary beside the
 * target and renames it into place. A read goes through read_whole and the strict JSON parser to a
 * decoder, and a file whose content is refused gets another name instead of being deleted. The
 * functions in detail take no lock themselves and rely on the caller for it. start_up clears
 * temporaries left by interrupted writes before it asks for the history merge.
 */
#include "core/storage.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <thread>

#include <sys/file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "base/json_write.h"
#include "base/log.h"
#include "core/run_history.h"

namespace talmira {
namespace {

constexpr int kRenameAttempts = 5;
constexpr std::string_view kSaveContext = "Не удалось сохранить данные программы";

spdlog::logger& logger() { return log::get("talmira_lib::storage"); }

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  // Takes ownership of the descriptor; a negative one from a failed open is accepted and never
  // closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Resetting to -1 makes a second call harmless: after an explicit close the destructor must not
  // close the same number again, as another thread may have been given it meanwhile.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// write(2) may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. Empty input succeeds without a call.
Result<void, IoFailure> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoFailure::from_errno(errno);
    }
    // Taken as a failure, since trying again without progress could loop forever.
    if (n == 0) return IoFailure::custom("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the folder's entry table, so that the rename itself is on disk.
void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only logged: the rename has already happened by now, so the write still counts as done.
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    logger().warn("cannot flush folder {}: {}", folder.string(),
                  IoFailure::from_errno(errno).describe());
  }
}

std::string file_name_of(const std::filesystem::path& p) { return p.filename().string(); }

// Reads a data file whole: a regular file only, and at most kMaxDataFile
// bytes. Opened without blocking, so a FIFO or a device planted under the
// name cannot hold the caller (and the file lock) forever, and never
// followed past what its size said at opening, so /dev/zero and a file
// that grows while it is read cannot fill the memory.
IoResult<std::string> read_whole(const std::filesystem::path& path, detail::FileIdentity* identity = nullptr) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return IoFailure::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoFailure::from_errno(errno);
  // Taken from the open descriptor, so it describes the file being read even if the path is given
  // to another file meanwhile. It is filled in before the type and size checks and is therefore
  // set even when those refuse the file.
  if (identity != nullptr) *identity = detail::identity_from(st);
  if (S_ISDIR(st.st_mode)) return IoFailure::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return IoFailure::custom("not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxDataFile))
    return IoFailure::custom("file of " + std::to_string(st.st_size) + " bytes is larger than " +
                             std::to_string(kMaxDataFile));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoFailure::from_errno(errno);
    }
    if (n == 0) break;
    // Checked before the append, so the text never exceeds the limit; a file of exactly
    // kMaxDataFile bytes still passes.
    if (out.size() + static_cast<std::size_t>(n) > kMaxDataFile)
      return IoFailure::custom("file grew past " + std::to_string(kMaxDataFile) + " bytes while read");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

FileOps FileOps::system() {
  FileOps ops;
  ops.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ops;
}

// The temporary shares the target's folder because rename(2) cannot cross file systems.
// temporary_target takes this name apart again, so the two must change together.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : id) {
    // High half first: the byte 0x3f becomes "3f".
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  std::string name = ".";
  name += file_name_of(target);
  name += '.';
  name += hex;
  name += ".tmp";
  return target.parent_path() / name;
}

std::optional<std::string> temporary_target(std::string_view name) {
  constexpr std::size_t kHexDigits = 32;
  constexpr std::string_view kTmp = ".tmp";
  // The shortest match has 39 characters: a dot, one character of the target, a dot, 32 digits and
  // ".tmp". This bound also keeps the subtractions below from wrapping around.
  if (name.size() < 1 + 1 + 1 + kHexDigits + kTmp.size() || name.front() != '.' ||
      name.substr(name.size() - kTmp.size()) != kTmp)
    return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());  // target + "." + hex
  // Cut from the end, because the target's name may itself contain dots: ".settings.json." with 32
  // digits and ".tmp" gives "settings.json".
  std::string_view hex = rest.substr(rest.size() - kHexDigits);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (rest[rest.size() - kHexDigits - 1] != '.') return std::nullopt;
  std::string target(rest.substr(0, rest.size() - kHexDigits - 1));
  if (target.empty()) return std::nullopt;
  return target;
}

// Missing parents get the default permissions; only the last folder is made private.
Result<void, IoFailure> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return IoFailure::from_errno(ec.value());
  }
  // An existing entry is no failure yet: the stat below follows links and decides whether it is a
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return IoFailure::from_errno(errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return IoFailure::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return IoFailure::from_errno(ENOTDIR);
  // Masking with 07700 clears the group and other bits and keeps the rest, so 0755 becomes 0700. A
  // folder of another user is left as it is, and a failed chmod does not fail the call.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    logger().warn("cannot make {} private: {}", dir.string(), IoFailure::from_errno(errno).describe());
  return {};
}

Result<void, IoFailure> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                     const FileOps& ops) {
  std::filesystem::path parent = target.parent_path();
  // Refuses a bare file name such as "settings.json", whose parent is empty, and a root such as
  // "/", which names no file.
  if (parent.empty() || !target.has_relative_path()) {
    return IoFailure::custom("no parent dir");
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return IoFailure::from_errno(ec.value());

  std::filesystem::path tmp = temp_path_for(target);
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return IoFailure::from_errno(errno);
    auto written = write_all(fd.get(), bytes);
    // The content must be on disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (written.ok() && ::fsync(fd.get()) != 0) written = IoFailure::from_errno(errno);
    if (!written.ok()) {
      fd.close();
      ::unlink(tmp.c_str());
      // The target has not been touched at this point, so it keeps its old content.
      return written;
    }
  }

  IoFailure last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    int err = ops.rename(tmp, target);
    if (err == 0) {
      sync_folder(parent);
      return {};
    }
    last = IoFailure::from_errno(err);
    if (attempt < kRenameAttempts) {
      logger().debug("rename {} failed ({}), retrying", file_name_of(target), last.describe());
      // Waits 400 ms in total when all attempts fail, with no pause after the last. Storage's
      // writes call this under file_mu_, so its other users wait as long.
      ops.sleep(std::chrono::milliseconds(40 * attempt));
    }
  }
  ::unlink(tmp.c_str());
  return last;
}

namespace detail {

namespace {

// Gives the entry `from` the name `to` unless `to` exists: 0, or the
// errno of the failure (EEXIST when the name is taken). Where the file
// system cannot rename without replacing, a second link and the removal
// of the first do the same.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only these two codes lead to the fallback; any other, EEXIST included, is the final answer.
  if (err != EINVAL && err != ENOSYS) return err;
  // linkat also refuses an existing name, so nothing is replaced here either. With flags 0 it
  // links a symbolic link itself, not what the link points to.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the unlink that takes back the new name may overwrite errno.
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

// A file replaced by rename normally shows as another inode, and a change in place shows in the
// times, down to nanoseconds, even when the size stays the same.
FileIdentity identity_from(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec,                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                      st.st_ctim.tv_nsec};
}

std::optional<FileIdentity> regular_file_identity(const Storage& storage, std::string_view name) {
  struct stat st {};
  const std::filesystem::path path = storage.dir() / std::string(name);
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_from(st);
}

IoResult<std::string> read_data_bytes(const Storage& storage, std::string_view name, FileIdentity* identity) {
  return read_whole(storage.dir() / std::string(name), identity);
}

bool is_dangling_link(const Storage& storage, std::string_view name) {
  struct stat st {};
  const std::filesystem::path path = storage.dir() / std::string(name);
  // lstat looks at the link itself and stat at its destination. Only ENOENT counts, so a loop of
  // links or a folder that may not be searched is not reported as dangling.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 &&
         errno == ENOENT;
}

Result<std::string, IoFailure> keep_aside(const Storage& storage, std::string_view name, std::string_view suffix) {
  const std::filesystem::path from = storage.dir() / std::string(name);
  const std::string base = std::string(name) + "." + std::string(suffix);
  // For "history.json" and "corrupt" the first try is "history.json.corrupt", the second
  // "history.json.corrupt.2", and the last ends in ".1000".
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = n == 1 ? base : base + "." + std::to_string(n);
    // Trying the rename itself, instead of first asking whether the name is free, leaves no gap in
    // which another program could take it.
    int err = rename_no_replace(from, storage.dir() / aside);
    if (err == 0) return aside;
    if (err != EEXIST) return IoFailure::from_errno(err);
  }
  return IoFailure::custom("every name for it is taken");
}

std::optional<strict_json::Value> read_data_document(const Storage& storage,
                                                     std::string_view name) {
  const std::filesystem::path path = storage.dir() / std::string(name);
  auto bytes = read_whole(path);
  if (!bytes.ok()) {
    // A file that cannot be read may be sound, so it stays in place; only content that was read
    // and refused is moved aside. A plain missing file is not even logged.
    if (bytes.error().os_error != ENOENT) {
      logger().warn("cannot read {}: {}", name, bytes.error().describe());
    } else if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to nothing reads as no file, but stands where the file is
      // written: set it aside like any unreadable data file, so that what
      // is read and what is written agree.
      logger().warn("{} is a link to a missing file; moving it aside", name);
      move_aside_corrupt(storage, name);
    }
    return std::nullopt;
  }
  auto doc = strict_json::parse(*bytes);
  if (!doc.ok()) {
    set_aside_corrupt(storage, name, doc.error());
    return std::nullopt;
  }
  return std::move(doc).value();
}

void move_aside_corrupt(const Storage& storage, std::string_view name) {
  auto aside = keep_aside(storage, name, "corrupt");
  if (aside.ok())
    logger().info("{} moved aside to {}", name, aside.value());
  else
    logger().error("cannot move {} aside: {}", name, aside.error().describe());
}

void set_aside_corrupt(const Storage& storage, std::string_view name,
                       const strict_json::Fault& fault) {
  logger().warn("{} is corrupt ({}); moving it aside", name, fault.text);
  move_aside_corrupt(storage, name);
}

}  // namespace detail

// Starts from the defaults and overwrites the members found. The list must keep the field order,
// because an array is matched by position. The threshold's range is not checked here;
// load_settings does that.
Result<Settings, strict_json::Fault> decode_settings(const strict_json::Value& v) {
  using strict_json::into;
  Settings s;
  auto fault = strict_json::read_record(v, "struct Settings",
                                        {{"threshold_pct", false, into(s.threshold_pct)},
                                         {"output_dir", false, into(s.output_dir)},
                                         {"use_ai", false, into(s.use_ai)},
                                         {"skip_auth", false, into(s.skip_auth)}});
  if (fault) return *fault;
  return s;
}

// Converts to the strict value type first, so that the page's argument and the file go through one
// decoder.
Result<Settings, strict_json::Fault> settings_from_json(const nlohmann::json& j) {
  auto v = strict_json::from_json(j);
  if (!v.ok()) return std::move(v).error();
  return decode_settings(*v);
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  // The ordered object keeps insertion order, so the order of these assignments is the order in
  // the file and in the answers.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["threshold_pct"] = s.threshold_pct;
  // An unset folder is written as null, not left out.
  j["output_dir"] = s.output_dir ? nlohmann::ordered_json(*s.output_dir) : nullptr;
  j["use_ai"] = s.use_ai;
  j["skip_auth"] = s.skip_auth;
  return j;
}

std::string write_settings(const Settings& s) {
  return write_json(settings_to_json(s));
}

Result<std::string> pretty_json_text(const nlohmann::ordered_json& j) {
  try {
    // BadUtf8::Fail makes invalid text throw, and the handler turns that into an error, so no
    // altered text reaches the file.
    return write_json(j, 2, BadUtf8::Fail);
  } catch (const nlohmann::ordered_json::exception& e) {
    logger().warn("cannot serialise data file: {}", e.what());
    return AppError::make(ErrorKind::Internal, "INTERNAL",
                          "Не удалось подготовить данные для сохранения.");
  }
}

Result<std::string> settings_file_text(const Settings& s) {
  return pretty_json_text(settings_to_json(s));
}

bool valid_threshold(double pct) { return std::isfinite(pct) && pct > 0.0 && pct <= 100.0; }

Settings Storage::load_settings() {
  // Held across the read as well, so that two first callers do not both read the file and a save
  // cannot slip in between the read and the filling of the cache.
  MutexLock cache_lock(settings_mu_);
  if (settings_cache_) return *settings_cache_;
  std::optional<Settings> read;
  {
    MutexLock file_lock(file_mu_);
    read = read_data_file<Settings>(*this, kSettingsFile, decode_settings);
  }
  // Defaults are cached too: after a missing or damaged file, later calls do not try the disk
  // again until forget_settings.
  Settings s = read.value_or(Settings{});
  // Replaces the one member and keeps the others; the file itself is not rewritten.
  if (!valid_threshold(s.threshold_pct)) s.threshold_pct = 5.0;
  settings_cache_ = s;
  return s;
}

Status Storage::save_settings(const Settings& next) {
  // Done before any lock is taken; a text that cannot be serialised returns here with file and
  // cache unchanged.
  auto text = TRY(settings_file_text(next));
  MutexLock cache_lock(settings_mu_);
  {
    MutexLock file_lock(file_mu_);
    auto written = atomic_write(dir_ / std::string(kSettingsFile), text, ops_);
    if (!written.ok()) return save_error(written.error());
  }
  // Set only after the write succeeded and still under settings_mu_, so no load can see the new
  // file together with the old cache.
  settings_cache_ = next;
  return ok_status();
}

void Storage::forget_settings() {
  MutexLock cache_lock(settings_mu_);
  settings_cache_.reset();
}

Status Storage::write_file(std::string_view name, std::string_view text, const std::function<bool()>& still_current) {
  MutexLock lock(file_mu_);
  // Asked under the lock, so no other write of this program can come between the answer and the
  // write. A skipped write returns the same success as a finished one; `still_current` must not
  // call anything that takes file_mu_.
  if (still_current && !still_current()) return ok_status();
  auto written = atomic_write(dir_ / std::string(name), text, ops_);
  if (!written.ok()) return save_error(written.error());
  return ok_status();
}

void Storage::remove_file(std::string_view name) {
  MutexLock lock(file_mu_);
  std::filesystem::path p = dir_ / std::string(name);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    logger().warn("cannot remove {}: {}", name, IoFailure::from_errno(errno).describe());
  }
}

void Storage::hold_data_files(const std::function<void()>& while_held) {
  MutexLock lock(file_mu_);
  // Runs under the lock, so the callback must not call a method that takes file_mu_ itself.
  while_held();
}

namespace {

// Is `target` one of the data folder's files whose temporaries are ours?
bool our_data_file(std::string_view target) {
  // "sync_state.json" is the memory synchronisation's state (engine/memory_sync.h).
  return target == kSettingsFile || target == kHistoryFile || target == kProfileFile ||
         target == "sync_state.json" || is_waiting_entry_name(target);
}

}  // namespace

void Storage::start_up() {
  const std::filesystem::path path = dir_ / std::string(kPresenceLockFile);
  // O_NOFOLLOW makes a symbolic link under this name fail the open. O_CLOEXEC matters for the
  // lock: flock belongs to the open file, so a child program that inherited the descriptor could
  // keep the folder marked as in use.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  // Anything but a regular file is treated like a failed open: the clean-up is skipped, but the
  // history merge at the end still runs.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    logger().warn("cannot use {}; temporaries left by earlier programs stay", kPresenceLockFile);
  } else {
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
    // LOCK_NB makes this fail at once when another program holds the lock, shared or not; its
    // temporaries may be in use, so nothing is removed then.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // No other program uses the folder: no temporary of ours is being
      // written. Under the file lock, so that none of this program is either.
      MutexLock files(file_mu_);
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto target = temporary_target(name);
        // Both tests must pass: the name has the temporary's form and its target is a known data
        // file. A temporary made for "notes.txt" would stay.
        if (!target || !our_data_file(*target)) continue;
        struct stat entry {};
        // lstat does not follow links, so a symbolic link or folder with a fitting name is left
        // alone.
        if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) logger().info("removed {}, left by a write that did not end", name);
      }
    }
    // Shared from now on (or still, when another program holds it so).
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
      logger().warn("cannot lock {} shared: {}", kPresenceLockFile, IoFailure::from_errno(errno).describe());
    // Kept open on purpose: closing the descriptor would release the lock.
    presence_fd_ = fd;
  }
  merge_waiting_history();
}

Settings load_settings(Storage& storage) { return storage.load_settings(); }

void delete_profile_file(Storage& storage) { storage.remove_file(kProfileFile); }

// Gives every failed write the same context text, whichever file it was; only the failure's own
// details differ.
AppError save_error(const IoFailure& failure) { return io_error(kSaveContext, failure); }

}  // namespace talmira
