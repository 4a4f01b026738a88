/*
 * Checks how a path text is turned into a key, and how those keys decide which paths may be used.
 * A key is an absolute path with repeated slashes, "." parts and trailing slashes dropped, and a
 * text that cannot have one is refused. grant_path records a path under a PathKind, and
 * is_path_allowed and require_allowed_path later accept other writings of it for that kind alone.
 * A last test covers the characters allowed in an id.
 */
#include "core/paths.h"

#include <thread>

#include <gtest/gtest.h>

namespace talmira {
namespace {

// An empty key means the text is refused.
struct KeyCase {
  std::string text;
  std::optional<std::string> key;
};

TEST(PathKeyTest, WorkedKeys) {
  // The length is given because a plain literal would end at the NUL: "/data/a" is 7 bytes, the
  // NUL and "b" make 9.
  const std::string nul("/data/a\0b", 9);
  // A ".." part is refused, not resolved: where a folder is a link, "x/../y" need not be "y", and
  // only the file system could tell. Names that merely contain dots, such as "..." or "x..", are
  // ordinary.
  const KeyCase cases[] = {
      {"/home/u/Work/Отчёты/Цены.XLSX", "/home/u/Work/Отчёты/Цены.XLSX"},
      {"/home/u//Work/./Отчёты/Цены.XLSX", "/home/u/Work/Отчёты/Цены.XLSX"},
      // White space is part of a Linux file name: kept, never trimmed.
      {"/tmp/x ", "/tmp/x "},
      {"/tmp/x\t", "/tmp/x\t"},
      {"/tmp/ x/ ", "/tmp/ x/ "},
      {"/ /", "/ "},
      {"/home/u/Work/Цены.xlsx\u2029\u00A0", "/home/u/Work/Цены.xlsx\u2029\u00A0"},
      {"  /home/u/Work/Цены.xlsx", std::nullopt},  // not absolute
      {"\u00A0\u3000/home/u/Work/Цены.xlsx", std::nullopt},
      {"/mnt/Share/", "/mnt/Share"},
      {"/mnt/Share//", "/mnt/Share"},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/data/a\\b.xlsx", "/data/a\\b.xlsx"},  // "\" is an ordinary character
      {"/data/.../..x/x..", "/data/.../..x/x.."},
      {"/home/u/Data/../File.xlsx", std::nullopt},
      {"/home/u/Data/..", std::nullopt},
      {"/..", std::nullopt},
      {"Data/File.xlsx", std::nullopt},
      {"./Data/File.xlsx", std::nullopt},
      {"~/Data", std::nullopt},
      {"\\data\\file.xlsx", std::nullopt},
      {"C:\\Data\\File.xlsx", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"", std::nullopt},
      {" \t\u00A0 ", std::nullopt},
      {nul, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_key(c.text), c.key) << "[" << c.text << "]";
    // Both functions must agree on the whole table, refusals included.
    EXPECT_EQ(normalize_path(c.text), c.key) << "[" << c.text << "]";
    // The key of a key is the same key.
    if (c.key) {
      EXPECT_EQ(path_key(*c.key), c.key) << "[" << c.text << "]";
    }
  }
}

TEST(PathKeyTest, AKeyNamesExactlyOneFile) {
  // Two different files on Linux never share a key.
  EXPECT_FALSE(same_path("/tmp/x ", "/tmp/x"));
  EXPECT_FALSE(same_path("/tmp/x\n", "/tmp/x"));
  EXPECT_FALSE(same_path("/ ", "/"));
  PathGrants grants;
  grant_path(grants, PathKind::Input, "/tmp/x ");
  EXPECT_TRUE(is_path_allowed(grants, PathKind::Input, "/tmp/x "));
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "/tmp/x"));
}

TEST(PathKeyTest, KeysAreCaseSensitive) {
  EXPECT_FALSE(same_path("/data/Отчёты/Итог.xlsx", "/data/ОТЧЁТЫ/ИТОГ.XLSX"));
  EXPECT_FALSE(same_path("/mnt/Share", "/mnt/share"));
  EXPECT_TRUE(same_path("/mnt/Share/", "/mnt//Share"));
  // Equal texts still do not match when neither has a key. Comparing the two empty optionals
  // directly would call them equal.
  EXPECT_FALSE(same_path("relative", "relative"));
  EXPECT_FALSE(same_path("", ""));
}

TEST(PathGrantsTest, PickedFileIsAcceptedInOtherWritings) {
  PathGrants grants;
  grant_path(grants, PathKind::Input, "/home/u/Work/Prices.xlsx");
  // All four writings reduce to the key of the granted path.
  for (const char* sent : {"/home/u/Work/Prices.xlsx", "/home/u/Work//Prices.xlsx",
                           "/home/u/./Work/Prices.xlsx", "//home/u/Work/Prices.xlsx"}) {
    EXPECT_TRUE(is_path_allowed(grants, PathKind::Input, sent)) << sent;
    EXPECT_TRUE(require_allowed_path(grants, PathKind::Input, sent).ok()) << sent;
  }
  // In order: other case, a ".." part, no leading slash, the parent folder, a leading space, a
  // trailing space. Granting a file does not open the folder it lies in.
  for (const char* sent : {"/home/u/work/prices.xlsx", "/home/u/Work/Sub/../Prices.xlsx",
                           "home/u/Work/Prices.xlsx", "/home/u/Work", " /home/u/Work/Prices.xlsx",
                           "/home/u/Work/Prices.xlsx "}) {
    EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, sent)) << sent;
  }
}

TEST(PathGrantsTest, KindsAreIndependent) {
  PathGrants grants;
  grant_path(grants, PathKind::Input, "/data/in.xlsx");
  grant_path(grants, PathKind::SaveCopy, "/data/copy.xlsx");
  EXPECT_FALSE(is_path_allowed(grants, PathKind::SaveCopy, "/data/in.xlsx"));
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "/data/copy.xlsx"));
  EXPECT_TRUE(is_path_allowed(grants, PathKind::SaveCopy, "/data/copy.xlsx"));

  // The path is granted as Input, so this refusal comes from the kind alone.
  auto refused = require_allowed_path(grants, PathKind::Generated, "/data/in.xlsx");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().serialize().dump(),
      R"({"code":"PATH_NOT_ALLOWED","kind":"not_allowed","message":"Нет доступа к этому )"
      R"(файлу или папке. Выберите его через окно выбора или перетащите в окно программы."})");
}

TEST(PathGrantsTest, RefusedTextsRecordNothing) {
  PathGrants grants;
  // grant_path reports nothing when it refuses a text. The checks below show that no entry was
  // made, neither under the text as written nor under the path it would resolve to.
  grant_path(grants, PathKind::Input, "/data/Sub/../Prices.xlsx");
  grant_path(grants, PathKind::Input, "relative.xlsx");
  grant_path(grants, PathKind::Input, "");
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "/data/Prices.xlsx"));
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "/data/Sub/../Prices.xlsx"));
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "relative.xlsx"));
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, ""));
}

TEST(PathGrantsTest, GrantsFromManyThreads) {
  PathGrants grants;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes under its
    // own "/d/<t>/", so no thread can make another's check pass.
    threads.emplace_back([&grants, t] {
      for (int i = 0; i < 200; ++i) {
        auto path = "/d/" + std::to_string(t) + "/" + std::to_string(i);
        grant_path(grants, static_cast<PathKind>(i % kPathKindCount), path);
        EXPECT_TRUE(is_path_allowed(grants, static_cast<PathKind>(i % kPathKindCount), path));
      }
    });
  }
  // The threads use grants by reference, so they must end before the last check and before grants
  // is destroyed.
  for (auto& th : threads) th.join();
  // Holds only while 195 % kPathKindCount is the value of PathKind::Input; after a change to the
  // number of kinds, check this path again.
  EXPECT_TRUE(is_path_allowed(grants, PathKind::Input, "/d/3/195"));
}

TEST(ValidIdTest, AsciiLettersDigitsDashUnderscore) {
  EXPECT_TRUE(is_valid_id("a-B_9"));
  // An empty id passes, so this check alone does not prove that an id was given.
  EXPECT_TRUE(is_valid_id(""));
  // Letters outside ASCII are refused along with separators, spaces and line ends.
  for (const char* bad : {"a b", "a.b", "ид", "a/b", "a\\b", "é", "a\n"}) {
    EXPECT_FALSE(is_valid_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace talmira
