// open_path, reveal_path and open_external over real files in a temp
// folder and a recording opener: the local-path and allowed-root tables,
// the extension rule, the failure texts and the link origin rule.
#include "core/commands/open.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/run_history.h"
#include "support/temp_dir.h"

namespace talmira::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

class RecordingOpener final : public platform::Opener {
 public:
  std::vector<std::string> opened, urls, revealed;
  bool fail = false;

  Result<void, std::string> open_path(const std::string& p) override { return record(opened, p); }
  Result<void, std::string> open_url(const std::string& u) override { return record(urls, u); }
  void reveal(const std::string& p, Outcome done) override { done(record(revealed, p)); }

 private:
  Result<void, std::string> record(std::vector<std::string>& into, const std::string& v) {
    if (fail) return std::string("no handler for that");
    into.push_back(v);
    return {};
  }
};

constexpr const char* kGeneral = "Этот путь нельзя открыть из программы.";
constexpr const char* kNetwork = "Сетевые папки не открываются из программы — откройте её в файловом менеджере.";
constexpr const char* kMissing = "Файл или папка не найдены. Возможно, они были перемещены или удалены.";

void expect_error(const Result<json>& r, ErrorKind kind, const char* code, const char* message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
  EXPECT_FALSE(r.error().status.has_value());
  EXPECT_FALSE(r.error().details.has_value());
}

class OpenCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  fs::path default_out = dir / "Тальмира";
  Storage storage{data};
  PathGrants grants;
  RecordingOpener opener;

  // Settings written behind the store's back are read on its next load.
  void forget_settings() {
    storage.forget_settings();
  }

  OpenContext ctx() {
    return OpenContext{&opener, grants, storage, default_out, data,
                       [](const std::string& p) { return p.rfind("/mnt/share", 0) == 0; }};
  }
  // A real file, granted as Input.
  std::string granted_file(const std::string& name, const std::string& bytes = "x") {
    fs::path p = dir / name;
    write_file(p, bytes);
    grant_path(grants, PathKind::Input, p.string());
    return p.string();
  }
};

TEST(CheckLocalPath, Table) {
  auto network = [](const std::string& p) { return p == "/mnt/share" || p.rfind("/mnt/share/", 0) == 0; };
  struct Case {
    std::string text;
    const char* normal;   // nullptr: refused
    const char* message;  // of the refusal
  } cases[] = {
      {"/tmp//Отчёты/./Цены.xlsx", "/tmp/Отчёты/Цены.xlsx", nullptr},
      {"  /tmp/Цены.xlsx", nullptr, kGeneral},  // blanks belong to the name: a relative path
      {"/", "/", nullptr},
      {"/device/x", "/device/x", nullptr},
      {"/process", "/process", nullptr},
      {"file.xlsx", nullptr, kGeneral},
      {"./file.xlsx", nullptr, kGeneral},
      {"~/file.xlsx", nullptr, kGeneral},
      {"C:\\file.xlsx", nullptr, kGeneral},
      {"", nullptr, kGeneral},
      {" \t ", nullptr, kGeneral},
      {"/tmp/../etc/passwd", nullptr, kGeneral},
      {"/tmp/..", nullptr, kGeneral},
      {std::string("/tmp/a\0b.xlsx", 13), nullptr, kGeneral},
      {"/proc", nullptr, kGeneral},
      {"/proc/self/status", nullptr, kGeneral},
      {"//proc/1/environ", nullptr, kGeneral},
      {"/sys/kernel", nullptr, kGeneral},
      {"/dev/sda", nullptr, kGeneral},
      {"/dev", nullptr, kGeneral},
      {"/mnt/share/Цены.xlsx", nullptr, kNetwork},
      {"/mnt/share", nullptr, kNetwork},
      {"/mnt/shared/Цены.xlsx", "/mnt/shared/Цены.xlsx", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_local_path(c.text, network);
    if (c.normal) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.normal);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
      EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The real file-system probe: a temp folder is local, also below a name
  // that does not exist yet.
  TempDir local;
  EXPECT_TRUE(check_local_path(local.path().string()).ok());
  EXPECT_TRUE(check_local_path((local / "нет/и/не/было.xlsx").string()).ok());
}

TEST(PathUnder, Table) {
  EXPECT_TRUE(path_under("/data/app", "/data/app"));
  EXPECT_TRUE(path_under("/data/app/a/b/c.json", "/data/app"));
  EXPECT_TRUE(path_under("/data//app/./x", "/data/app/"));
  EXPECT_FALSE(path_under(" /data/app/x", "/data/app"));
  EXPECT_FALSE(path_under("/data/app2/x", "/data/app"));
  EXPECT_FALSE(path_under("/data", "/data/app"));
  EXPECT_FALSE(path_under("/data/app/../x", "/data/app"));
  EXPECT_FALSE(path_under("data/app/x", "data/app"));
  EXPECT_FALSE(path_under("/Data/App/x", "/data/app"));  // keys are case-sensitive here
  EXPECT_TRUE(path_under("/anything", "/"));
}

TEST_F(OpenCommandsTest, AllowedRootsAreExactKeys) {
  fs::create_directories(data);
  fs::path chosen = dir / "Выгрузки";
  fs::path run = dir / "Выгрузки" / "Пересчёт 1";
  auto allowed = [&](const fs::path& p) { return check_allowed_root(ctx(), *normalize_path(p.string())).ok(); };

  // Granted under any kind.
  const PathKind kinds[] = {PathKind::Input, PathKind::Attachment, PathKind::OutputFolder, PathKind::SaveCopy,
                            PathKind::Generated};
  for (PathKind k : kinds) {
    fs::path p = dir / ("kind" + std::to_string(static_cast<int>(k)));
    EXPECT_FALSE(allowed(p));
    grant_path(grants, k, p.string());
    EXPECT_TRUE(allowed(p));
  }

  // The default output folder itself, not what is inside it.
  EXPECT_TRUE(allowed(default_out));
  EXPECT_FALSE(allowed(default_out / "Отчёт.xlsx"));
  EXPECT_FALSE(allowed(dir.path()));

  // The chosen output folder, read from the settings.
  EXPECT_FALSE(allowed(chosen));
  write_file(data / "settings.json", R"({"threshold_pct": 5.0, "output_dir": ")" + chosen.string() + "\"}");
  forget_settings();
  EXPECT_TRUE(allowed(chosen));
  EXPECT_FALSE(allowed(chosen / "Цены.xlsx"));

  // History entries, read afresh on every check: the output folder, the
  // report and each output file; another file of that folder is not.
  EXPECT_FALSE(allowed(run / "Отчёт.xlsx"));
  HistoryEntry e;
  e.id = "r1";
  e.created_at = "2026-01-01T00:00:00Z";
  e.output_dir = run.string();
  e.report_path = (run / "Отчёт.xlsx").string();
  e.files.push_back({"/in/Цены.xlsx", (run / "Цены.xlsx").string()});
  ASSERT_TRUE(append_history_entry(storage, e).ok());
  EXPECT_TRUE(allowed(run));
  EXPECT_TRUE(allowed(run / "Отчёт.xlsx"));
  EXPECT_TRUE(allowed(run / "Цены.xlsx"));
  EXPECT_FALSE(allowed(run / "Другое.xlsx"));
  EXPECT_FALSE(allowed("/in/Цены.xlsx"));  // a source is not an output
  ASSERT_TRUE(wait_for_history_writer(storage, std::chrono::seconds(60)));  // no run left waiting
  fs::remove(data / "history.json");
  EXPECT_FALSE(allowed(run / "Отчёт.xlsx"));

  // The data folder and anything inside it, at any depth; not its parent
  // nor a neighbour whose name begins the same.
  EXPECT_TRUE(allowed(data));
  EXPECT_TRUE(allowed(data / "logs" / "a" / "b.txt"));
  EXPECT_FALSE(allowed(dir / "data2"));
  EXPECT_FALSE(allowed(dir.path()));

  auto r = check_allowed_root(ctx(), (dir / "data2").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED");
  EXPECT_EQ(r.error().message, kGeneral);
}

TEST_F(OpenCommandsTest, OpenPathTakesFoldersAndSpreadsheetsOnly) {
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {
      {"a.xlsx", true}, {"b.XLSX", true}, {"c.xlsm", true}, {"d.xls", true}, {"e.csv", true}, {"f.TsV", true},
      {"g.txt", false}, {"без расширения", false}, {".xlsx", false}, {"h.exe", false}, {"i.xlsx.exe", false},
      {"j.html", false}, {"k\xff.csv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener.opened.clear();
    std::string p = granted_file(c.name);
    auto r = open_path(ctx(), p);
    if (c.opens) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(r->is_null());
      EXPECT_EQ(opener.opened, std::vector<std::string>{p});
    } else {
      expect_error(r, ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
      EXPECT_TRUE(opener.opened.empty());
    }
  }

  // A folder opens; a granted name through a link to a spreadsheet opens
  // (the metadata follows links); a pipe named like a table does not.
  opener.opened.clear();
  fs::path folder = dir / "Папка";
  fs::create_directories(folder);
  grant_path(grants, PathKind::OutputFolder, folder.string());
  EXPECT_TRUE(open_path(ctx(), folder.string() + "/").ok());
  fs::create_symlink(dir / "a.xlsx", dir / "ссылка.xlsx");
  grant_path(grants, PathKind::Input, (dir / "ссылка.xlsx").string());
  EXPECT_TRUE(open_path(ctx(), (dir / "ссылка.xlsx").string()).ok());
  EXPECT_EQ(opener.opened, (std::vector<std::string>{folder.string(), (dir / "ссылка.xlsx").string()}));
  ASSERT_EQ(mkfifo((dir / "труба.csv").c_str(), 0600), 0);
  grant_path(grants, PathKind::Input, (dir / "труба.csv").string());
  expect_error(open_path(ctx(), (dir / "труба.csv").string()), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);

  // The default output folder opens by any writing of its path.
  fs::create_directories(default_out);
  EXPECT_TRUE(open_path(ctx(), default_out.string() + "//").ok());
}

TEST_F(OpenCommandsTest, OpenPathRefusals) {
  // Not granted, though a spreadsheet.
  write_file(dir / "чужой.xlsx", "x");
  expect_error(open_path(ctx(), (dir / "чужой.xlsx").string()), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
  // Granted, then deleted: missing, not refused.
  std::string gone = granted_file("удалён.xlsx");
  fs::remove(gone);
  expect_error(open_path(ctx(), gone), ErrorKind::Validation, "INVALID_INPUT", kMissing);
  expect_error(reveal_path(ctx(), gone), ErrorKind::Validation, "INVALID_INPUT", kMissing);
  // Refused before anything is read.
  expect_error(open_path(ctx(), "/mnt/share/Цены.xlsx"), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kNetwork);
  expect_error(reveal_path(ctx(), "/proc/self/status"), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
  expect_error(open_path(ctx(), "Цены.xlsx"), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(opener.revealed.empty());
}

TEST_F(OpenCommandsTest, RevealTakesAnyAllowedItem) {
  std::string exe = granted_file("программа.exe");
  std::string txt = granted_file("заметки.txt");
  fs::create_directories(data / "logs" / "old");
  write_file(data / "logs" / "old" / "talmira.log", "x");
  for (const std::string& p : {exe, txt, (data / "logs" / "old" / "talmira.log").string(), data.string()})
    EXPECT_TRUE(reveal_path(ctx(), p).ok()) << p;
  EXPECT_EQ(opener.revealed.size(), 4u);
  expect_error(reveal_path(ctx(), dir.path().string()), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
  expect_error(open_path(ctx(), exe), ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", kGeneral);
}

TEST_F(OpenCommandsTest, OpenerFailuresAreLoggedNotShown) {
  log::Capture cap;
  opener.fail = true;
  std::string p = granted_file("a.xlsx");
  expect_error(open_path(ctx(), p), ErrorKind::Internal, "INTERNAL",
               "Не удалось открыть файл. Проверьте, что установлена программа для работы с таблицами (например, LibreOffice Calc).");
  expect_error(reveal_path(ctx(), p), ErrorKind::Internal, "INTERNAL", "Не удалось открыть папку в файловом менеджере.");
  expect_error(open_external(&opener, "https://svc.example", "https://svc.example/a"), ErrorKind::Internal, "INTERNAL",
               "Не удалось открыть ссылку в браузере.");
  EXPECT_TRUE(cap.contains("open_path failed: no handler for that"));
  EXPECT_TRUE(cap.contains("reveal_path failed: no handler for that"));
  EXPECT_TRUE(cap.contains("open_external failed: no handler for that"));
  bool targeted = false;
  for (const auto& r : cap.records())
    if (r.text.find("open_path failed") != std::string::npos) targeted = r.target == "talmira_lib::commands";
  EXPECT_TRUE(targeted);
}

TEST(OpenExternal, OnlyTheServicesOwnOrigin) {
  struct Case {
    const char* base;
    const char* url;
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://svc.example:8443", "https://svc.example:8443/account?tab=2#top", "https://svc.example:8443/account?tab=2#top"},
      {"https://svc.example:8443", "  https://svc.example:8443/help  ", "https://svc.example:8443/help"},
      {"https://svc.example:8443", "https://SVC.example:8443/", "https://svc.example:8443/"},
      {"https://svc.example", "https://svc.example:443/a", "https://svc.example/a"},
      {"https://svc.example:443", "https://svc.example/a", "https://svc.example/a"},
      {"https://svc.example/api/", "https://svc.example/other", "https://svc.example/other"},
      {"https://svc.example:8443", "http://svc.example:8443/", nullptr},
      {"https://svc.example:8443", "https://svc.example:8444/", nullptr},
      {"https://svc.example:8443", "https://svc.example/", nullptr},
      {"https://svc.example:8443", "https://user@svc.example:8443/", nullptr},
      {"https://svc.example:8443", "https://:secret@svc.example:8443/", nullptr},
      {"https://svc.example:8443", "https://svc.example:8443@evil.example/", nullptr},
      {"https://svc.example:8443", "https://other.example:8443/", nullptr},
      {"https://svc.example:8443", "https://svc.example.evil:8443/", nullptr},
      {"https://svc.example:8443", "javascript:alert(1)", nullptr},
      {"https://svc.example:8443", "file:///etc/passwd", nullptr},
      {"https://svc.example:8443", "ftp://svc.example:8443/", nullptr},
      {"https://svc.example:8443", "//svc.example:8443/x", nullptr},
      {"https://svc.example:8443", "/account", nullptr},
      {"https://svc.example:8443", "не ссылка", nullptr},
      {"https://svc.example:8443", "", nullptr},
      {"https://svc.example:8443", "https://svc.example:8443/a b", nullptr},
      // Where this parser and a browser's differ, it refuses or keeps the host.
      {"https://svc.example:8443", "HTTPS://svc.example:8443/x", "https://svc.example:8443/x"},
      {"https://svc.example:8443", "https://svc.example:8443\\@evil.example/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.url);
    RecordingOpener opener;
    auto r = open_external(&opener, std::string(c.base), c.url);
    if (c.opened) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(r->is_null());
      EXPECT_EQ(opener.urls, std::vector<std::string>{c.opened});
    } else {
      expect_error(r, ErrorKind::NotAllowed, "URL_NOT_ALLOWED", "Эту ссылку нельзя открыть из программы.");
      EXPECT_TRUE(opener.urls.empty());
    }
  }
  // No accepted service address: every link is refused.
  RecordingOpener opener;
  expect_error(open_external(&opener, std::nullopt, "https://svc.example/"), ErrorKind::NotAllowed, "URL_NOT_ALLOWED",
               "Эту ссылку нельзя открыть из программы.");
  EXPECT_TRUE(opener.urls.empty());
}

}  // namespace
}  // namespace talmira::commands
