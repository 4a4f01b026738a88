#include "core/run_history.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <latch>
#include <set>

#include "core/commands/history.h"
#include "core/commands/settings.h"
#include "base/json_write.h"
#include "base/log.h"
#include "runtime/oneshot.h"
#include "support/foreign_lock.h"
#include "support/joined_work.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using testing::dir_names;
using testing::read_file;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_file;

// The answer of history_list, read back in its members' order.
nlohmann::ordered_json listed(Storage& storage) { return nlohmann::ordered_json::parse(*commands::history_list(storage)); }

HistoryEntry sample_entry() {
  HistoryEntry e;
  e.id = "3f2a9c1e-0d4b-4e8a-9b7c-5a6d7e8f9012";
  e.created_at = "2026-12-15T06:40:00Z";
  e.output_dir = "/home/u/Documents/Тальмира/Пересчёт 2026-12-15";
  e.report_path = "/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Отчёт.xlsx";
  e.threshold_pct = 5.0;
  e.stats = AnalysisStats{10, 4, 2, 7, 31, 1, 0};
  e.files = {
      {"/home/u/in/Карты.xlsx", "/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Карты.xlsx"}};
  return e;
}

// The entry above as the file holds it, two levels in.
const char* const kSampleFileText = R"([
  {
    "id": "3f2a9c1e-0d4b-4e8a-9b7c-5a6d7e8f9012",
    "created_at": "2026-12-15T06:40:00Z",
    "output_dir": "/home/u/Documents/Тальмира/Пересчёт 2026-12-15",
    "report_path": "/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Отчёт.xlsx",
    "threshold_pct": 5.0,
    "stats": {
      "materials_total": 10,
      "materials_changed": 4,
      "sets_recalculated": 2,
      "techcards_affected": 7,
      "cells_changed": 31,
      "review_required": 1,
      "unit_questions": 0
    },
    "files": [
      {
        "source": "/home/u/in/Карты.xlsx",
        "output": "/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Карты.xlsx"
      }
    ]
  }
])";

// One entry with the required members, the given threshold and more members.
std::string entry(const std::string& id, const std::string& threshold,
                  const std::string& more = "") {
  return R"({"id": ")" + id +
         R"(", "created_at": "2026-01-01T00:00:00Z", "output_dir": "", "report_path": "", )"
         R"("threshold_pct": )" +
         threshold + (more.empty() ? "" : ", " + more) + "}";
}

std::string history_with(const std::string& more) { return "[" + entry("a", "7.5", more) + "]"; }

TEST(HistoryFileTest, ExactFileText) {
  EXPECT_EQ(history_file_text({sample_entry()}).value(), kSampleFileText);
  EXPECT_EQ(history_file_text({}).value(), "[]");

  HistoryEntry bare = sample_entry();
  bare.files.clear();
  bare.threshold_pct = 12.5;
  std::string text = history_file_text({bare, bare}).value();
  EXPECT_NE(text.find("    \"threshold_pct\": 12.5,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"files\": []\n  },\n  {\n"), std::string::npos);
  EXPECT_EQ(text.back(), ']');

  // Small thresholds in plain decimal digits, never "1e-05".
  bare.threshold_pct = 0.00001;
  EXPECT_NE(history_file_text({bare}).value().find("    \"threshold_pct\": 0.00001,\n"), std::string::npos);
  EXPECT_NE(write_history_entry(bare).find(R"("threshold_pct":0.00001,)"), std::string::npos);
}

TEST(HistoryFileTest, CompactEntryForReplies) {
  EXPECT_EQ(write_history_entry(sample_entry()),
            R"({"id":"3f2a9c1e-0d4b-4e8a-9b7c-5a6d7e8f9012","created_at":"2026-12-15T06:40:00Z",)"
            R"("output_dir":"/home/u/Documents/Тальмира/Пересчёт 2026-12-15",)"
            R"("report_path":"/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Отчёт.xlsx",)"
            R"("threshold_pct":5.0,"stats":{"materials_total":10,"materials_changed":4,)"
            R"("sets_recalculated":2,"techcards_affected":7,"cells_changed":31,)"
            R"("review_required":1,"unit_questions":0},"files":[{"source":"/home/u/in/Карты.xlsx",)"
            R"("output":"/home/u/Documents/Тальмира/Пересчёт 2026-12-15/Карты.xlsx"}]})");
}

TEST(HistoryFileTest, WrittenFileReadsBack) {
  TempDir dir;
  write_file(dir / "history.json", kSampleFileText);
  Storage storage(dir.path());
  auto loaded = read_history(storage);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), sample_entry());
}

struct HistoryCase {
  std::string name;
  std::string bytes;
  bool damaged;
  std::size_t entries;
};

TEST(HistoryListTest, DamagedFilesAreMovedAsideAndAnswerNothing) {
  const HistoryCase cases[] = {
      {"empty array", "[]", false, 0},
      {"minimal entry", history_with(""), false, 1},
      {"unknown members", history_with(R"("theme": {"x": 1}, "extra": [1, 2])"), false, 1},
      {"entry as array", R"([["a", "t", "/o", "/o/r.xlsx", 5, [1, 2], [["/s", "/t"]]]])", false, 1},
      {"stats with some counts", history_with(R"("stats": {"cells_changed": 3})"), false, 1},
      {"largest count", history_with(R"("stats": {"cells_changed": 18446744073709551615})"), false,
       1},
      {"no report_path",
       R"([{"id": "a", "created_at": "t", "output_dir": "", "threshold_pct": 5}])", true, 0},
      {"threshold as text", "[" + entry("a", R"("5")") + "]", true, 0},
      {"count -1", history_with(R"("stats": {"materials_total": -1})"), true, 0},
      {"count 1.5", history_with(R"("stats": {"materials_total": 1.5})"), true, 0},
      {"count 1.0", history_with(R"("stats": {"materials_total": 1.0})"), true, 0},
      {"count beyond 64 bits",
       history_with(R"("stats": {"materials_total": 18446744073709551616})"), true, 0},
      {"stats null", history_with(R"("stats": null)"), true, 0},
      {"files null", history_with(R"("files": null)"), true, 0},
      {"file without output", history_with(R"("files": [{"source": "/s"}])"), true, 0},
      {"id twice", history_with(R"("id": "b")"), true, 0},
      {"object at top", entry("a", "5"), true, 0},
      {"entry as text", R"(["a"])", true, 0},
      {"one bad entry of two", "[" + entry("a", "5") + ", 5]", true, 0},
      {"text after the array", "[] []", true, 0},
      {"NUL byte and more after the array", std::string("[]\0[{", 5), true, 0},
      {"NUL byte after an entry", history_with("") + std::string("\0", 1) + "<html>", true, 0},
      {"empty file", "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "history.json", c.bytes);
    Storage storage(dir.path());
    log::Capture logs;
    auto list = listed(storage);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), c.entries);
    if (c.damaged) {
      // Set aside under the cross-program lock, which nobody else held.
      EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"history.json.corrupt", "history.json.lock"}));
      EXPECT_EQ(read_file(dir / "history.json.corrupt"), c.bytes);
      EXPECT_TRUE(logs.contains("history.json is corrupt ("));
    } else {
      EXPECT_EQ(read_file(dir / "history.json"), c.bytes);
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

TEST(HistoryListTest, FaultNamesTheExpectedTypeAndRecord) {
  TempDir dir;
  write_file(dir / "history.json", "[" + entry("a", R"("5")") + "]");
  Storage storage(dir.path());
  log::Capture logs;
  listed(storage);
  EXPECT_TRUE(logs.contains("invalid type: string, expected f64 at line 1 column"));

  write_file(dir / "history.json", history_with(R"("stats": "none")"));
  listed(storage);
  EXPECT_TRUE(logs.contains("invalid type: string, expected struct AnalysisStats"));

  write_file(dir / "history.json", history_with(R"("files": [7])"));
  listed(storage);
  EXPECT_TRUE(logs.contains("invalid type: integer, expected struct HistoryFile"));

  write_file(dir / "history.json", "[true]");
  listed(storage);
  EXPECT_TRUE(logs.contains("invalid type: boolean, expected struct HistoryEntry"));
}

TEST(HistoryListTest, RepliesInFileOrderWithDefaultsFilledIn) {
  TempDir dir;
  Storage storage(dir.path());
  EXPECT_EQ(listed(storage).dump(), "[]");
  EXPECT_TRUE(dir_names(dir.path()).empty());

  write_file(dir / "history.json", "[" + entry("b", "5") + ",\n" + entry("a", "7.5") + "]");
  auto list = listed(storage);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_NE(list[0].dump().find(R"("threshold_pct":5.0,)"), std::string::npos);
  EXPECT_EQ(list[1].dump(),
            R"({"id":"a","created_at":"2026-01-01T00:00:00Z","output_dir":"","report_path":"",)"
            R"("threshold_pct":7.5,"stats":{"materials_total":0,"materials_changed":0,)"
            R"("sets_recalculated":0,"techcards_affected":0,"cells_changed":0,)"
            R"("review_required":0,"unit_questions":0},"files":[]})");
}

// The answer's text is what writing the entries' records as one JSON array
// gives, byte for byte: members in their order, texts escaped only where
// JSON needs it, whole thresholds with ".0", counts up to the 64-bit limit.
TEST(HistoryListTest, AnswerTextIsTheArrayOfTheEntriesRecords) {
  std::vector<HistoryEntry> entries;
  entries.push_back(sample_entry());
  HistoryEntry odd = sample_entry();
  odd.id = "кавычка \" и \\ обратная, \t таб, \x01";
  odd.threshold_pct = 0.00001;
  odd.stats.materials_total = UINT64_MAX;
  odd.files.clear();
  entries.push_back(odd);
  HistoryEntry whole = sample_entry();
  whole.threshold_pct = 100.0;
  whole.files.push_back({"", "/э/я.xlsx"});
  entries.push_back(whole);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, entries.size()}) {
    SCOPED_TRACE(n);
    std::vector<HistoryEntry> some(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : some) list.push_back(history_entry_to_json(e));
    EXPECT_EQ(history_list_text_of(some), write_json(list));
  }

  TempDir dir;
  write_file(dir / "history.json", history_file_text(entries).value());
  Storage storage(dir.path());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(history_entry_to_json(e));
  EXPECT_EQ(*commands::history_list(storage), write_json(list));
}

// Every cut and many single-byte changes of a good file: the load never
// crashes, and the bytes are always kept, either in place or set aside.
TEST(HistoryListTest, DamagedBytesNeverCrashOrGetLost) {
  const std::string good = kSampleFileText;
  std::vector<std::string> variants;
  for (std::size_t n = 0; n < good.size(); ++n) variants.push_back(good.substr(0, n));
  for (std::size_t i = 0; i < good.size(); i += 3) {
    for (char c : {'"', '{', ']', ',', '-', '0', '\xFF', '\0'}) {
      std::string v = good;
      v[i] = c;
      variants.push_back(v);
    }
  }
  TempDir dir;
  Storage storage(dir.path());
  std::size_t loaded = 0;
  for (const auto& bytes : variants) {
    write_file(dir / "history.json", bytes);
    std::filesystem::remove(dir / "history.json.corrupt");
    auto entries = read_history(storage);
    if (entries) {
      ++loaded;
      ASSERT_EQ(read_file(dir / "history.json"), bytes);
      ASSERT_FALSE(std::filesystem::exists(dir / "history.json.corrupt"));
    } else {
      ASSERT_EQ(read_file(dir / "history.json.corrupt"), bytes);
      ASSERT_FALSE(std::filesystem::exists(dir / "history.json"));
    }
  }
  EXPECT_GT(loaded, 0u);  // some changes still read (a digit for a digit)
  EXPECT_LT(loaded, variants.size());
}

TEST(HistoryAppendTest, NewestFirstUniqueIdsAtMost200) {
  TempDir dir;
  Storage storage(dir.path());
  std::vector<HistoryEntry> full;
  for (int i = 199; i >= 0; --i) {
    HistoryEntry e = sample_entry();
    e.id = "run-" + std::to_string(i);
    full.push_back(e);
  }
  write_file(dir / "history.json", history_file_text(full).value());
  HistoryEntry newest = sample_entry();
  newest.id = "run-200";
  ASSERT_TRUE(append_history_entry(storage, newest).ok());
  auto entries = read_history(storage);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 200u);
  EXPECT_EQ(entries->front().id, "run-200");
  EXPECT_EQ(entries->back().id, "run-1");  // run-0, the oldest, is gone

  HistoryEntry again = sample_entry();
  again.id = "run-100";
  again.threshold_pct = 9.0;
  ASSERT_TRUE(append_history_entry(storage, again).ok());
  entries = read_history(storage);
  ASSERT_EQ(entries->size(), 200u);
  EXPECT_EQ(entries->front(), again);
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(),
                          [](const HistoryEntry& e) { return e.id == "run-100"; }),
            1);
  ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
  EXPECT_EQ(*read_history(storage), *entries) << "the file holds what was listed while the runs waited";
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"history.json", "history.json.lock"}));
}

// A damaged history is kept aside without replacing one set aside before
// (or whatever else stands under its name), and the run is recorded.
TEST(HistoryAppendTest, ASecondDamagedHistoryIsKeptBesideTheFirstAndTheRunRecorded) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"an earlier damaged history", [](const fs::path& d) { write_file(d / "history.json.corrupt", "earlier"); }},
      {"a folder under the name",
       [](const fs::path& d) { fs::create_directories(d / "history.json.corrupt" / "inside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.plant(dir.path());
    write_file(dir / "history.json", "[" + entry("kept", "\"5\"") + "]");
    Storage storage(dir.path());
    log::Capture logs;
    ASSERT_TRUE(append_history_entry(storage, sample_entry()).ok());
    ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
    EXPECT_EQ(read_file(dir / "history.json"), kSampleFileText);
    EXPECT_EQ(read_file(dir / "history.json.corrupt.2"), "[" + entry("kept", "\"5\"") + "]");
    EXPECT_TRUE(logs.contains("history.json moved aside to history.json.corrupt.2"));
    if (fs::is_directory(dir / "history.json.corrupt")) {
      EXPECT_TRUE(fs::is_directory(dir / "history.json.corrupt" / "inside"));
    } else {
      EXPECT_EQ(read_file(dir / "history.json.corrupt"), "earlier");
    }
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"history.json", "history.json.corrupt",
                                                               "history.json.corrupt.2", "history.json.lock"}));
  }
}

// Two programs on one data folder (two sessions of one home) recording at
// once, each its runs back to back: each run is kept, and each program's
// in its own order. Real processes, which end as soon as their last run
// answered (what they left waiting is merged by the next start).
TEST(HistoryAppendTest, TwoProgramsRecordingAtOnceKeepEveryRun) {
  TempDir dir;
  constexpr int kPrograms = 2;
  constexpr int kRuns = 40;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  // Every child ends on every way out of the test.
  struct Reap {
    std::vector<pid_t>& pids;
    int* gate;
    ~Reap() {
      if (gate[1] >= 0) ::close(gate[1]);
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  } reap{children, gate};
  for (int k = 0; k < kPrograms; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      Storage storage(dir.path());
      int failed = 0;
      for (int i = 0; i < kRuns; ++i) {
        HistoryEntry e = sample_entry();
        e.id = "program-" + std::to_string(k) + "-run-" + std::to_string(i);
        if (!append_history_entry(storage, e).ok()) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  gate[1] = -1;
  for (pid_t& p : children) {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    p = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a program could not record its runs";
  }
  std::erase(children, -1);

  auto check = [&](const std::vector<HistoryEntry>& entries) {
    std::set<std::string> ids;
    for (const auto& e : entries) ids.insert(e.id);
    EXPECT_EQ(ids.size(), std::size_t{kPrograms * kRuns}) << "runs lost";
    // Each program's runs in its own order, newest first.
    for (int k = 0; k < kPrograms; ++k) {
      int last = kRuns;
      for (const auto& e : entries) {
        std::string prefix = "program-" + std::to_string(k) + "-run-";
        if (e.id.rfind(prefix, 0) != 0) continue;
        int i = std::stoi(e.id.substr(prefix.size()));
        EXPECT_LT(i, last);
        last = i;
      }
    }
  };
  Storage storage(dir.path());
  {
    SCOPED_TRACE("listed, some maybe still waiting");
    auto entries = read_history(storage);
    ASSERT_TRUE(entries);
    check(*entries);
  }
  {
    SCOPED_TRACE("in the file after the next start");
    storage.start_up();
    ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
    auto doc = strict_json::parse(read_file(dir / "history.json"));
    ASSERT_TRUE(doc.ok());
    auto entries = decode_history(*doc);
    ASSERT_TRUE(entries.ok());
    check(entries.value());
    for (const auto& name : dir_names(dir.path()))
      EXPECT_TRUE(!is_waiting_entry_name(name) && !temporary_target(name)) << name << " left";
  }
}

TEST(HistoryAppendTest, DamagedHistoryStartsAfreshAndFailedWriteKeepsTheFile) {
  TempDir dir;
  write_file(dir / "history.json", "{not json");
  {
    Storage storage(dir.path());
    ASSERT_TRUE(append_history_entry(storage, sample_entry()).ok());
    ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
    EXPECT_EQ(read_file(dir / "history.json"), kSampleFileText);
    EXPECT_EQ(read_file(dir / "history.json.corrupt"), "{not json");
  }
  ScriptedFileOps script;
  script.failures = 5;
  Storage storage(dir.path(), script.ops());
  HistoryEntry other = sample_entry();
  other.id = "other";
  auto r = append_history_entry(storage, other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "IO_ERROR");
  EXPECT_EQ(read_file(dir / "history.json"), kSampleFileText);
  EXPECT_EQ(dir_names(dir.path()),
            (std::vector<std::string>{"history.json", "history.json.corrupt", "history.json.lock"}));
}

// Whatever stands under the name and cannot be read is kept aside under a
// name that replaces nothing (an earlier file set aside stays too), the log
// says where it went, and the next runs are recorded in a new history.
// Nothing of it is opened for writing, deleted or waited on.
TEST(HistoryAppendTest, AHistoryThatCannotBeReadIsKeptAsideAndTheNextRunIsRecorded) {
  namespace fs = std::filesystem;
  struct Kind {
    std::string name;
    std::function<void(const fs::path& dir)> plant;
    fs::file_type kept_as;
    std::string log;  // the line that says why
  };
  const std::vector<Kind> kinds = {
      {"FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "history.json").c_str(), 0600), 0); },
       fs::file_type::fifo, "cannot read history.json: not a regular file"},
      {"link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "history.json"); },
       fs::file_type::symlink, "cannot read history.json: not a regular file"},
      {"link to a FIFO",
       [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         fs::create_symlink(d / "pipe", d / "history.json");
       },
       fs::file_type::symlink, "cannot read history.json: not a regular file"},
      {"file past the size limit",
       [](const fs::path& d) {
         write_file(d / "history.json", "[]");
         fs::resize_file(d / "history.json", kMaxDataFile + 1);  // sparse: costs no disk
       },
       fs::file_type::regular, "cannot read history.json: file of "},
      {"link to a missing file",
       [](const fs::path& d) { fs::create_symlink(d / "gone" / "history.json", d / "history.json"); },
       fs::file_type::symlink, "history.json is a link to a missing file; moving it aside"},
      // Every read fails with EIO (a file of the kernel's whose offset 0 is
      // never mapped; permission bits would not stop the tests, they run as
      // root).
      {"link to a file that fails every read", [](const fs::path& d) { fs::create_symlink("/proc/self/mem", d / "history.json"); },
       fs::file_type::symlink, "cannot read history.json: "},
      {"folder", [](const fs::path& d) { fs::create_directories(d / "history.json" / "inside"); },
       fs::file_type::directory, "cannot read history.json: "},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    k.plant(dir.path());
    // Set aside earlier: neither is replaced.
    write_file(dir / "history.json.corrupt", "earlier damaged");
    write_file(dir / "history.json.unreadable", "earlier unreadable");
    Storage storage(dir.path());
    log::Capture logs;
    ASSERT_TRUE(append_history_entry(storage, sample_entry()).ok());
    ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
    EXPECT_TRUE(logs.contains(k.log));
    EXPECT_TRUE(logs.contains("history.json moved aside to history.json.unreadable.2; a new history begins"));

    // Kept, as it was, under the new name; the earlier ones untouched.
    fs::path kept = dir / "history.json.unreadable.2";
    EXPECT_EQ(fs::symlink_status(kept).type(), k.kept_as);
    if (k.kept_as == fs::file_type::symlink) {
      EXPECT_NE(fs::read_symlink(kept), "");
    }
    if (k.name == "file past the size limit") {
      EXPECT_EQ(fs::file_size(kept), kMaxDataFile + 1);
    }
    if (k.name == "folder") {
      EXPECT_TRUE(fs::is_directory(kept / "inside"));
    }
    EXPECT_EQ(read_file(dir / "history.json.corrupt"), "earlier damaged");
    EXPECT_EQ(read_file(dir / "history.json.unreadable"), "earlier unreadable");
    EXPECT_FALSE(fs::exists(dir / "gone"));

    // The run is recorded in a new file, and the next one in front of it.
    EXPECT_EQ(read_file(dir / "history.json"), kSampleFileText);
    HistoryEntry other = sample_entry();
    other.id = "other";
    ASSERT_TRUE(append_history_entry(storage, other).ok());
    auto entries = read_history(storage);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].id, "other");
  }
}

// A reader that meets a damaged history while another program holds the
// lock (its writer may be replacing the file this moment) leaves it in
// place; the writer sets it aside under the lock and records the run.
TEST(HistoryListTest, ADamagedHistoryIsSetAsideOnlyUnderTheLock) {
  TempDir dir;
  write_file(dir / "history.json", "{not json");
  Storage storage(dir.path());
  {
    testing::ForeignFileLock foreign(dir / "history.json.lock", LOCK_EX, std::chrono::seconds(600));
    ASSERT_TRUE(foreign.held());
    EXPECT_TRUE(listed(storage).empty());
    EXPECT_EQ(read_file(dir / "history.json"), "{not json");
    ASSERT_TRUE(append_history_entry(storage, sample_entry()).ok());
    EXPECT_EQ(listed(storage).size(), 1u);
  }
  ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(dir / "history.json"), kSampleFileText);
  EXPECT_EQ(read_file(dir / "history.json.corrupt"), "{not json");
}

// The page's reading meets it first: the same, and the list is empty.
TEST(HistoryListTest, AHistoryThatCannotBeReadIsKeptAsideByTheFirstReader) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "history.json").c_str(), 0600), 0);
  Storage storage(dir.path());
  log::Capture logs;
  EXPECT_TRUE(listed(storage).empty());
  EXPECT_TRUE(logs.contains("history.json moved aside to history.json.unreadable; a new history begins"));
  EXPECT_EQ(std::filesystem::symlink_status(dir / "history.json.unreadable").type(), std::filesystem::file_type::fifo);
  // It could have the lock at once, which nobody else held.
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"history.json.lock", "history.json.unreadable"}));
  ASSERT_TRUE(append_history_entry(storage, sample_entry()).ok());
  EXPECT_EQ(listed(storage).size(), 1u);
}

// Readers at the same moment share a read of the unchanged file; one that
// comes after the file changed never takes the older read's entries, even
// while that read is still being parsed.
TEST(HistoryListTest, ReadersAtOnceShareAReadAndOneAfterAChangeReadsAgain) {
  TempDir dir;
  // Slow enough to parse that the file is replaced while the read goes on.
  std::string pad;
  for (int i = 0; i < 40000; ++i) pad += "\"" + std::string(30, 'x') + "\",";
  write_file(dir / "history.json", "[" + entry("earlier", "5", "\"pad\": [" + pad + "0]") + "]");
  Storage storage(dir.path());
  // The first read closes the file once it has its bytes.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "history.json").c_str(), IN_CLOSE_NOWRITE), 0);

  testing::JoinedWork work;
  work.on_leave([watch] { ::close(watch); });
  std::vector<runtime::Receiver<std::size_t>> early;
  for (int i = 0; i < 20; ++i)
    early.push_back(work.task<std::size_t>([&storage] { return listed(storage).size(); }));
  pollfd ready{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the file was never read";

  // Replaced by a newer history while that read is parsed.
  write_file(dir / "newer.json", "[" + entry("newer", "5") + "," + entry("earlier", "5") + "]");
  std::filesystem::rename(dir / "newer.json", dir / "history.json");
  auto after = listed(storage);
  ASSERT_EQ(after.size(), 2u) << "the entries of the read begun before the change";
  EXPECT_EQ(after[0]["id"], "newer");
  for (auto& e : early) {
    auto got = e.recv_for(std::chrono::seconds(120));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got.value == 1u || *got.value == 2u) << *got.value;
  }
}

// Many readers at once of a history large enough that their reads overlap:
// every one of them, the leader of a read and those that wait for it, gets
// the whole history, as text and as entries, round after round.
TEST(HistoryListTest, ManyReadersAtOnceEachGetTheWholeHistory) {
  TempDir dir;
  std::vector<HistoryEntry> entries;
  for (std::size_t i = 0; i < kHistoryLimit; ++i) {
    HistoryEntry e = sample_entry();
    e.id = "run-" + std::to_string(i);
    e.files.assign(4, e.files.front());
    for (auto& f : e.files) f.source += std::string(400, 'x');
    entries.push_back(e);
  }
  auto file_text = history_file_text(entries);
  ASSERT_TRUE(file_text.ok());
  ASSERT_GT(file_text.value().size(), 400'000u);
  const std::string expected = history_list_text_of(entries);
  Storage storage(dir.path());

  constexpr int kReaders = 12;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A file of its own each round: nothing is taken from an earlier read.
    write_file(dir / "next.json", file_text.value());
    std::filesystem::rename(dir / "next.json", dir / "history.json");
    std::latch start(kReaders);
    std::vector<std::string> texts(kReaders);
    std::vector<std::size_t> counts(kReaders, 0);
    {
      testing::JoinedWork work;
      for (int r = 0; r < kReaders; ++r)
        work.thread([&, r] {
          start.arrive_and_wait();
          if (r % 2 == 0) {
            SharedText text = commands::history_list(storage);
            if (text) texts[r] = *text;
          } else {
            SharedHistory got = read_history(storage);
            if (got) counts[r] = got->size();
          }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
      if (r % 2 == 0)
        EXPECT_TRUE(texts[r] == expected) << "reader " << r << " got " << texts[r].size() << " bytes";
      else
        EXPECT_EQ(counts[r], kHistoryLimit) << "reader " << r;
    }
  }
}

}  // namespace
}  // namespace talmira
