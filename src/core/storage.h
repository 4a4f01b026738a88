// The data folder: its files, the rules they share, and the user's settings.
//
// Every JSON file of the data folder is written whole through atomic_write
// and read through read_data_file: a missing file gives nothing; a file that
// cannot be read is logged and left in place; a damaged file (bad JSON, a
// member given twice, a value of the wrong type, ...) is logged and moved
// aside to the first free name of "<name>.corrupt", "<name>.corrupt.2", ...
//
// Locks: `Storage::settings_mutex` is taken before `Storage::file_lock`;
// every other user of `file_lock` takes it alone. Both are plain blocking
// mutexes, never held across a wait for another task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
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

// A read of the run history in progress, shared by the readers that ask
// for the same unchanged file meanwhile (core/run_history.cpp).
struct HistoryRead;

// The data folder and what guards its files. A member of the application's
// shared state; thread-safe through its mutexes.
struct Storage {
  explicit Storage(std::filesystem::path dir, FileOps ops = FileOps::system())
      : dir(std::move(dir)), ops(std::move(ops)) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::filesystem::path dir;
  const FileOps ops;

  std::mutex settings_mutex;               // taken before file_lock
  std::optional<Settings> settings_cache;  // REQUIRES: settings_mutex held; empty until loaded
  std::mutex file_lock;                    // held by every read or write of a data file

  std::mutex history_read_mu;                // taken alone, never across a read
  std::shared_ptr<HistoryRead> history_read;  // REQUIRES: history_read_mu held; the read in progress
  // The last answer text of the history while anyone holds it, and the
  // identity of the file it was made from. REQUIRES: history_read_mu held.
  std::weak_ptr<const std::string> history_text;
  std::optional<detail::FileIdentity> history_text_identity;
};

// The name of the temporary file beside `target`:
// "." + file name + "." + 32 lower-case hex digits of a random UUID + ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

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
// and the identity of what was read. REQUIRES: storage.file_lock held.
IoResult<std::string> read_data_bytes(const Storage& storage, std::string_view name, FileIdentity* identity);
// True when `name` is a symbolic link to nothing.
bool is_dangling_link(const Storage& storage, std::string_view name);
// Gives the entry `name` (whatever it is; never opened) the first free
// name of "<name>.<suffix>", "<name>.<suffix>.2", ...: nothing is replaced
// and nothing deleted. The new name, or the failure (the entry then stays).
// REQUIRES: storage.file_lock held.
Result<std::string, IoFailure> keep_aside(const Storage& storage, std::string_view name, std::string_view suffix);
// The parsed file, or nothing (missing, unreadable, or damaged JSON and
// already moved aside).
std::optional<strict_json::Value> read_data_document(const Storage& storage, std::string_view name);
// Gives a damaged data file the first free name of "<name>.corrupt",
// "<name>.corrupt.2", ... (keep_aside: an earlier one is never replaced)
// and logs where it went, or that it could not be moved.
// REQUIRES: storage.file_lock held.
void move_aside_corrupt(const Storage& storage, std::string_view name);
// Logs the fault and moves the file aside (move_aside_corrupt).
void set_aside_corrupt(const Storage& storage, std::string_view name,
                       const strict_json::Fault& fault);
}  // namespace detail

// Reads the data file `name` of the folder as a record, decoded by `decode`.
// Nothing when the file is missing, unreadable or damaged (a damaged file is
// logged and moved aside). REQUIRES: storage.file_lock held by the caller.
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

// The current settings: the cache, or "settings.json" (defaults when
// nothing can be read) put into the cache. A threshold out of range is
// replaced by 5.0. Never fails. Takes settings_mutex, then file_lock when
// the cache is empty.
Settings load_settings(Storage& storage);

// Removes "profile.json" from the folder; a failure other than its absence
// is logged. Takes file_lock.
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

}  // namespace talmira
