// Opening and revealing against the desktop's own plumbing inside the
// test's session bus and temporary HOME: .desktop entries set as the
// default applications (spreadsheets, folders, https links) that record
// what they were asked to open, and a file manager on the bus that owns
// org.freedesktop.FileManager1 and records ShowItems. GIO itself is real.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "core/commands/open.h"
#include "platform/opener.h"
#include "runtime/clock.h"
#include "support/no_threads.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file manager of the tests on its own connection and thread.
class FileManagerService {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // `answer_after`: how long the file manager takes to answer ShowItems
  // (one being started by the call takes seconds).
  explicit FileManagerService(std::chrono::milliseconds answer_after = 0ms) : answer_after_(answer_after) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return state_ != State::Starting; });
  }
  ~FileManagerService() {
    if (ctx_ != nullptr) {
      g_main_context_invoke(ctx_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }

  bool owns_name() {
    std::lock_guard lock(mu_);
    return state_ == State::Owned;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  enum class State { Starting, Owned, Failed };

  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/></method>"
      "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/></method>"
      "<method name='ShowItemProperties'><arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/></method>"
      "</interface></node>";

  void set_state(State s) {
    std::lock_guard lock(mu_);
    state_ = s;
    cv_.notify_all();
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* conn =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &err)
                : nullptr;
    g_free(address);
    if (conn == nullptr) {
      ADD_FAILURE() << "no session bus: " << (err ? err->message : "?");
      g_clear_error(&err);
      set_state(State::Failed);
      g_main_loop_unref(loop);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) {
          auto* s = static_cast<FileManagerService*>(self);
          if (g_strcmp0(method, "ShowItems") == 0) {
            Call c;
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(it, "&s", &uri)) c.uris.emplace_back(uri);
            g_variant_iter_free(it);
            c.startup_id = startup ? startup : "";
            std::lock_guard lock(s->mu_);
            s->calls_.push_back(std::move(c));
            s->cv_.notify_all();
          }
          if (s->answer_after_ > 0ms) {
            GSource* later = g_timeout_source_new(static_cast<guint>(s->answer_after_.count()));
            g_source_set_callback(
                later,
                +[](gpointer inv) -> gboolean {
                  g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(inv), nullptr);
                  return G_SOURCE_REMOVE;
                },
                inv, nullptr);
            g_source_attach(later, g_main_context_get_thread_default());
            g_source_unref(later);
            return;
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FileManagerService*>(self)->set_state(State::Owned); },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FileManagerService*>(self)->set_state(State::Failed); },
        this, nullptr);
    {
      std::lock_guard lock(mu_);
      ctx_ = ctx;
      loop_ = loop;
    }
    g_main_loop_run(loop);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  const std::chrono::milliseconds answer_after_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::vector<Call> calls_;
  GMainContext* ctx_ = nullptr;  // set before the loop runs
  GMainLoop* loop_ = nullptr;
};

std::string uri_of(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  gchar* uri = g_file_get_uri(f);
  std::string out = uri;
  g_free(uri);
  g_object_unref(f);
  return out;
}

// The desktop of the test: its own HOME, applications and defaults; the
// system's MIME database only (no system applications).
struct Desktop {
  TempDir home;
  fs::path log = home / "opened.log";

  Desktop() {
    fs::path share = home / "share";
    fs::create_directories(share);
    fs::create_symlink("/usr/share/mime", share / "mime");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_DATA_DIRS", share.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (home / "etc").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");

    fs::path script = home / "record.sh";
    write_file(script, "#!/bin/sh\nkind=\"$1\"; shift\nfor a in \"$@\"; do printf '%s %s\\n' \"$kind\" \"$a\"; done >> '" +
                           log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::path apps = home / "data" / "applications";
    fs::create_directories(apps);
    auto entry = [&](const std::string& id, const std::string& kind, const std::string& arg, const std::string& types) {
      write_file(apps / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + script.string() +
                                               " " + kind + " " + arg + "\nMimeType=" + types + "\nNoDisplay=true\n");
    };
    entry("talmira-test-sheet", "sheet", "%f",
          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;text/csv;application/vnd.ms-excel;");
    entry("talmira-test-files", "folder", "%f", "inode/directory;");
    entry("talmira-test-browser", "browser", "%u", "x-scheme-handler/https;");
    fs::create_directories(home / "config");
    write_file(home / "config" / "mimeapps.list",
               "[Default Applications]\n"
               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet=talmira-test-sheet.desktop\n"
               "text/csv=talmira-test-sheet.desktop\n"
               "application/vnd.ms-excel=talmira-test-sheet.desktop\n"
               "inode/directory=talmira-test-files.desktop\n"
               "x-scheme-handler/https=talmira-test-browser.desktop\n");
  }

  // Waits until the log holds the line.
  bool opened(const std::string& line) {
    auto deadline = runtime::deadline_after(20s);
    while (runtime::Clock::now() < deadline) {
      std::string text = read_file(log);
      if (text.find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST(OpenerDesktop, OpensRevealsAndFallsBack) {
  Desktop desktop;  // before the first use of GIO in this process
  fs::path work = desktop.home / "Выгрузки";
  fs::path data = desktop.home / "data" / "ru.talmira.desktop";
  fs::path default_out = desktop.home / "Documents" / "Тальмира";
  fs::create_directories(work);
  fs::create_directories(data);
  fs::create_directories(default_out);
  write_file(work / "Цены итог.XLSX", "x");
  write_file(work / "Отчёт.csv", "a;b\n");
  write_file(work / "таблица.tsv", "a\tb\n");
  write_file(work / "заметки.txt", "x");

  Storage storage(data);
  PathGrants grants;
  for (const char* name : {"Цены итог.XLSX", "Отчёт.csv", "таблица.tsv", "заметки.txt"})
    grant_path(grants, PathKind::Generated, (work / name).string());
  auto opener = platform::make_desktop_opener();
  commands::OpenContext ctx{opener.get(), grants, storage, default_out, data, nullptr};

  // A spreadsheet and a folder open with their default applications.
  auto r = commands::open_path(ctx, (work / "Цены итог.XLSX").string());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(desktop.opened("sheet " + (work / "Цены итог.XLSX").string()));
  ASSERT_TRUE(commands::open_path(ctx, (work / "Отчёт.csv").string()).ok());
  EXPECT_TRUE(desktop.opened("sheet " + (work / "Отчёт.csv").string()));
  ASSERT_TRUE(commands::open_path(ctx, default_out.string() + "/").ok());
  EXPECT_TRUE(desktop.opened("folder " + default_out.string()));

  // A table type nobody handles: the failure is logged, the page gets the
  // general text.
  {
    log::Capture cap;
    auto none = commands::open_path(ctx, (work / "таблица.tsv").string());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, "INTERNAL");
    EXPECT_EQ(none.error().message,
              "Не удалось открыть файл. Проверьте, что установлена программа для работы с таблицами (например, LibreOffice Calc).");
    EXPECT_TRUE(cap.contains("open_path failed: "));
  }

  // A link of the service opens in the browser.
  ASSERT_TRUE(commands::open_external(opener.get(), std::string("https://svc.example:8443"),
                                      "https://svc.example:8443/account?tab=1")
                  .ok());
  EXPECT_TRUE(desktop.opened("browser https://svc.example:8443/account?tab=1"));

  // With no thread to be had for the wait on the file manager, revealing
  // fails at once with the general text; a later reveal starts the wait.
  {
    log::Capture cap;
    std::optional<Result<nlohmann::json>> refused;
    std::string thrown;
    ASSERT_TRUE(testing::run_without_new_threads([&] {
      try {
        refused = commands::reveal_path(ctx, (work / "заметки.txt").string());
      } catch (const std::exception& e) {
        thrown = e.what();
      }
    }));
    ASSERT_EQ(thrown, "");
    ASSERT_TRUE(refused);
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().code, "INTERNAL");
    EXPECT_EQ(refused->error().message, "Не удалось открыть папку в файловом менеджере.");
    EXPECT_TRUE(cap.contains("reveal_path failed: "));
  }

  // With no file manager on the bus, revealing opens the containing folder.
  ASSERT_TRUE(commands::reveal_path(ctx, (work / "заметки.txt").string()).ok());
  EXPECT_TRUE(desktop.opened("folder " + work.string()));

  // With one, the item is shown selected through ShowItems, and nothing is
  // opened besides.
  {
    FileManagerService fm;
    ASSERT_TRUE(fm.owns_name());
    std::string before = read_file(desktop.log);
    ASSERT_TRUE(commands::reveal_path(ctx, (work / "заметки.txt").string()).ok());
    EXPECT_FALSE(commands::reveal_path(ctx, data.string() + "/../ru.talmira.desktop").ok());
    ASSERT_TRUE(commands::reveal_path(ctx, data.string()).ok());
    auto calls = fm.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri_of(work / "заметки.txt")});
    EXPECT_EQ(calls[1].uris, std::vector<std::string>{uri_of(data)});
    EXPECT_EQ(calls[0].startup_id, "");
    std::this_thread::sleep_for(200ms);  // a stray launch would have written by now
    EXPECT_EQ(read_file(desktop.log), before);
  }

  // A file manager that takes its time (as one started by the call does) is
  // waited for: the item is shown by it alone, no second window opens.
  {
    FileManagerService slow(6s);
    ASSERT_TRUE(slow.owns_name());
    std::string before = read_file(desktop.log);
    auto started = runtime::Clock::now();
    auto r = commands::reveal_path(ctx, (work / "заметки.txt").string());
    auto took = runtime::Clock::now() - started;
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_GE(took, 6s);
    ASSERT_EQ(slow.calls().size(), 1u);
    std::this_thread::sleep_for(200ms);  // a stray launch would have written by now
    EXPECT_EQ(read_file(desktop.log), before);

    // The caller is not held while the answer is awaited.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<void, std::string>> outcome;
    started = runtime::Clock::now();
    opener->reveal((work / "заметки.txt").string(), [&](Result<void, std::string> shown) {
      std::lock_guard lock(mu);
      outcome = std::move(shown);
      cv.notify_all();
    });
    EXPECT_LT(runtime::Clock::now() - started, 3s);
    std::unique_lock lock(mu);
    EXPECT_FALSE(outcome.has_value());
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->ok());
    EXPECT_EQ(slow.calls().size(), 2u);
  }
}

}  // namespace
}  // namespace talmira
