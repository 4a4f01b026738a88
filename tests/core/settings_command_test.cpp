/*
 * Checks saving and loading settings on a real folder: what settings_set accepts, what it answers,
 * and what is then found in settings.json and in the cache of the Storage. A save has to pass the
 * checks on threshold and folder before anything is written, and later loads through the same
 * Storage see it without reading the file again. Where a test needs to know what the file itself
 * holds, it builds a second Storage on the same folder, whose cache is still empty.
 */
#include "core/commands/settings.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace talmira::commands {
namespace {

using testing::dir_names;
using testing::read_file;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_file;

// gtest builds a new fixture for each test, so no grants and no files carry over from one to the
// next.
class SettingsCommandTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path default_out = "/home/user/Documents/Тальмира";
  PathGrants grants;

  // The other members keep their defaults, which are valid, so a refusal can only come from the
  // folder.
  Settings with_folder(std::optional<std::string> folder) {
    Settings s;
    s.output_dir = std::move(folder);
    return s;
  }
};

TEST_F(SettingsCommandTest, DefaultsAreWrittenInTheFileForm) {
  Storage storage(dir.path());
  auto reply = settings_set(storage, grants, default_out, Settings{});
  ASSERT_TRUE(reply.ok());
  // The reply is compact and the file is indented by two spaces without a final newline, but both
  // hold the same members in the same order, with null for an unset folder.
  EXPECT_EQ(reply->dump(),
            R"({"threshold_pct":5.0,"output_dir":null,"use_ai":true,"skip_auth":false})");
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n  \"threshold_pct\": 5.0,\n  \"output_dir\": null,\n  \"use_ai\": true,\n"
            "  \"skip_auth\": false\n}");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(settings_get(storage).dump(), reply->dump());
}

TEST_F(SettingsCommandTest, ThresholdBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double pct;
    bool ok;
  };
  // The range is open at 0 and closed at 100. NaN makes each comparison false, so a check that
  // only refused values <= 0 or > 100 would let it through; the last case guards against that.
  const Case cases[] = {{100.0, true},     {0.5, true},   {5.0, true},
                        {100.0001, false}, {0.0, false},  {-1.0, false},
                        {inf, false},      {-inf, false}, {std::nan(""), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    // Each case gets its own folder, so an empty listing after a refusal shows that this very call
    // wrote nothing.
    TempDir fresh;
    Storage storage(fresh.path());
    Settings s;
    s.threshold_pct = c.pct;
    auto r = settings_set(storage, grants, default_out, s);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*r)["threshold_pct"].get<double>(), c.pct);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::Validation);
      EXPECT_EQ(r.error().code, "INVALID_INPUT");
      EXPECT_EQ(r.error().message, "Порог изменения цены должен быть больше 0 и не больше 100 %.");
      EXPECT_TRUE(dir_names(fresh.path()).empty());
    }
  }
}

TEST_F(SettingsCommandTest, OutputFolderMustBeDefaultCurrentOrGranted) {
  // The current folder is neither the default nor a granted one, so the "current" case can pass by
  // that rule alone.
  write_file(dir / "settings.json", R"({"output_dir": "/srv/current"})");
  grant_path(grants, PathKind::OutputFolder, "/media/picked");
  grant_path(grants, PathKind::OutputFolder, "/media/Out ");
  grant_path(grants, PathKind::Input, "/media/input-only");

  struct Case {
    std::string name;
    std::optional<std::string> sent;
    bool ok;
    std::optional<std::string> stored;
  };
  // An accepted path is stored in tidy form: "/media//picked" becomes "/media/picked" and a
  // trailing slash goes. Blank and absent both store null, while the default folder sent by name
  // is stored as a path. "/media/picked/../picked" is refused although it leads to a granted
  // folder.
  const Case cases[] = {
      {"blank", "   ", true, std::nullopt},
      {"absent", std::nullopt, true, std::nullopt},
      {"default, trailing slash", "/home/user/Documents/Тальмира/", true,
       "/home/user/Documents/Тальмира"},
      {"default, untidy", "/home//user/./Documents/Тальмира", true,
       "/home/user/Documents/Тальмира"},
      // A blank at either end belongs to the name: nothing is trimmed.
      {"granted, its name ending in a blank", "/media/Out ", true, "/media/Out "},
      {"granted, a blank in front", " /media/Out ", false, {}},
      {"a granted folder with a blank added", "/media/picked ", false, {}},
      {"the default with a blank added", "/home/user/Documents/Тальмира ", false, {}},
      {"current", "/srv/current/", true, "/srv/current"},
      {"granted", "/media//picked", true, "/media/picked"},
      {"default in other letter case", "/home/user/documents/тальмира", false, {}},
      {"granted for input only", "/media/input-only", false, {}},
      {"never granted", "/etc", false, {}},
      {"relative", "Documents/out", false, {}},
      {"dot-dot", "/media/picked/../picked", false, {}},
      {"backslashes", "\\media\\picked", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Storage for each case, because the old one would still have the folder of the previous
    // save in its cache after the file is put back.
    Storage storage(dir.path());
    std::string before = read_file(dir / "settings.json");
    auto r = settings_set(storage, grants, default_out, with_folder(c.sent));
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      auto stored = load_settings(storage).output_dir;
      EXPECT_EQ(stored, c.stored);
      EXPECT_EQ((*r)["output_dir"], c.stored ? nlohmann::ordered_json(*c.stored) : nullptr);
      write_file(dir / "settings.json", before);  // back to the same current folder
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
      EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED");
      EXPECT_EQ(read_file(dir / "settings.json"), before);
    }
  }
}

TEST_F(SettingsCommandTest, FailedWriteKeepsOldSettingsEverywhere) {
  ScriptedFileOps script;
  // Far more failures than there are attempts, so each rename fails and the save gives up after
  // the fifth.
  script.failures = 100;
  Storage storage(dir.path(), script.ops());
  write_file(dir / "settings.json", R"({"threshold_pct": 8})");
  Settings s;
  s.threshold_pct = 9;
  auto r = settings_set(storage, grants, default_out, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "IO_ERROR");
  EXPECT_EQ(r.error().message,
            "Не удалось сохранить данные программы: Device or resource busy (os error 16)");
  EXPECT_EQ(script.attempts, 5);
  // If the cache were updated before the write had succeeded, this would give 9.
  EXPECT_EQ(load_settings(storage).threshold_pct, 8.0);
  EXPECT_EQ(read_file(dir / "settings.json"), R"({"threshold_pct": 8})");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsCommandTest, SavedSettingsReplaceTheCacheAndDropUnknownMembers) {
  write_file(dir / "settings.json", R"({"threshold_pct": 8, "theme": "dark"})");
  Storage storage(dir.path());
  // This load fills the cache with 8, so the checks after the save show that the cached value was
  // replaced and not merely read for the first time.
  EXPECT_EQ(load_settings(storage).threshold_pct, 8.0);
  Settings s;
  s.threshold_pct = 7.25;
  s.use_ai = false;
  s.skip_auth = true;
  ASSERT_TRUE(settings_set(storage, grants, default_out, s).ok());
  EXPECT_EQ(load_settings(storage), s);
  EXPECT_EQ(settings_get(storage).dump(),
            R"({"threshold_pct":7.25,"output_dir":null,"use_ai":false,"skip_auth":true})");
  EXPECT_EQ(read_file(dir / "settings.json").find("theme"), std::string::npos);

  Storage restarted(dir.path());
  EXPECT_EQ(load_settings(restarted), s);
}

TEST_F(SettingsCommandTest, ConcurrentSavesAndLoadsAgreeAtTheEnd) {
  Storage storage(dir.path());
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        Settings s;
        // Thread 1 saves 10 to 12 and thread 4 saves 40 to 42, which gives the bounds checked
        // below.
        s.threshold_pct = t * 10 + i;
        EXPECT_TRUE(settings_set(storage, grants, default_out, s).ok());
        // Another thread may save between the two calls, so a thread can't expect its own value
        // back. The default of 5.0 lies outside the bounds and would betray a load that found no
        // usable settings.
        double seen = load_settings(storage).threshold_pct;
        EXPECT_TRUE(seen >= 10 && seen <= 42) << seen;
      }
    });
  }
  for (auto& th : threads) th.join();
  Storage restarted(dir.path());
  // Which save comes last is not fixed, but the file and the cache must hold the same one. They
  // could differ if writing the file and replacing the cache were not done as one step.
  EXPECT_EQ(load_settings(restarted), load_settings(storage));
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace talmira::commands
