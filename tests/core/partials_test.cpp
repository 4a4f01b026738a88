/*
 * Exercises the search for folders whose names start with kPrefix and end with kSuffix, and the
 * three ways they get deleted: by age, by comparison with an earlier list, and by given names. The
 * fixture gives each test its own temporary folder and a PartialsEnv with a fixed clock and a
 * recording sleep, so ages are exact and no test waits. Where a test needs one entry to fail, it
 * wraps a single env member and passes the other entries on to the real one. Checks then compare
 * the names left on disk, the log records and the recorded sleeps.
 */
#include "core/partials.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using testing::dir_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 18 bytes in UTF-8: one for the full stop, 8 letters of two bytes each, one for the space.
const std::string kPrefix = ".Пересчёт ";
const std::string kSuffix = ".partial";

std::string partial(const std::string& middle) { return kPrefix + middle + kSuffix; }

TEST(PartialNameTest, RuleOnBytes) {
  // The byte counts noted in the table rest on these sizes. They also catch a source file saved
  // with a decomposed ё, which takes four bytes instead of two and would make the prefix 20 bytes
  // long.
  ASSERT_EQ(kPrefix.size(), 18u);
  ASSERT_EQ(kSuffix.size(), 8u);
  struct Case {
    std::string name;
    bool partial;
  };
  // The rule compares bytes: case, accents and composition all count, and at least one byte must
  // stand between prefix and suffix.
  const Case cases[] = {
      {kPrefix + kSuffix, false},  // 26 bytes: nothing between
      {partial("x"), true},        // 27 bytes
      {partial("2026-12-15 06-40-00"), true},
      {partial("ж"), true},
      {kPrefix + "x.PARTIAL", false},
      {kPrefix + "x.Partial", false},
      {"Пересчёт x" + kSuffix, false},           // no leading full stop
      {".пересчёт x" + kSuffix, false},          // lower-case first letter
      {".Пересчет x" + kSuffix, false},          // е for ё
      {".Пересче\xCC\x88т x" + kSuffix, false},  // ё written as е + combining diaeresis
      {".Пересчётx" + kSuffix, false},           // no space
      {partial("x") + " ", false},
      {std::string(" ").append(partial("x")), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_partial_name(c.name), c.partial) << c.name;
}

// A clock fixed at a whole second, and mtimes set relative to it.
class PartialsTest : public ::testing::Test {
 protected:
  TempDir out;
  std::int64_t now_unix = 1'800'000'000;  // seconds
  // Starts as the real system, so listing and removal act on real files; SetUp replaces just the
  // clock and the sleep.
  PartialsEnv env = PartialsEnv::system();
  std::vector<std::chrono::milliseconds> sleeps;

  void SetUp() override {
    // Reads now_unix at the time of the call, so ages given to folder() and set_mtime() are
    // measured against this same value.
    env.now = [this] { return file_time_from(timespec{now_unix, 0}); };
    // Returns at once and keeps the length asked for. Tests can then count the waits between tries
    // without spending them.
    env.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }

  // A folder last written `age` seconds (and `extra_ns`) before the clock's now.
  fs::path folder(const std::string& name, std::int64_t age_s, long less_ns = 0) {
    fs::path p = out / name;
    fs::create_directories(p);
    write_file(p / "Отчёт.xlsx", "data");
    // Has to come after the file is written, because creating an entry updates the mtime of the
    // folder that holds it.
    set_mtime(p, age_s, less_ns);
    return p;
  }

  // A negative age_s puts the mtime in the future. less_ns makes the age longer by that many
  // nanoseconds: 599 s with 999'999'900 gives now - 600 s + 100 ns, an age of 599.9999999 s. The
  // second is borrowed because tv_nsec must stay between 0 and 999'999'999.
  void set_mtime(const fs::path& p, std::int64_t age_s, long less_ns = 0) {
    timespec t{now_unix - age_s, 0};
    if (less_ns > 0) {
      t.tv_sec -= 1;
      t.tv_nsec = 1'000'000'000 - less_ns;
    }
    timespec times[2] = {t, t};
    // AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. A failed ASSERT here leaves
    // this helper only, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(PartialsTest, ListsOnlyRealDirectoriesWithQualifyingNames) {
  // Age 0 is enough to be listed: list_partials goes by name and type, and age matters only to the
  // stale clean-up.
  folder(partial("a"), 0);
  folder(kPrefix + kSuffix, 0);
  folder("Пересчёт 2026-12-15", 0);
  write_file(out / partial("file"), "x");
  TempDir elsewhere;
  // The target is a real directory, so a check that followed links would wrongly list this entry.
  fs::create_directory_symlink(elsewhere.path(), out / partial("link"));
  // Prefix and suffix both match with one byte between them, so it is the invalid UTF-8 that keeps
  // this folder off the list.
  fs::create_directory(out / (kPrefix + "\xFF" + kSuffix));  // not UTF-8

  auto listed = list_partials(out.path(), env);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, partial("a"));
  EXPECT_EQ(listed[0].modified, file_time_from(timespec{now_unix, 0}));

  // A missing folder, or a plain file given in place of one, yields an empty list and not an
  // error.
  EXPECT_TRUE(list_partials(out / "missing", env).empty());
  EXPECT_TRUE(list_partials(out / partial("file"), env).empty());
}

// The limit is inclusive and finer than a second: 599.9999999 s stays, 600 s goes. Only "600" and
// "hour" are removed, which is the 2 in the log line.
TEST_F(PartialsTest, StaleFromExactly600Seconds) {
  folder(partial("599"), 599);
  folder(partial("just under 600"), 599, 999'999'900);  // 599.9999999 s
  folder(partial("600"), 600);
  folder(partial("hour"), 3600);
  folder(partial("future"), -100);
  folder("Пересчёт kept", 3600);  // a finished result folder
  write_file(out / partial("old file"), "x");
  set_mtime(out / partial("old file"), 3600);

  log::Capture logs;
  clean_stale_partials({out.path()}, env);
  // Expected names stand in byte order, so the leading full stop (0x2E) comes before П (0xD0).
  EXPECT_EQ(dir_names(out.path()),
            (std::vector<std::string>{partial("599"), partial("future"), partial("just under 600"),
                                      partial("old file"), "Пересчёт kept"}));
  EXPECT_TRUE(
      logs.contains("removed 2 stale unfinished result folder(s) in " + out.path().string()));
  EXPECT_TRUE(sleeps.empty());

  // The same folder again (default and chosen folder alike): nothing more to do.
  logs.clear();
  clean_stale_partials({out.path(), out.path()}, env);
  EXPECT_TRUE(logs.records().empty());
}

// Every folder is judged by the time read as the clean-up started. One held
// up for longer than 600 s in the first output folder (a mount that stopped
// answering) while a run made its folder in the second leaves that folder
// alone: it was written after the clean-up began.
TEST_F(PartialsTest, TimeIsReadOnceAsTheCleanUpStarts) {
  folder("первая/" + partial("old"), 3600);
  folder("вторая/" + partial("run"), -10);  // made 10 s after the start
  int readings = 0;
  env.now = [&] {
    ++readings;  // any later reading comes 700 s after the start
    // With a second reading, the folder in "вторая" would seem 700 - 10 = 690 s old, past the 600
    // s limit, and would be removed.
    return file_time_from(timespec{now_unix + (readings > 1 ? 700 : 0), 0});
  };
  clean_stale_partials({out / "первая", out / "вторая"}, env);
  EXPECT_EQ(dir_names(out / "первая"), std::vector<std::string>{});
  EXPECT_EQ(dir_names(out / "вторая"), std::vector<std::string>{partial("run")});
}

TEST_F(PartialsTest, LinksAreRemovedAsLinksAndTheirTargetsLeftAlone) {
  TempDir outside;
  write_file(outside / "precious.xlsx", "keep me");
  fs::create_directory(outside / "sub");
  write_file(outside / "sub" / "inner.xlsx", "keep me too");

  fs::path stale = folder(partial("with links"), 0);
  fs::create_directories(stale / "nested" / "deeper");
  write_file(stale / "nested" / "deeper" / "x.xlsx", "x");
  // Links sit at the top level and one level down, so removal has to unlink rather than follow at
  // both depths.
  fs::create_directory_symlink(outside.path(), stale / "to-outside");
  fs::create_directory_symlink(outside.path(), stale / "nested" / "to-outside");
  fs::create_symlink(outside / "precious.xlsx", stale / "file-link");
  fs::create_symlink(out / "nowhere", stale / "dangling");
  // Set last, since each entry added above stamped the folder with the machine's real time, which
  // has nothing to do with the fixed clock.
  set_mtime(stale, 3600);

  // A link with a qualifying name at the top is not an unfinished folder.
  fs::create_directory_symlink(outside.path(), out / partial("top link"));

  clean_stale_partials({out.path()}, env);
  EXPECT_EQ(dir_names(out.path()), std::vector<std::string>{partial("top link")});
  EXPECT_EQ(dir_names(outside.path()), (std::vector<std::string>{"precious.xlsx", "sub"}));
  EXPECT_EQ(read_file(outside / "precious.xlsx"), "keep me");
  EXPECT_EQ(read_file(outside / "sub" / "inner.xlsx"), "keep me too");
}

// A folder mounted inside an unfinished folder is not entered.
TEST_F(PartialsTest, MountInsideIsNotEntered) {
  TempDir outside;
  write_file(outside / "precious.xlsx", "keep me");
  fs::path stale = folder(partial("with mount"), 0);
  fs::create_directory(stale / "mounted");
  // Bind mounts need privileges that a test run may lack, hence the skip. Such a mount can share
  // the device number of the folder around it, so comparing device numbers is not enough to notice
  // it.
  if (::mount(outside.path().c_str(), (stale / "mounted").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  set_mtime(stale, 3600);
  log::Capture logs;
  clean_stale_partials({out.path()}, env);
  ::umount2((stale / "mounted").c_str(), MNT_DETACH);

  EXPECT_EQ(read_file(outside / "precious.xlsx"), "keep me");
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_TRUE(logs.contains("cannot remove unfinished folder " + partial("with mount") +
                            ": Invalid cross-device link (os error 18)"));
  // The error is retried like others: nine waits between ten tries.
  EXPECT_EQ(sleeps.size(), 9u);
}

TEST_F(PartialsTest, CleanupAfterARunRemovesOnlyWhatTheRunLeft) {
  folder(partial("earlier"), 0);
  std::set<std::string> before;
  // The names must be taken before the run's folders appear. cleanup_partials spares what is in
  // this set and ignores age, so folders of age 0 are removed too.
  for (const auto& p : list_partials(out.path(), env)) before.insert(p.name);
  folder(partial("this run"), 0);
  folder(partial("this run 2"), 0);
  folder("Пересчёт done", 0);

  log::Capture logs;
  EXPECT_EQ(cleanup_partials(out.path(), before, env), 2u);
  EXPECT_EQ(dir_names(out.path()), (std::vector<std::string>{partial("earlier"), "Пересчёт done"}));
  EXPECT_TRUE(logs.contains("removed 2 unfinished result folder(s)"));

  logs.clear();
  EXPECT_EQ(cleanup_partials(out.path(), before, env), 0u);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(PartialsTest, VanishedFoldersAndMissingOutputFolderAreQuiet) {
  log::Capture logs;
  // A folder already gone is not counted, logged or retried, and a name that breaks the rule is
  // passed over just as quietly.
  EXPECT_EQ(remove_unfinished_folders(out.path(), {partial("gone"), "not partial"}, env), 0u);
  clean_stale_partials({out / "missing"}, env);
  EXPECT_EQ(cleanup_partials(out / "missing", {}, env), 0u);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PartialsTest, NamesThatWouldLeaveTheFolderAreSkipped) {
  // inner/<prefix>/../../victim/<prefix>x.partial resolves to a real folder.
  fs::create_directories(out / "inner" / kPrefix);
  fs::path target = out / "victim" / partial("x");
  fs::create_directories(target);
  std::string escaping = kPrefix + "/../../victim/" + partial("x");
  // The name rule looks at the two ends and lets the slashes between them through, so removal
  // needs a check of its own. These two preconditions show that the 0 below comes from that check,
  // not from an unfit name or a missing folder.
  ASSERT_TRUE(is_partial_name(escaping));
  ASSERT_TRUE(fs::exists(out / "inner" / escaping));
  EXPECT_EQ(remove_unfinished_folders(out / "inner", {escaping}, env), 0u);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(PartialsTest, LockedFolderIsTriedTenTimesThenLoggedOnce) {
  folder(partial("a locked"), 3600);
  folder(partial("b free"), 3600);
  int locked_attempts = 0;
  // A copy taken before the member is replaced; calling env.remove_tree inside the lambda would
  // call the lambda itself again.
  auto real = env.remove_tree;
  env.remove_tree = [&](const fs::path& dir, const std::string& name) {
    if (name == partial("a locked")) {
      ++locked_attempts;
      return EBUSY;
    }
    return real(dir, name);
  };
  log::Capture logs;
  clean_stale_partials({out.path()}, env);
  EXPECT_EQ(locked_attempts, 10);
  // No wait follows the tenth failure, so a locked folder costs at most 9 × 300 ms = 2.7 s of
  // sleeping.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(9, std::chrono::milliseconds(300)));
  EXPECT_EQ(dir_names(out.path()), std::vector<std::string>{partial("a locked")});
  // Ten failures must give one warning, and the failure must not stop "b free" from being removed
  // and counted.
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_EQ(r.target, "talmira_lib::partials");
      EXPECT_EQ(r.text, "cannot remove unfinished folder " + partial("a locked") +
                            ": Device or resource busy (os error 16)");
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("removed 1 stale unfinished result folder(s) in "));
}

TEST_F(PartialsTest, UnreadableEntryIsSkipped) {
  folder(partial("unreadable"), 3600);
  folder(partial("readable"), 3600);
  auto real = env.stat_entry;
  env.stat_entry = [&](int fd, const char* name, struct stat* st) {
    if (std::string(name) == partial("unreadable")) return EACCES;
    return real(fd, name, st);
  };
  auto listed = list_partials(out.path(), env);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, partial("readable"));
  // Both folders are an hour old, but one whose status cannot be read has no known age and is left
  // in place.
  clean_stale_partials({out.path()}, env);
  EXPECT_EQ(dir_names(out.path()), std::vector<std::string>{partial("unreadable")});
}

// One unit is 100 ns: 1 s gives 10'000'000 and 500 ns gives 5 more. Times too large or too small
// for 64 bits stop at the limits instead of wrapping round.
TEST(FileTimeTest, ScaleAndExtremes) {
  EXPECT_EQ(file_time_from(timespec{0, 0}), kFileTimeUnixEpoch);
  EXPECT_EQ(file_time_from(timespec{1, 500}), kFileTimeUnixEpoch + 10'000'005);
  EXPECT_EQ(file_time_from(timespec{std::numeric_limits<time_t>::max(), 0}),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(file_time_from(timespec{std::numeric_limits<time_t>::min(), 0}),
            std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace talmira
