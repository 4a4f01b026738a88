/*
 * Exercises storage on real temporary folders: loading settings through the cache, building the
 * text of the file and the reply, atomic writes, and removing the profile file. A load reports no
 * error to its caller; it falls back to defaults and tells the log, so many tests read the log.
 * Three cases are kept apart: a missing file is silent, an unreadable one is logged and left
 * alone, and a damaged one is logged and renamed. Writes go through a temporary file and a rename,
 * where ScriptedFileOps can inject failures and records attempts and waits.
 */
#include "core/storage.h"

#include <cerrno>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using testing::dir_names;
using testing::read_file;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// `damaged` picks the end state to check: the file renamed with its bytes intact and a warning
// logged, or the file untouched and the log empty.
struct SettingsFileCase {
  std::string name;
  std::string bytes;
  bool damaged;
  Settings expected;
};

Settings make(double pct, std::optional<std::string> dir, bool ai, bool skip) {
  // Aggregate initialization goes by position, so these arguments must stay in the order in which
  // Settings declares its members.
  return Settings{pct, std::move(dir), ai, skip};
}

TEST(SettingsFileTest, LoadsWhatReadsAndMovesDamagedFilesAside) {
  const Settings defaults;
  // Damage means broken JSON, a wrong type or a repeated member, even an unknown one. A threshold
  // out of range is not damage: 250 gives the default without a word. An array is read as the
  // members in order, so [9.5, "/out"] sets threshold and folder and leaves the other two at their
  // defaults, while a fifth value is damage.
  const SettingsFileCase cases[] = {
      {"integer threshold", R"({"threshold_pct": 7})", false, make(7.0, {}, true, false)},
      {"unknown member", R"({"threshold_pct": 6.5, "theme": {"a": [1]}})", false,
       make(6.5, {}, true, false)},
      {"all members",
       "{\n  \"threshold_pct\": 12.25,\n  \"output_dir\": \"/srv/Отчёты\",\n"
       "  \"use_ai\": false,\n  \"skip_auth\": true\n}",
       false, make(12.25, "/srv/Отчёты", false, true)},
      {"null folder", R"({"output_dir": null})", false, defaults},
      {"empty array", "[]", false, defaults},
      {"array in field order", "[7, null, true, false]", false, make(7.0, {}, true, false)},
      {"short array", R"([9.5, "/out"])", false, make(9.5, "/out", true, false)},
      {"threshold 0", R"({"threshold_pct": 0})", false, defaults},
      {"threshold 250", R"({"threshold_pct": 250})", false, defaults},
      {"threshold -1", R"({"threshold_pct": -1})", false, defaults},
      {"text", R"("settings")", true, defaults},
      {"number", "5", true, defaults},
      {"use_ai as text", R"({"use_ai": "yes"})", true, defaults},
      {"use_ai twice", R"({"use_ai": true, "use_ai": false})", true, defaults},
      {"unknown member twice", R"({"x": 1, "x": 2})", true, defaults},
      {"empty file", "", true, defaults},
      {"white space only", " \n\t\n", true, defaults},
      {"five values", "[7, null, true, false, 1]", true, defaults},
      {"null threshold", R"({"threshold_pct": null})", true, defaults},
      {"folder as number", R"({"output_dir": 3})", true, defaults},
      {"text after the object", R"({"use_ai": true} {})", true, defaults},
      {"trailing comma", R"({"use_ai": true,})", true, defaults},
      {"invalid UTF-8", "{\"output_dir\": \"/d\xFF\"}", true, defaults},
      {"truncated", R"({"threshold_pct": 5.0, "out)", true, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "settings.json", c.bytes);
    Storage storage(dir.path());
    log::Capture logs;

    EXPECT_EQ(load_settings(storage), c.expected);
    if (c.damaged) {
      EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json.corrupt"});
      // The file is moved, not written anew, so even bytes that are not valid UTF-8 come through
      // unchanged.
      EXPECT_EQ(read_file(dir / "settings.json.corrupt"), c.bytes);
      EXPECT_TRUE(logs.contains("settings.json is corrupt ("));
    } else {
      EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
      EXPECT_EQ(read_file(dir / "settings.json"), c.bytes);  // never rewritten by a load
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

TEST(SettingsFileTest, CorruptFaultNamesTheRecordAndPlace) {
  TempDir dir;
  write_file(dir / "settings.json", "\n  42");
  Storage storage(dir.path());
  log::Capture logs;
  load_settings(storage);
  // An ASSERT, since the lines below index both records.
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].target, "talmira_lib::storage");
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
  EXPECT_EQ(logs.records()[0].text,
            "settings.json is corrupt (invalid type: integer, expected struct Settings at line 2 "
            "column 4); moving it aside");
  // Then where it went.
  EXPECT_EQ(logs.records()[1].level, spdlog::level::info);
  EXPECT_EQ(logs.records()[1].text, "settings.json moved aside to settings.json.corrupt");
}

// A damaged file set aside earlier is never replaced, nor is whatever else
// stands under that name: the next one takes the first free name, and the
// log says which.
TEST(SettingsFileTest, SecondDamagedFileIsKeptBesideTheFirst) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::vector<std::string> names_after;
    const char* aside;
  };
  // Numbering starts at 2: with ".corrupt" taken the file goes to ".corrupt.2", and with both
  // taken to ".corrupt.3". A folder under the name counts as taken just as a file does.
  const Case cases[] = {
      {"an earlier damaged file", [](const auto& d) { write_file(d / "settings.json.corrupt", "old"); },
       {"settings.json.corrupt", "settings.json.corrupt.2"}, "settings.json.corrupt.2"},
      {"two earlier ones",
       [](const auto& d) {
         write_file(d / "settings.json.corrupt", "old");
         write_file(d / "settings.json.corrupt.2", "older");
       },
       {"settings.json.corrupt", "settings.json.corrupt.2", "settings.json.corrupt.3"}, "settings.json.corrupt.3"},
      {"a folder under the name",
       [](const auto& d) { std::filesystem::create_directories(d / "settings.json.corrupt" / "inside"); },
       {"settings.json.corrupt", "settings.json.corrupt.2"}, "settings.json.corrupt.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Planted before the first load, since that load is what looks for a free name.
    c.plant(dir.path());
    write_file(dir / "settings.json", "{broken");
    Storage storage(dir.path());
    log::Capture logs;
    EXPECT_EQ(load_settings(storage), Settings{});
    EXPECT_EQ(read_file(dir / c.aside), "{broken");
    EXPECT_EQ(dir_names(dir.path()), c.names_after);
    EXPECT_TRUE(logs.contains(std::string("settings.json moved aside to ") + c.aside));
    // Whatever was planted first must survive: the folder with its content, or the file with its
    // old text.
    if (std::filesystem::is_directory(dir / "settings.json.corrupt"))
      EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json.corrupt" / "inside"));
    else
      EXPECT_EQ(read_file(dir / "settings.json.corrupt"), "old");
  }
}

TEST(SettingsFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  Storage storage(dir.path());
  log::Capture logs;
  EXPECT_EQ(load_settings(storage), Settings{});
  // A load never creates the file, not even with the defaults it has just returned.
  EXPECT_TRUE(dir_names(dir.path()).empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(SettingsFileTest, UnreadableFileIsLoggedAndStays) {
  TempDir dir;
  fs::create_directory(dir / "settings.json");  // reading a folder fails
  // The inner file shows at the end that the folder was neither emptied nor moved aside.
  write_file(dir / "settings.json" / "keep", "x");
  Storage storage(dir.path());
  log::Capture logs;
  EXPECT_EQ(load_settings(storage), Settings{});
  EXPECT_TRUE(logs.contains("cannot read settings.json: Is a directory (os error 21)"));
  EXPECT_EQ(read_file(dir / "settings.json" / "keep"), "x");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
}

// Runs `fn`; a call still running after 20 s (a read that blocks or never
// ends) ends the test program.
void within_time(const std::string& what, const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread captures by value, so it has its own copy of the name and its own share in the
  // flag.
  std::thread watchdog([done, what] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done->load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s: still reading after 20 s\n", what.c_str());
        // A thread stuck in a read can't be made to return from here, so the whole process is
        // ended; in a test program that counts as a failure instead of a hang.
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fn();
  // The flag must be set before the join; otherwise the watchdog would run on to its deadline and
  // abort a test that had finished in time.
  done->store(true);
  watchdog.join();
}

TEST(DataFileReadTest, AnythingButARegularFileOfSaneSizeCannotBeRead) {
  struct Planted {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a plain
  // read would hang on either. /dev/null would read as an empty file, which counts as damaged and
  // would be moved aside; here it has to count as unreadable and stay.
  const std::vector<Planted> cases = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"link to a FIFO",
       [](const fs::path& p) {
         // The FIFO gets a name of its own, so that the data file's name is a link and its target
         // has to be looked at.
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       }},
      {"file past the size limit",
       [](const fs::path& p) {
         write_file(p, "{}");
         fs::resize_file(p, kMaxDataFile + 1);  // sparse: costs no disk
       }},
  };
  for (const auto& c : cases) {
    // Both names are tried because they come in by different ways: the settings through
    // load_settings, the history straight through read_data_document.
    for (std::string name : {"settings.json", "history.json"}) {
      SCOPED_TRACE(c.name + " as " + name);
      TempDir dir;
      c.plant(dir / name);
      Storage storage(dir.path());
      log::Capture logs;
      within_time(c.name, [&] {
        if (name == "settings.json") {
          EXPECT_EQ(load_settings(storage), Settings{});
        } else {
          // read_data_document is called directly here, so the test itself holds the data files
          // around the call.
          storage.hold_data_files([&] { EXPECT_FALSE(detail::read_data_document(storage, name)); });
        }
      });
      // The reason after the colon differs from case to case, so only the fixed start is compared.
      EXPECT_TRUE(logs.contains("cannot read " + name + ": ")) << (logs.records().empty() ? "" : logs.records()[0].text);
      EXPECT_FALSE(logs.contains("corrupt"));
      // symlink_status looks at the link itself, where a plain exists would answer for its target.
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << "the planted entry stays where it is";
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (name + ".corrupt"))));
    }
  }
  // A large regular file within the limit is still read.
  TempDir dir;
  // JSON allows blanks before the closing brace, so the text stays valid while the padding takes
  // it just past 1 MiB.
  write_file(dir / "settings.json", "{\"threshold_pct\": 7" + std::string(1 << 20, ' ') + "}");
  Storage storage(dir.path());
  EXPECT_EQ(load_settings(storage).threshold_pct, 7.0);
}

TEST(SettingsFileTest, CacheServesLaterLoadsWithoutTheFile) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"threshold_pct": 8})");
  Storage storage(dir.path());
  EXPECT_EQ(load_settings(storage).threshold_pct, 8.0);
  // A change made behind the back of the Storage goes unseen: the first load filled the cache, so
  // the next one still gives 8.
  write_file(dir / "settings.json", R"({"threshold_pct": 9})");
  EXPECT_EQ(load_settings(storage).threshold_pct, 8.0);
}

TEST(SettingsTextTest, FileAndReplyForms) {
  EXPECT_EQ(settings_file_text(Settings{}).value(),
            "{\n  \"threshold_pct\": 5.0,\n  \"output_dir\": null,\n  \"use_ai\": true,\n"
            "  \"skip_auth\": false\n}");
  // The quote, the backslash and the tab need escapes in JSON; the Cyrillic letters stay as plain
  // UTF-8.
  Settings s = make(12.5, "/home/u/Отчёты \"q\"\\x\t", false, true);
  EXPECT_EQ(
      settings_file_text(s).value(),
      "{\n  \"threshold_pct\": 12.5,\n  \"output_dir\": \"/home/u/Отчёты \\\"q\\\"\\\\x\\t\",\n"
      "  \"use_ai\": false,\n  \"skip_auth\": true\n}");
  EXPECT_EQ(write_settings(Settings{}),
            R"({"threshold_pct":5.0,"output_dir":null,"use_ai":true,"skip_auth":false})");
  // The compared prefix includes the comma, so surplus digits such as 0.10000000000000001 would
  // fail the check.
  EXPECT_EQ(write_settings(make(0.1, {}, true, false)).substr(0, 21), R"({"threshold_pct":0.1,)");
  // Small thresholds in plain decimal digits, in the file and in the reply.
  EXPECT_EQ(settings_file_text(make(0.00001, {}, true, false)).value().substr(0, 29),
            "{\n  \"threshold_pct\": 0.00001,");
  EXPECT_EQ(write_settings(make(0.000123, {}, true, false)).substr(0, 26), R"({"threshold_pct":0.000123,)");

  // 0xFF can't occur in UTF-8, so this path has no JSON form. The call returns an error instead of
  // throwing or writing altered text.
  auto bad = settings_file_text(make(5, std::string("/d\xFF"), true, false));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "INTERNAL");
  EXPECT_EQ(bad.error().message, "Не удалось подготовить данные для сохранения.");
}

TEST(SettingsArgumentTest, ReadByTheFileRules) {
  // Members that are absent take their defaults, as in the file. A wrong type gives the caller an
  // error here, whereas a load of the file would fall back to defaults.
  auto lacking = settings_from_json(nlohmann::json::parse(R"({"threshold_pct": 7})"));
  ASSERT_TRUE(lacking.ok());
  EXPECT_EQ(*lacking, make(7.0, {}, true, false));
  EXPECT_FALSE(settings_from_json(nlohmann::json::parse(R"({"use_ai": "no"})")).ok());
  EXPECT_FALSE(settings_from_json(nlohmann::json::parse(R"("x")")).ok());
}

TEST(AtomicWriteTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Neither "sub" nor "deeper" exists yet, so the first write has to create both.
  fs::path target = dir / "sub" / "deeper" / "data.json";
  ASSERT_TRUE(atomic_write(target, "first").ok());
  ASSERT_TRUE(atomic_write(target, "second").ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(dir_names(target.parent_path()), std::vector<std::string>{"data.json"});
}

TEST(AtomicWriteTest, TemporaryNameSitsBesideTheTarget) {
  // Only a name is made; /data need not exist. The name lies in the target's own folder because a
  // rename can't cross file systems.
  fs::path tmp = temp_path_for("/data/settings.json");
  EXPECT_EQ(tmp.parent_path(), "/data");
  EXPECT_TRUE(std::regex_match(tmp.filename().string(),
                               std::regex(R"(\.settings\.json\.[0-9a-f]{32}\.tmp)")));
  // Two calls for the same target differ, so two writers don't share a temporary file.
  EXPECT_NE(temp_path_for("/data/settings.json"), tmp);
}

TEST(AtomicWriteTest, RetriesTheRenameThenSucceeds) {
  TempDir dir;
  write_file(dir / "settings.json", "old");
  ScriptedFileOps script;
  // Attempts one and two fail, with waits of 40 and 80 ms after them, and the third succeeds.
  script.failures = 2;
  // The retry message is looked for below, so debug records are let through during the write. The
  // level is not tied to the capture and has to be put back by hand.
  log::set_level(spdlog::level::debug);
  log::Capture logs;
  ASSERT_TRUE(atomic_write(dir / "settings.json", "new", script.ops()).ok());
  log::set_level(spdlog::level::info);

  EXPECT_EQ(read_file(dir / "settings.json"), "new");
  EXPECT_EQ(script.attempts, 3);
  EXPECT_EQ(script.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(40),
                                                                   std::chrono::milliseconds(80)}));
  EXPECT_TRUE(logs.contains(
      "rename settings.json failed (Device or resource busy (os error 16)), retrying"));
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
  ASSERT_FALSE(script.rename_sources.empty());
  EXPECT_EQ(script.rename_sources[0].parent_path(), dir.path());
}

TEST(AtomicWriteTest, FiveFailedRenamesLeaveTheTargetAndRemoveTheTemporaryFile) {
  // A folder that is not empty cannot be replaced by a file, even by root.
  TempDir dir;
  fs::create_directory(dir / "history.json");
  write_file(dir / "history.json" / "inner", "kept");
  ScriptedFileOps script;  // no scripted failures: the real rename fails
  auto r = atomic_write(dir / "history.json", "[]", script.ops());
  ASSERT_FALSE(r.ok());
  // The error handed back is the one the system gave for renaming a file onto a folder.
  EXPECT_EQ(r.error().os_error, EISDIR);
  EXPECT_EQ(script.attempts, 5);
  using std::chrono::milliseconds;
  // The wait grows by 40 ms each time, and none follows the fifth attempt: four waits for five
  // attempts.
  EXPECT_EQ(script.sleeps, (std::vector<milliseconds>{milliseconds(40), milliseconds(80),
                                                      milliseconds(120), milliseconds(160)}));
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"history.json"});
  EXPECT_EQ(read_file(dir / "history.json" / "inner"), "kept");
}

TEST(AtomicWriteTest, RealSleepsAddUpToAbout400Ms) {
  TempDir dir;
  fs::create_directory(dir / "t.json");
  write_file(dir / "t.json" / "inner", "kept");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(atomic_write(dir / "t.json", "x").ok());
  // 40 + 80 + 120 + 160 = 400 ms with the real sleeps. Only the lower bound is checked, because a
  // busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"t.json"});
}

TEST(AtomicWriteTest, FailuresBeforeTheRename) {
  TempDir dir;
  // A bare file name has an empty parent path and "/" names no file. Both give a text of their own
  // instead of a system error.
  EXPECT_EQ(atomic_write("relative.json", "x").error().describe(), "no parent dir");
  EXPECT_EQ(atomic_write("/", "x").error().describe(), "no parent dir");

  write_file(dir / "file", "x");  // a file where a folder should be
  auto r = atomic_write(dir / "file" / "sub" / "data.json", "x");
  ASSERT_FALSE(r.ok());
  // The failure comes from the folders above the target, before there is a temporary file to
  // rename.
  EXPECT_EQ(r.error().os_error, ENOTDIR);
  EXPECT_EQ(read_file(dir / "file"), "x");
  EXPECT_EQ(save_error(r.error()).message,
            "Не удалось сохранить данные программы: Not a directory (os error 20)");
}

TEST(ProfileFileTest, DeletionNeverFails) {
  TempDir dir;
  Storage storage(dir.path());
  {
    // The inner scope ends this capture before the later one begins. The deletion returns nothing,
    // so the log is the only sign of a failure.
    log::Capture logs;
    delete_profile_file(storage);  // absent: nothing to say
    EXPECT_TRUE(logs.records().empty());
  }
  write_file(dir / "profile.json", "{}");
  // A neighbour that must survive, to show that only the profile is removed.
  write_file(dir / "settings.json", "{}");
  delete_profile_file(storage);
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});

  // The folder is empty on purpose of the check: fs::remove would delete it without complaint,
  // while the expected outcome is a logged "Is a directory" and no error to the caller.
  fs::create_directory(dir / "profile.json");
  log::Capture logs;
  delete_profile_file(storage);
  EXPECT_TRUE(logs.contains("cannot remove profile.json: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace talmira
