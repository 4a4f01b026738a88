// The run history: one HistoryEntry per finished generation, kept newest
// first in "history.json" of the data folder (at most 200 entries, ids
// unique). The file has no cache: every reader reads it again, but readers
// at the same moment of the same unchanged file share one read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/storage.h"
#include "base/strict_json.h"

namespace talmira {

// The counters of a run; each is 0 when absent.
struct AnalysisStats {
  std::uint64_t materials_total = 0;
  std::uint64_t materials_changed = 0;
  std::uint64_t sets_recalculated = 0;
  std::uint64_t techcards_affected = 0;
  std::uint64_t cells_changed = 0;
  std::uint64_t review_required = 0;
  std::uint64_t unit_questions = 0;

  bool operator==(const AnalysisStats&) const = default;
};

// An input file and its recalculated copy.
struct HistoryFile {
  std::string source;
  std::string output;

  bool operator==(const HistoryFile&) const = default;
};

struct HistoryEntry {
  std::string id;
  std::string created_at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
  std::string output_dir;
  std::string report_path;
  double threshold_pct = 0.0;
  AnalysisStats stats;
  std::vector<HistoryFile> files;

  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::size_t kHistoryLimit = 200;

// Readers of the records, from an object or an array in field order. Every
// member of an entry but "stats" and "files" is required; counts are whole
// numbers from 0 to 2^64-1 written without fraction; null is accepted for
// no member.
Result<AnalysisStats, strict_json::Fault> decode_analysis_stats(const strict_json::Value& v);
Result<HistoryFile, strict_json::Fault> decode_history_file(const strict_json::Value& v);
Result<HistoryEntry, strict_json::Fault> decode_history_entry(const strict_json::Value& v);
// A whole history: an array of entries; one bad entry refuses all.
Result<std::vector<HistoryEntry>, strict_json::Fault> decode_history(const strict_json::Value& v);

// The entries of "history.json" in file order, or nothing when it is
// missing, unreadable or damaged. A damaged file is kept aside under the
// first free name of "history.json.corrupt", ".corrupt.2", ...; one that
// cannot be read (a link to nothing, a
// FIFO, a device, a link to one, a file past kMaxDataFile, an I/O error;
// not a passing want such as no file descriptor left) is kept aside under
// the first free name of "history.json.unreadable", ".unreadable.2", ...,
// replacing nothing, and the log says where it went. Never blocks on what
// the name stands for. REQUIRES: storage.file_lock held (for the whole
// read and parse).
std::optional<std::vector<HistoryEntry>> load_history(const Storage& storage);

using SharedHistory = std::shared_ptr<const std::vector<HistoryEntry>>;
// The same for a reader that does not hold the file lock (history_list, the
// open checks): the bytes are read under storage.file_lock, the parse runs
// without it, and a damaged file is moved aside only while it is still the
// one read. Readers that ask while a read of the same unchanged regular
// file is under way wait for that read and share its entries; one that
// finds the file changed since that read began reads again. Null for
// nothing. Takes storage.history_read_mu and storage.file_lock, each alone.
SharedHistory load_history_shared(Storage& storage);
// load_history_shared, copied out.
std::optional<std::vector<HistoryEntry>> load_history_locked(Storage& storage);

using SharedText = std::shared_ptr<const std::string>;
// The answer of history_list as JSON text: "[" + the entries'
// write_history_entry texts joined by "," + "]" ("[]" for nothing). Read
// through load_history_shared; every reader of one read gets the same
// text, made once, and a reader that finds the file unchanged since a text
// that some reader still holds was made gets that text without reading.
// The last holder's release frees it: nothing is kept. Takes
// storage.history_read_mu and storage.file_lock, each alone.
SharedText history_list_text(Storage& storage);

// The answer text of these entries (see history_list_text).
std::string history_list_text_of(const std::vector<HistoryEntry>& entries);

// One read under way (see load_history_shared).
struct HistoryRead {
  // The answer text of one read, made by the first reader that wants it.
  struct Text {
    std::once_flag made;
    SharedText text;
  };
  struct Outcome {
    std::optional<detail::FileIdentity> identity;  // of what was read; nothing when nothing was
    SharedHistory entries;                         // null: nothing (missing, unreadable or damaged)
    std::shared_ptr<Text> text = std::make_shared<Text>();
  };
  // Hands the outcome to every waiting reader.
  void finish(Outcome outcome);
  // Ends the read without an outcome (its leader left by an exception):
  // every waiting reader gets one of no file and reads again.
  void abandon() noexcept;
  // Waits for the outcome.
  Outcome wait();

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // REQUIRES: mu held
  Outcome result;     // REQUIRES: mu held
};

// The entry in field order; "stats" as an object of the seven counts,
// "files" as objects of "source" then "output".
nlohmann::ordered_json history_entry_to_json(const HistoryEntry& e);
// Its compact JSON text.
std::string write_history_entry(const HistoryEntry& e);
// The text of "history.json" for these entries: two-space indentation per
// level, "[]" when empty, no final line break. Internal "INTERNAL" when a
// text is not valid UTF-8.
Result<std::string> history_file_text(const std::vector<HistoryEntry>& entries);

// The file beside "history.json" whose advisory lock (flock) a writer of
// the history holds across its read, change and replace, so that programs
// of two sessions on one data folder never lose each other's runs.
inline constexpr std::string_view kHistoryLockFile = "history.json.lock";
// How long a writer waits for another program's lock of kHistoryLockFile
// before it writes without it.
inline constexpr std::chrono::milliseconds kHistoryLockWait{3000};

// Records a finished run: under the advisory lock of kHistoryLockFile and
// then storage.file_lock (where that lock cannot be had within
// kHistoryLockWait, or the file cannot be had, the write goes on without
// it, logged), loads the history (a
// missing file, or a damaged one that was moved aside, counts as empty),
// drops entries with the same id, puts the entry first, keeps the first 200
// and writes the file through atomic_write. A file that is there but could
// not be read (permissions, an I/O error, no file descriptor left) is never
// written over: the call fails with "IO_ERROR" and the file stays as it is.
// Fails with "INTERNAL" or "IO_ERROR"; the file then keeps its old content.
Status append_history_entry(Storage& storage, const HistoryEntry& entry);

}  // namespace talmira
