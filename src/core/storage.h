// The data folder: its files, the rules they share, and the user's settings.
//
// Every JSON file of the data folder is written whole through atomic_write
// and read through read_data_file: a missing file gives nothing; a file that
// cannot be read is logged and left in place; a damaged file (bad JSON, a
// member given twice, a value of the wrong type, ...) is logged and moved
// aside to the first free name of "<name>.corrupt", "<name>.corrupt.2", ...
//
// Storage owns the folder's files and its locks (see the class).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "base/strict_json.h"

namespace talmira {

// The user's settings.
struct Settings {
  double threshold_pct = 5.0;             // valid: finite, > 0, <= 100
  std::optional<std::string> output_dir;  // none: the default output folder
  bool use_ai = true;
  bool skip_auth = false;  // stored for the page only

  bool operator==(const Settings&) const = default;
};

// File-system steps of atomic_write that tests replace to force failures
// (permission bits cannot, the tests run as root).
struct FileOps {
  // rename(2) semantics: 0, or the errno of the failure.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // The pause between two rename attempts.
  std::function<void(std::chrono::milliseconds)> sleep;

  static FileOps system();
};

namespace detail {
// What tells one state of a data file from another: a file replaced by a
// write, or changed where it lies, has another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
}  // namespace detail

namespace detail {
// What tells one state of the run history from another: the identity of
// "history.json" (nothing when no regular file was there) and the names of
// the waiting entries beside it, sorted.
struct HistoryState {
  std::optional<FileIdentity> file;
  std::vector<std::string> waiting;
  bool operator==(const HistoryState&) const = default;
};
}  // namespace detail

struct HistoryEntry;
struct HistoryRead;
class HistoryWriter;
class HistoryAccess;
using SharedHistory = std::shared_ptr<const std::vector<HistoryEntry>>;
using SharedText = std::shared_ptr<const std::string>;

// The data folder: the one owner of its files and of the locks that guard
// them. A member of the application's shared state; every method may be
// called from any thread.
//
// Locks, each taken only inside this class (core/storage.cpp,
// core/run_history.cpp):
//   settings_mu_    the settings cache; taken before file_mu_.
//   file_mu_        the data files of this program: held across each read
//                   or write of one ("settings.json", "profile.json",
//                   "sync_state.json", the bytes of the history); taken
//                   alone or after settings_mu_, and nothing is taken under
//                   it.
//   history_read_mu_ the history read under way and the last answer text;
//                   taken alone, never across a read.
//   the cross-program lock of "history.json.lock" (flock), which guards
//                   every change of "history.json": held by the history
//                   writer's thread alone, which waits for it holding
//                   nothing else; a reader only tries it.
// No lock is held across a wait for another program or another task.
class Storage {
 public:
  explicit Storage(std::filesystem::path dir, FileOps ops = FileOps::system());
  // Lets a history merge in progress end (see HistoryWriter).
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const FileOps& ops() const { return ops_; }

  // The current settings: the cache, or "settings.json" (defaults when
  // nothing can be read) put into the cache. A threshold out of range is
  // replaced by 5.0. Never fails.
  Settings load_settings() EXCLUDES(settings_mu_, file_mu_);
  // Writes "settings.json" for `next` and, once written, makes it the
  // cached settings; on a failure both keep the old settings.
  Status save_settings(const Settings& next) EXCLUDES(settings_mu_, file_mu_);
  // Empties the cache: the next load reads the file (tests that write the
  // file behind the storage's back).
  void forget_settings() EXCLUDES(settings_mu_);

  // The data file `name` as a record, by the rules of read_data_file.
  template <class T>
  std::optional<T> read_record(
      std::string_view name,
      const std::function<Result<T, strict_json::Fault>(const strict_json::Value&)>& decode) EXCLUDES(file_mu_);
  // Writes the data file `name` whole (atomic_write); when `still_current`
  // is given it is asked first, under the lock, and false writes nothing.
  Status write_file(std::string_view name, std::string_view text,
                    const std::function<bool()>& still_current = {}) EXCLUDES(file_mu_);
  // Removes the data file `name`; a failure other than its absence is
  // logged. Never fails.
  void remove_file(std::string_view name) EXCLUDES(file_mu_);
  // Runs `while_held` holding the data-file lock (tests that show what
  // waits for it and what does not).
  void hold_data_files(const std::function<void()>& while_held) EXCLUDES(file_mu_);

  // The run history (core/run_history.h says what each does).
  SharedHistory read_history() EXCLUDES(history_read_mu_, file_mu_);
  SharedText history_text() EXCLUDES(history_read_mu_, file_mu_);
  Status record_run(const HistoryEntry& entry) EXCLUDES(writer_mu_);
  void merge_waiting_history() EXCLUDES(writer_mu_);
  bool wait_for_history_writer(std::chrono::milliseconds timeout) EXCLUDES(writer_mu_);

  // Start-up, once, before the first command: when no other program uses
  // the data folder (its lock of "data-folder.lock" can be had at once,
  // exclusively) the temporaries of our own naming that a write left
  // behind when its program was killed are removed; from then on this
  // program holds that lock shared for its life, so that a program started
  // later leaves this one's temporaries alone. Then the history writer is
  // asked to merge the entries that an earlier program left waiting.
  void start_up() EXCLUDES(writer_mu_, file_mu_);

 private:
  friend class HistoryAccess;
  // Asks the history writer for a merge, starting it first if need be.
  void ask_history_writer() EXCLUDES(writer_mu_);

  const std::filesystem::path dir_;
  const FileOps ops_;

  Mutex settings_mu_;
  std::optional<Settings> settings_cache_ GUARDED_BY(settings_mu_);  // empty until loaded
  Mutex file_mu_ ACQUIRED_AFTER(settings_mu_);

  Mutex history_read_mu_;
  std::shared_ptr<HistoryRead> history_read_ GUARDED_BY(history_read_mu_);  // the read in progress
  // The last answer text of the history while anyone holds it, and the
  // state of the history it was made from.
  std::weak_ptr<const std::string> history_text_ GUARDED_BY(history_read_mu_);
  std::optional<detail::HistoryState> history_text_state_ GUARDED_BY(history_read_mu_);

  // This program's shared lock of "data-folder.lock" (see start_up), or -1.
  int presence_fd_ = -1;

  Mutex writer_mu_;
  // Made at its first use; goes first when the storage goes.
  std::unique_ptr<HistoryWriter> writer_ GUARDED_BY(writer_mu_);
};

// The name of the temporary file beside `target`:
// "." + file name + "." + 32 lower-case hex digits of a random UUID + ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// When `name` is such a temporary: the file name of its target.
std::optional<std::string> temporary_target(std::string_view name);

// Makes the data folder (and its missing parents) readable by its owner
// only, as private data is kept on this platform: a folder made here is
// 0700, and an existing one of this user's loses its group and other bits.
Result<void, IoFailure> make_private_folder(const std::filesystem::path& dir);

// The lock file that each program using the data folder holds shared (see
// Storage::start_up).
inline constexpr std::string_view kPresenceLockFile = "data-folder.lock";

// Writes `bytes` to `target` so that it holds either its old or its new
// content: a temporary file beside it is written, flushed to the disk and
// renamed onto it (up to 5 attempts, 40/80/120/160 ms apart, the calling
// thread sleeping), then the folder is flushed. Creates missing folders.
// The temporary file is gone afterwards whatever happens. Callers turn a
// failure into "IO_ERROR" with io_error.
Result<void, IoFailure> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                     const FileOps& ops = FileOps::system());

namespace detail {
FileIdentity identity_from(const struct ::stat& st);
// The identity of the data file `name` when it is (or links to) a regular
// file; nothing otherwise. Takes no lock, opens nothing.
std::optional<FileIdentity> regular_file_identity(const Storage& storage, std::string_view name);
// The bytes of the data file `name` by the rules of read_data_file (a
// regular file of at most kMaxDataFile bytes, opened without blocking),
// and the identity of what was read. The caller holds the lock that
// guards the file.
IoResult<std::string> read_data_bytes(const Storage& storage, std::string_view name, FileIdentity* identity);
// True when `name` is a symbolic link to nothing.
bool is_dangling_link(const Storage& storage, std::string_view name);
// Gives the entry `name` (whatever it is; never opened) the first free
// name of "<name>.<suffix>", "<name>.<suffix>.2", ...: nothing is replaced
// and nothing deleted. The new name, or the failure (the entry then stays).
// The caller holds the lock that guards the file.
Result<std::string, IoFailure> keep_aside(const Storage& storage, std::string_view name, std::string_view suffix);
// The parsed file, or nothing (missing, unreadable, or damaged JSON and
// already moved aside).
std::optional<strict_json::Value> read_data_document(const Storage& storage, std::string_view name);
// Gives a damaged data file the first free name of "<name>.corrupt",
// "<name>.corrupt.2", ... (keep_aside: an earlier one is never replaced)
// and logs where it went, or that it could not be moved. The caller holds
// the lock that guards the file.
void move_aside_corrupt(const Storage& storage, std::string_view name);
// Logs the fault and moves the file aside (move_aside_corrupt).
void set_aside_corrupt(const Storage& storage, std::string_view name,
                       const strict_json::Fault& fault);
}  // namespace detail

// Reads the data file `name` of the folder as a record, decoded by `decode`.
// Nothing when the file is missing, unreadable or damaged (a damaged file is
// logged and moved aside). The caller holds the lock that guards the file
// (Storage::read_record takes it).
template <class T>
std::optional<T> read_data_file(
    const Storage& storage, std::string_view name,
    const std::function<Result<T, strict_json::Fault>(const strict_json::Value&)>& decode) {
  auto doc = detail::read_data_document(storage, name);
  if (!doc) return std::nullopt;
  auto record = decode(*doc);
  if (!record.ok()) {
    detail::set_aside_corrupt(storage, name, record.error());
    return std::nullopt;
  }
  return std::move(record).value();
}

// Settings from an object or an array in field order; members absent get
// their defaults; a value of the wrong type is a fault.
Result<Settings, strict_json::Fault> decode_settings(const strict_json::Value& v);
// The `settings` argument of a command as the page sent it, by the same rules.
Result<Settings, strict_json::Fault> settings_from_json(const nlohmann::json& j);

// The record in field order (what both settings commands answer).
nlohmann::ordered_json settings_to_json(const Settings& s);
// Compact JSON text of the record, e.g.
// {"threshold_pct":5.0,"output_dir":null,"use_ai":true,"skip_auth":false}
std::string write_settings(const Settings& s);
// The text of "settings.json": two-space indented, no final line break.
// Fails with internal "INTERNAL" when a text is not valid UTF-8.
Result<std::string> settings_file_text(const Settings& s);

// True when the threshold is finite, greater than 0 and at most 100.
bool valid_threshold(double pct);

// storage.load_settings().
Settings load_settings(Storage& storage);

// Removes "profile.json" from the folder; a failure other than its absence
// is logged.
void delete_profile_file(Storage& storage);

// Serialises a JSON value in the data files' pretty form (two-space
// indentation, texts unescaped beyond what JSON needs). Fails with
// internal "INTERNAL" when a text is not valid UTF-8.
Result<std::string> pretty_json_text(const nlohmann::ordered_json& j);

// The error of a data file that could not be written.
AppError save_error(const IoFailure& failure);

// The largest data file that is read: far above any real settings, history
// or profile. Larger files, and anything but a regular file, cannot be read.
inline constexpr std::size_t kMaxDataFile = std::size_t{512} << 20;

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kProfileFile = "profile.json";

template <class T>
std::optional<T> Storage::read_record(
    std::string_view name,
    const std::function<Result<T, strict_json::Fault>(const strict_json::Value&)>& decode) {
  MutexLock lock(file_mu_);
  return read_data_file<T>(*this, name, decode);
}

}  // namespace talmira
