// A file name typed into the file dialog of the real window, key by key
// through the X server's own keyboard (XTest), as a user types it: once the
// dialog has closed nothing of the typing stays on the main loop, whose
// empty turns take as long as before.
#include <gtest/gtest.h>

#include <time.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

// The X headers' macros (None, Bool, Status) last of all.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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

void start(WebKitWebView* view, const std::string& slot, const std::string& cmd, const json& args) {
  page(view, "window.__calls = window.__calls || {}; window.__calls[" + json(slot).dump() +
                 "] = window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                 ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e})); return null;");
}
json outcome(WebKitWebView* view, const std::string& slot) {
  return page(view, "return await window.__calls[" + json(slot).dump() + "];");
}

GtkWidget* shown_chooser() { return testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }

std::string current_folder(GtkFileChooser* chooser) {
  gchar* f = gtk_file_chooser_get_current_folder(chooser);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// The processor time this thread spends in `turns` empty turns of the main
// loop, the least of seven tries. Processor time, not the clock's: on a
// loaded machine the clock also counts the turns other processes had.
double turns_seconds(int turns) {
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double best = 1e9;
  for (int rep = 0; rep < 7; ++rep) {
    const double t0 = cpu_now();
    for (int i = 0; i < turns; ++i) g_main_context_iteration(nullptr, FALSE);
    best = std::min(best, cpu_now() - t0);
  }
  return best;
}

// Keys pressed and let go on the X server's keyboard, over its own
// connection: each character of `text` (ASCII letters, digits and the few
// signs of the unshifted level), then `finish` when it is not 0.
class Keyboard {
 public:
  Keyboard() : d_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0, major = 0, minor = 0;
    ok_ = d_ != nullptr && XTestQueryExtension(d_, &event, &error, &major, &minor);
    // The test's own display: a key held down past the repeat delay (this
    // process stopped between a press and its release on a loaded machine)
    // would type its character again.
    if (ok_) XAutoRepeatOff(d_);
  }
  ~Keyboard() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return ok_; }
  void tap(KeySym sym, bool ctrl = false) {
    const KeyCode ctrl_code = XKeysymToKeycode(d_, XK_Control_L), code = XKeysymToKeycode(d_, sym);
    if (ctrl) XTestFakeKeyEvent(d_, ctrl_code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(d_, ctrl_code, False, CurrentTime);
  }
  void type(const std::string& text) {
    for (char c : text) tap(c == '.' ? XK_period : c == '-' ? XK_minus : static_cast<KeySym>(c));
    XSync(d_, False);
  }
  void flush() { XSync(d_, False); }

 private:
  Display* d_;
  bool ok_ = false;
};

// The dialog holds the keyboard: GTK has it as the active window and one of
// its widgets as the focus.
bool focused(GtkWidget* chooser) {
  return gtk_window_is_active(GTK_WINDOW(chooser)) && gtk_window_get_focus(GTK_WINDOW(chooser)) != nullptr;
}

// The entry that has the focus, once it is on the screen: the chooser gives
// its location entry the focus at once but shows it only when the bar that
// holds it has slid open, and GTK hands the keys typed before that to an
// entry that is not there yet (each one a critical, and the key lost).
GtkEntry* focused_entry(GtkWidget* chooser) {
  GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(chooser));
  if (!f || !GTK_IS_ENTRY(f) || !gtk_widget_get_mapped(f) || !gtk_widget_get_realized(f)) return nullptr;
  for (GtkWidget* w = gtk_widget_get_parent(f); w != nullptr; w = gtk_widget_get_parent(w))
    if (GTK_IS_REVEALER(w) && !gtk_revealer_get_child_revealed(GTK_REVEALER(w))) return nullptr;
  return GTK_ENTRY(f);
}

TEST(ChooserTypingWindow, TypedNamesLeaveNothingOnTheMainLoop) {
  testing::TempDir home;
  testing::use_home(home.path());

  // ASCII names only: the test's keyboard has the default layout.
  fs::path files = home / "tables";
  fs::path default_out = home / "Documents" / "out";
  fs::create_directories(files);
  fs::create_directories(default_out);
  testing::write_file(files / "prices.xls", "abc");
  testing::write_file(files / "sets.xlsx", "12345");
  testing::write_file(files / "qwerty.csv", "1");

  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  std::weak_ptr<platform::Shell> weak;
  bool ready = false;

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
  std::function<void()> scenario = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = testing::find_web_view(&window);
    ASSERT_NE(view, nullptr);
    // The window closes on every way out, a failed ASSERT's too, and the
    // application with it.
    struct Closer {
      GtkWindow* w;
      ~Closer() {
        if (GtkWidget* d = shown_chooser()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        testing::pump_main_loop_until([] { return testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; },
                                      std::chrono::seconds(10));
        gtk_window_close(w);
      }
    } closer{window};
    ASSERT_TRUE(pump_until([&] { return page(view, "return window.__fixtureLoaded === true;") == json(true); }));
    Keyboard keys;
    ASSERT_TRUE(keys.ok()) << "no XTest on the display";

    // Shows the one-file dialog in `files`, with the keyboard in it.
    auto open = [&](const std::string& slot) -> GtkWidget* {
      start(view, slot, "pick_files", {{"role", "prices"}});
      GtkWidget* chooser = nullptr;
      EXPECT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file dialog appeared";
      if (!chooser) return nullptr;
      EXPECT_TRUE(testing::wait_for_settled_chooser(chooser)) << "the dialog's path bar did not settle";
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), files.c_str());
      EXPECT_TRUE(pump_until([&] { return current_folder(GTK_FILE_CHOOSER(chooser)) == files.string(); }));
      EXPECT_TRUE(testing::wait_for_settled_chooser(chooser)) << "the dialog's path bar did not settle";
      EXPECT_TRUE(pump_until([&] {
        if (!gtk_window_is_active(GTK_WINDOW(chooser)))
          gdk_window_focus(gtk_widget_get_window(chooser), gdk_x11_get_server_time(gtk_widget_get_window(chooser)));
        return focused(chooser);
      })) << "the dialog never took the keyboard";
      return chooser;
    };

    // A dialog shown and cancelled first, so that whatever GTK sets up for
    // its first file dialog is there in both measures.
    GtkWidget* chooser = open("warm");
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(outcome(view, "warm"), json({{"ok", json::array()}}));
    ASSERT_TRUE(pump_until([] { return shown_chooser() == nullptr; }));
    testing::pump_main_loop_until([] { return false; }, 1s);

    constexpr int kTurns = 2000;
    const double before = turns_seconds(kTurns);

    chooser = open("typed");
    ASSERT_NE(chooser, nullptr);
    // Ctrl+L: the location entry; then 2,000 characters typed into it.
    keys.tap(XK_l, true);
    keys.flush();
    GtkEntry* entry = nullptr;
    ASSERT_TRUE(pump_until([&] { return (entry = focused_entry(chooser)) != nullptr; })) << "no location entry";
    std::string typed;
    for (int i = 0; i < 200; ++i) typed += "qwzxkvjqyb";
    keys.type(typed);
    std::string got;
    ASSERT_TRUE(pump_until([&] {
      GtkEntry* e = focused_entry(chooser);
      got = e ? gtk_entry_get_text(e) : "(no entry)";
      return got.find(typed) != std::string::npos;
    })) << "the typed text never reached the entry: " << got.size() << " characters there, the first "
        << std::mismatch(typed.begin(), typed.end(), got.begin(), got.end()).first - typed.begin() << " as typed";
    // The dialog closed.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL)));
    EXPECT_TRUE(pump_until([] { return shown_chooser() == nullptr; }));
    EXPECT_EQ(outcome(view, "typed"), json({{"ok", json::array()}}));
    testing::pump_main_loop_until([] { return false; }, 1s);

    const double after = turns_seconds(kTurns);
    std::printf("%d empty main-loop turns: %.4f s before typing, %.4f s after (%.1fx)\n", kTurns, before, after,
                after / before);
    EXPECT_LT(after, 2 * before + 0.002) << "the main loop got slower after typing in the dialog";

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
