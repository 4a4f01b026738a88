// The run history: one HistoryEntry per finished generation, kept newest
// first in "history.json" of the data folder (at most 200 entries, ids
// unique), and the runs recorded but not yet merged into it, each a waiting
// entry of its own beside it. Nothing of it is cached: every reader reads
// again (the file and the waiting entries), but readers at the same moment
// of the same unchanged history share one read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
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

using SharedHistory = std::shared_ptr<const std::vector<HistoryEntry>>;
// The history as every reader sees it (history_list, the open checks): the
// entries of "history.json" with every waiting entry merged in front of
// them, as the history writer will merge them; null for nothing (no file
// and nothing waiting). The bytes are read under storage.file_lock, the
// parse runs without it. A damaged "history.json" is kept aside under the
// first free name of "history.json.corrupt", ".corrupt.2", ...; one that
// cannot be read (a link to nothing, a FIFO, a device, a link to one, a
// file past kMaxDataFile, an I/O error; not a passing want such as no file
// descriptor left) under the first free name of "history.json.unreadable",
// ".unreadable.2", ..., replacing nothing, and the log says where it went;
// a reader does either only while it can have the cross-program lock at
// once (tried, never waited for) and the file is still the one it read,
// else it leaves that to the history writer. Never blocks on what a name
// stands for. Readers that ask while a read of the same unchanged history
// (file and waiting entries) is under way wait for that read and share its
// entries; one that finds it changed since that read began reads again.
// Takes the storage's history read lock and its data-file lock, each alone.
SharedHistory read_history(Storage& storage);

using SharedText = std::shared_ptr<const std::string>;
// The answer of history_list as JSON text: "[" + the entries'
// write_history_entry texts joined by "," + "]" ("[]" for nothing). Read
// through read_history; every reader of one read gets the same text, made
// once, and a reader that finds the history unchanged since a text that
// some reader still holds was made gets that text without reading. The
// last holder's release frees it: nothing is kept. Takes the storage's
// history read lock and its data-file lock, each alone.
SharedText history_list_text(Storage& storage);

// The answer text of these entries (see history_list_text).
std::string history_list_text_of(const std::vector<HistoryEntry>& entries);

// One read under way (see read_history).
struct HistoryRead {
  // The answer text of one read, made by the first reader that wants it.
  struct Text {
    std::once_flag made;
    SharedText text;
  };
  struct Outcome {
    detail::HistoryState state;  // of what was read
    SharedHistory entries;       // null: nothing (missing, unreadable or damaged, nothing waiting)
    std::shared_ptr<Text> text = std::make_shared<Text>();
  };
  // Hands the outcome to every waiting reader.
  void finish(Outcome outcome) EXCLUDES(mu_);
  // Ends the read without an outcome (its leader left by an exception):
  // every waiting reader gets one of no file and reads again.
  void abandon() noexcept EXCLUDES(mu_);
  // Waits for the outcome.
  Outcome wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Outcome result_ GUARDED_BY(mu_);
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

// The file beside "history.json" whose advisory lock (flock) is held by
// whoever changes "history.json": the history writer of each program, across
// its read, merge and replace, and a reader that sets a damaged or
// unreadable history aside (which only tries it). Made readable and
// writable by its owner only.
inline constexpr std::string_view kHistoryLockFile = "history.json.lock";

// A run's entry waiting to be merged into "history.json": a file of its own
// beside it, "history.json." + 20 digits of the time it was recorded (ns
// since 1970, rising within one program) + "-" + 32 lower-case hex digits
// of a random UUID + ".pending", holding the entry's compact JSON.
bool is_waiting_entry_name(std::string_view name);

// Records a finished run. The entry is written at once, atomically, as a
// waiting entry of its own (no lock of any kind is taken, nothing waits for
// another program), and from then on every reader of the history sees it.
// The history writer of this storage, a thread of its own, is woken: it
// takes the cross-program lock of kHistoryLockFile by a blocking wait while
// it holds no other lock, loads "history.json" (a missing file, or a
// damaged one that was moved aside, counts as empty), merges every waiting
// entry it finds, this program's and any other's, oldest first (each drops
// the entries with its id and goes first), keeps the first 200, replaces
// the file through atomic_write and only then removes the merged waiting
// entries. A merge that cannot be done (a file that is there but could not
// be read is never written over; a failed write) leaves the entries
// waiting, logged; the next merge of either program takes them. Fails
// with "IO_ERROR" only when the waiting entry itself cannot be written.
Status append_history_entry(Storage& storage, const HistoryEntry& entry);

// Asks the history writer of this storage to merge whatever is waiting (at
// start-up: entries left by a program that ended before its merge).
void merge_waiting_history(Storage& storage);

// Waits until every merge asked of this storage's history writer so far
// has been done or given up (tests; nothing of the program waits for it).
// False when `timeout` passed first.
bool wait_for_history_writer(Storage& storage, std::chrono::milliseconds timeout);

// The history writer of one storage (see append_history_entry). Made at
// its first use; its destructor lets a merge in progress finish (which
// may wait for another program's lock) and ends the thread.
class HistoryWriter {
 public:
  explicit HistoryWriter(Storage& storage);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  void request() EXCLUDES(mu_);
  bool wait_idle(std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Storage& storage_;
  Mutex mu_;
  CondVar changed_;
  std::uint64_t wanted_ GUARDED_BY(mu_) = 0;  // merges asked for
  std::uint64_t done_ GUARDED_BY(mu_) = 0;    // of those, done or given up
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace talmira
