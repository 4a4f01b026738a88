// The dialogs through the desktop's file chooser portal, where the session
// has one: a stand-in of the portal on the test's own session bus takes
// each request, says what it was asked and answers it; the commands answer
// and grant what it chose, and GTK's own dialog never shows. A portal too
// old for a form, or one that has gone, leaves that dialog to GTK's own.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>


#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

// The X headers' macros (None, Bool, Status) last of all.
#include <gdk/gdkx.h>

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  return testing::pump_main_loop_until(pred, limit);
}

json page(WebKitWebView* view, const std::string& body) { return testing::run_in_page(view, body, 60s); }

// Starts a command and returns at once, so the test can look at the dialog while the call is open.
// The promise is kept under its slot, a rejection becomes an err value, and __settled marks the
// end either way. Undefined becomes null, since JSON would drop the key.
void start(WebKitWebView* view, const std::string& slot, const std::string& cmd, const json& args) {
  page(view, "window.__calls = window.__calls || {}; window.__calls[" + json(slot).dump() +
                 "] = window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                 ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e})).finally(() => {"
                 "(window.__settled = window.__settled || {})[" + json(slot).dump() + "] = true; }); return null;");
}
// Waits in the page for the call that start() kept under this slot. Its dialog must be answered or
// cancelled by then, or the wait runs to the 60 s of page().
json outcome(WebKitWebView* view, const std::string& slot) {
  return page(view, "return await window.__calls[" + json(slot).dump() + "];");
}

// GDBus checks incoming arguments against this description before call() runs, so the signatures
// here must agree with the format call() unpacks. start() exports the first interface, and get()
// serves its one property.
const char* const kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The stand-in portal: answers each request with the next planned answer.
struct Portal {
  struct Answer {
    guint32 response = 0;  // 0 chosen, 1 cancelled
    std::vector<std::string> uris;
  };
  guint32 version = 4;
  // Taken from the front, one for each request. It has to be filled before the command starts: a
  // request that finds it empty is answered as cancelled.
  std::vector<Answer> planned;
  // What each request asked: method, parent, title, options as text.
  struct Asked {
    std::string method, parent, title;
    // A reference taken in call() and released by ~Portal(). Copying an Asked copies the bare
    // pointer, so just the entry in asked may release it.
    GVariant* options = nullptr;
  };
  std::vector<Asked> asked;
  GDBusConnection* bus = nullptr;
  guint owner = 0, object = 0;
  bool owned = false;

  // The checks cover a start() that stopped half way and an object already taken off by stop().
  // The connection goes last, as the object is unregistered through it.
  ~Portal() {
    for (Asked& a : asked) g_variant_unref(a.options);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (owner) g_bus_unown_name(owner);
    if (bus) g_object_unref(bus);
  }

  // Records the request, returns its handle, then sends the Response signal in the same turn. Both
  // travel on one connection, so the handle leaves before the answer.
  static void call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Portal*>(data);
    Asked a;
    a.method = method;
    const gchar *parent = nullptr, *title = nullptr;
    // The & strings point into params and are copied below; @a{sv} hands over a new reference to
    // the options, which outlives the call.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &a.options);
    a.parent = parent;
    a.title = title;
    const gchar* token = "t";
    g_variant_lookup(a.options, "handle_token", "&s", &token);
    // The portal's rule for request paths, by which a caller can listen before it has the reply:
    // the sender's unique name without its colon and with dots as underscores, then the token.
    // Sender :1.42 with token abc gives a path ending in request/1_42/abc.
    std::string s = sender + 1;
    for (char& ch : s)
      if (ch == '.') ch = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    self->asked.push_back(a);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    Answer ans;
    if (!self->planned.empty()) {
      ans = self->planned.front();
      self->planned.erase(self->planned.begin());
    } else {
      ans.response = 1;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (ans.response == 0) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      for (const std::string& u : ans.uris) g_variant_builder_add(&uris, "s", u.c_str());
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    }
    g_dbus_connection_emit_signal(c, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", ans.response, g_variant_builder_end(&results)), nullptr);
  }
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                       gpointer data) {
    return g_variant_new_uint32(static_cast<Portal*>(data)->version);
  }

  void start() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable = {call, get, nullptr, {}};
    // The object is exported before the name is claimed, so whoever finds the name on the bus
    // finds the file chooser behind it.
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    ASSERT_NE(object, 0u);
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         +[](GDBusConnection*, const gchar*, gpointer d) {
                                           static_cast<Portal*>(d)->owned = true;
                                         },
                                         nullptr, this, nullptr);
    ASSERT_TRUE(pump_until([&] { return owned; }));
  }
  // Takes away the object alone; the bus name stays owned, so the service still seems present
  // while its file chooser is gone. Zero keeps the destructor from unregistering twice.
  void stop() {
    g_dbus_connection_unregister_object(bus, object);
    object = 0;
  }
};

// A missing key and one of another type both read as false, so a false here does not prove that
// the option was sent.
bool flag(GVariant* options, const char* key) {
  gboolean b = FALSE;
  return g_variant_lookup(options, key, "b", &b) && b;
}
std::string text(GVariant* options, const char* key) {
  const gchar* s = nullptr;
  return g_variant_lookup(options, key, "&s", &s) ? s : "<none>";
}
std::string bytes(GVariant* options, const char* key) {
  const gchar* s = nullptr;
  return g_variant_lookup(options, key, "^&ay", &s) ? s : "<none>";
}
// The filters as "name: pattern pattern | name: pattern".
std::string filters(GVariant* options) {
  GVariant* f = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"));
  if (!f) return "<none>";
  std::string out;
  GVariantIter it;
  g_variant_iter_init(&it, f);
  const gchar* name = nullptr;
  GVariantIter* pats = nullptr;
  // Each pass allocates a new iterator for the patterns, which is freed before the next pass. The
  // kind stands right before its pattern, so kind 0 with pattern * reads 0*.
  while (g_variant_iter_next(&it, "(&sa(us))", &name, &pats)) {
    if (!out.empty()) out += " | ";
    out.append(name).append(":");
    guint32 kind = 0;
    const gchar* p = nullptr;
    while (g_variant_iter_next(pats, "(u&s)", &kind, &p)) out.append(" ").append(std::to_string(kind)).append(p);
    g_variant_iter_free(pats);
  }
  g_variant_unref(f);
  return out;
}

std::string uri(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = u;
  g_free(u);
  return out;
}

// One window and one portal serve all the steps, so their order matters: the first five calls each
// add one entry to asked, and the last two, which GTK answers, leave it at five.
TEST(PortalDialogsWindow, EachFormThroughThePortal) {
  testing::TempDir home;
  testing::use_home(home.path());
  fs::path files = home / "Таблицы";
  fs::path default_out = home / "Documents" / "Тальмира";
  fs::create_directories(files);
  fs::create_directories(default_out);
  testing::write_file(files / "Наборы.xlsx", "12345");
  testing::write_file(files / "Калькуляции.csv", "1;2\n");

  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  std::weak_ptr<platform::Shell> weak;
  bool ready = false;
  Portal portal;

  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, weak,
      [&](const std::shared_ptr<platform::Shell>& shell) {
        SetupInputs in;
        in.data_dir = home / "data" / TALMIRA_APP_ID;
        in.backend_address = "https://127.0.0.1:8443";
        in.default_output_dir = default_out;
        in.windows_version = "Linux";
        in.dialogs = platform::make_gtk_dialogs(shell);
        return in;
      },
      [&](bool) { testing::set_when_idle(ready); });
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), platform::ShellOptions{false, false});
  ASSERT_TRUE(shell);
  weak = shell;

  bool finished = false;
  // Runs inside the loop of shell->run(). A failed ASSERT returns from this lambda alone, which is
  // why finished is checked after the loop.
  std::function<void()> scenario = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = testing::find_web_view(&window);
    ASSERT_NE(view, nullptr);
    // The window closes on every way out, a failed ASSERT's too, and the
    // application with it.
    struct Closer {
      GtkWindow* w;
      ~Closer() {
        // A dialog left open by a failed step is cancelled and given up to 10 s to go before the
        // window closes.
        if (GtkWidget* d = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG))
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        testing::pump_main_loop_until([] { return testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; },
                                      std::chrono::seconds(10));
        gtk_window_close(w);
      }
    } closer{window};
    ASSERT_TRUE(pump_until([&] { return page(view, "return window.__fixtureLoaded === true;") == json(true); }));
    portal.start();
    auto state = registry.get();
    ASSERT_TRUE(state);
    auto granted = [&](const fs::path& p, PathKind k) { return is_path_allowed(state->grants, k, p.string()); };
    // The portal names an X11 parent as x11: and the window id in hex. The longest is 4
    // characters, 16 digits and the end mark, 21 of the 40 bytes.
    char parent[40];
    std::snprintf(parent, sizeof parent, "x11:%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)))));
    // The portal answers at once; GTK's own dialog in its place is a
    // failure, and is cancelled.
    auto answered = [&](const std::string& slot) {
      bool gtk_shown = false;
      // Polls __settled instead of awaiting the call, so that a GTK dialog is noticed too;
      // awaiting would sit until the page's limit. Cancelling that dialog below lets outcome()
      // return.
      EXPECT_TRUE(pump_until([&] {
        gtk_shown = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr;
        return gtk_shown || page(view, "return !!(window.__settled && window.__settled[" + json(slot).dump() + "]);") == json(true);
      }));
      EXPECT_FALSE(gtk_shown) << "GTK's own dialog showed in place of the portal's";
      if (gtk_shown) gtk_dialog_response(GTK_DIALOG(testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)), GTK_RESPONSE_CANCEL);
      return outcome(view, slot);
    };

    // Several files, chosen.
    portal.planned.push_back({0, {uri(files / "Наборы.xlsx"), uri(files / "Калькуляции.csv")}});
    start(view, "sets", "pick_files", {{"role", "sets"}});
    json sets = answered("sets");
    ASSERT_EQ(portal.asked.size(), 1u);
    {
      const Portal::Asked& a = portal.asked.back();
      EXPECT_EQ(a.method, "OpenFile");
      EXPECT_EQ(a.parent, parent);
      EXPECT_EQ(a.title, "Выберите файлы наборов и калькуляций");
      EXPECT_TRUE(flag(a.options, "modal"));
      EXPECT_TRUE(flag(a.options, "multiple"));
      EXPECT_FALSE(flag(a.options, "directory"));
      EXPECT_EQ(text(a.options, "accept_label"), "_Открыть");
      const std::string f = filters(a.options);
      // The patterns spell both cases of each letter, as a glob matches case exactly. Position 0
      // requires the table filter to come first; the next check requires the jpeg pattern to be
      // followed directly by the filter for all files.
      EXPECT_EQ(f.find("Таблицы и выгрузки: 0*.[xX][lL][sS][xX] 0*.[xX][lL][sS][mM] 0*.[xX][lL][sS] 0*.[cC][sS][vV]"), 0u) << f;
      EXPECT_NE(f.find("0*.[jJ][pP][eE][gG] | Все файлы: 0*"), std::string::npos) << f;
      EXPECT_EQ(bytes(a.options, "current_folder"), "<none>");
    }
    ASSERT_TRUE(sets.contains("ok")) << sets.dump();
    // The files keep the order of the answer, and the sizes are the bytes written above: 12345 is
    // 5, and 1;2 with its newline is 4.
    EXPECT_EQ(sets["ok"].dump(),
              json::array({{{"path", (files / "Наборы.xlsx").string()}, {"name", "Наборы.xlsx"}, {"size", 5}},
                           {{"path", (files / "Калькуляции.csv").string()}, {"name", "Калькуляции.csv"}, {"size", 4}}})
                  .dump());
    EXPECT_TRUE(granted(files / "Наборы.xlsx", PathKind::Input));

    // One file, but what came back is not a local file: nothing.
    portal.planned.push_back({0, {"sftp://host/Цены.xls"}});
    start(view, "prices", "pick_files", {{"role", "prices"}});
    json prices = answered("prices");
    ASSERT_EQ(portal.asked.size(), 2u);
    EXPECT_FALSE(flag(portal.asked.back().options, "multiple"));
    // An answer without a local path counts as nothing chosen: an empty list, the same as for a
    // cancel, and no error.
    EXPECT_EQ(prices, json({{"ok", json::array()}}));

    // Cancelled.
    portal.planned.push_back({1, {}});
    start(view, "attachment", "pick_files", {{"role", "attachment"}});
    EXPECT_EQ(answered("attachment"), json({{"ok", json::array()}}));
    ASSERT_EQ(portal.asked.size(), 3u);
    EXPECT_EQ(filters(portal.asked.back().options), "Все файлы: 0*");

    // A folder, from the given start folder.
    portal.planned.push_back({0, {uri(default_out)}});
    start(view, "folder", "pick_folder", {{"default_path", files.string()}});
    // The folder returned is not the one sent as the start, so the result and the grant are seen
    // to follow the choice made in the dialog.
    EXPECT_EQ(answered("folder"), json({{"ok", default_out.string()}}));
    ASSERT_EQ(portal.asked.size(), 4u);
    EXPECT_TRUE(flag(portal.asked.back().options, "directory"));
    EXPECT_EQ(bytes(portal.asked.back().options, "current_folder"), files.string());
    EXPECT_EQ(text(portal.asked.back().options, "accept_label"), "_Выбрать");
    EXPECT_TRUE(granted(default_out, PathKind::OutputFolder));

    // Save: the suggested name and folder, and ".xlsx" on what came back.
    portal.planned.push_back({0, {uri(default_out / "Новая")}});
    // Traced to current_name below: the outer blanks and the ../ go, the colon and the question
    // mark each become an underscore, and .csv stays with .xlsx put after it. No folder is given,
    // so the default output folder is suggested.
    start(view, "save", "pick_save_path", {{"default_name", "  ../Отчёт: итог?.csv  "}});
    EXPECT_EQ(answered("save"), json({{"ok", (default_out / "Новая.xlsx").string()}}));
    ASSERT_EQ(portal.asked.size(), 5u);
    {
      const Portal::Asked& a = portal.asked.back();
      EXPECT_EQ(a.method, "SaveFile");
      EXPECT_EQ(a.title, "Сохранить нормализованную копию");
      EXPECT_EQ(text(a.options, "current_name"), "Отчёт_ итог_.csv.xlsx");
      EXPECT_EQ(bytes(a.options, "current_folder"), default_out.string());
      EXPECT_EQ(filters(a.options), "Книга Excel: 0*.[xX][lL][sS][xX]");
    }
    EXPECT_TRUE(granted(default_out / "Новая.xlsx", PathKind::SaveCopy));
    EXPECT_EQ(testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);

    // A portal older than folders: GTK's own folder dialog.
    portal.version = 2;
    start(view, "old", "pick_folder", json::object());
    GtkWidget* d = nullptr;
    ASSERT_TRUE(pump_until([&] { return (d = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    EXPECT_EQ(portal.asked.size(), 5u);
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    // A cancelled folder choice gives null, where cancelled files give an empty list.
    EXPECT_EQ(outcome(view, "old"), json({{"ok", nullptr}}));
    // The next step waits for a dialog to show, so this one must be gone first or it would be
    // taken for the new one.
    ASSERT_TRUE(pump_until([] { return testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; }));

    // The portal gone: GTK's own again.
    portal.version = 4;
    // The version is back at 4, so it is the missing object and not the age that sends the command
    // to GTK.
    portal.stop();
    start(view, "gone", "pick_files", {{"role", "prices"}});
    ASSERT_TRUE(pump_until([&] { return (d = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(outcome(view, "gone"), json({{"ok", json::array()}}));
    EXPECT_EQ(portal.asked.size(), 5u);

    finished = true;
  };

  testing::run_when_ready(ready, scenario);
  int status = shell->run();
  on_exit(registry);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
