/*
 * Runs the whole program inside the test process, with its backend, credential store and
 * directories replaced by the test's, and gives a scenario the means to act on its window.
 * run_program builds the shell, waits for the page, installs the `__t` helpers and calls the
 * scenario from within the shell's main loop. The scenario then works through page scripts,
 * dialogs and key events, and each wait pumps that same loop so that the program goes on
 * meanwhile. Closing the window ends the loop and lets run_program check the outcome.
 */
#include "e2e/window_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "app/dispatch.h"
#include "core/assets.h"
#include "core/security.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"

namespace talmira::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  return testing::pump_main_loop_until(pred, limit);
}

json page(WebKitWebView* view, const std::string& body) { return testing::run_in_page(view, body, 60s); }

// The dump keeps the text as a quoted JSON string, with its line breaks shown as \n, which suits a
// failure message but not a comparison with plain text.
std::string page_text(WebKitWebView* view) { return page(view, "return document.body ? document.body.innerText : '';").dump(); }

namespace {

// Helpers of the page: what a user sees and does, by visible text and labels.
const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  text() { return document.body ? document.body.innerText : ""; },
  button(label) {
    return [...document.querySelectorAll("button")].find(
      (b) => this.visible(b) && (b.textContent.trim() === label || b.getAttribute("aria-label") === label)) || null;
  },
  press(label) {
    const b = this.button(label);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
  field(selector) {
    const el = document.querySelector(selector);
    return this.visible(el) ? el : null;
  },
  type(selector, value) {
    const el = this.field(selector);
    if (!el) return false;
    el.focus();
    const proto = Object.getPrototypeOf(el);
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  },
};
return true;
)JS";

// The shown folder dialog among the toplevel windows, if any.
GtkFileChooser* shown_chooser() {
  GtkWidget* found = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return found ? GTK_FILE_CHOOSER(found) : nullptr;
}

std::string current_folder(GtkFileChooser* chooser) {
  // GTK returns a new string, or null when the chooser has no current folder; null becomes an
  // empty string here.
  gchar* f = gtk_file_chooser_get_current_folder(chooser);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

}  // namespace

// The expression is evaluated again on each poll until it is truthy, so it may have an effect:
// `__t.press` returns false while the button is absent or disabled and clicks once it can, which
// ends the wait. The double negation turns an element, as `__t.field` returns it, into true.
// Before the helpers are installed the answer is simply false.
bool until_page(WebKitWebView* view, const std::string& expr, std::chrono::seconds limit) {
  return pump_until(
      [&] {
        json v = page(view, "if (!window.__t) return false; return !!(" + expr + ");");
        return v == json(true);
      },
      limit);
}

// Both outcomes of the promise come back as a value: {"ok": ...} when it resolves, {"err": ...}
// when it is rejected. An undefined result is turned into null, because JSON would otherwise drop
// the "ok" key and a test for it would fail. Dumping the command name as JSON makes it a quoted
// script string.
json invoke(WebKitWebView* view, const std::string& cmd, const json& args) {
  return page(view, "return await window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                        ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));");
}

// Waits until the page's transitions and finite animations have ended (a
// button turning enabled, the switch's knob), then for two frames, so that
// a picture shows the page's settled state rather than a frame in between.
constexpr const char* kSettle = R"JS(
const moving = () => document.getAnimations().filter(
  (a) => a.playState === "running" && a.effect && a.effect.getComputedTiming().iterations !== Infinity);
for (let i = 0; i < 20 && moving().length > 0; i++)
  await Promise.race([Promise.all(moving().map((a) => a.finished.catch(() => null))),
                      new Promise((r) => setTimeout(r, 1000))]);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return moving().length;
)JS";

void save_view(WebKitWebView* view, const std::string& name) {
  const char* out = std::getenv("E2E_OUT");
  // Without E2E_OUT neither the picture nor the wait for a settled page takes place, so a scenario
  // must not count on this call to let animations end.
  if (out == nullptr) return;
  fs::create_directories(out);
  EXPECT_EQ(page(view, kSettle), json(0)) << name << ": the page kept moving";
  write_picture(view, fs::path(out) / name);
}

// The snapshot arrives asynchronously through the callback, which fills `shot` on this stack frame
// while the loop is pumped. A failed snapshot still sets `done`, with a null surface, so it is
// reported at once instead of after the time limit. The finished surface belongs to this function.
void write_picture(WebKitWebView* view, const fs::path& file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
  cairo_surface_destroy(shot.surface);
}

// The same steps serve a folder, since it is selected by name from its parent like a file.
void choose_folder(const fs::path& folder) { choose_file(folder); }

// Takes the dialog to the parent and then selects the entry: for /tmp/h/Out it opens /tmp/h and
// selects Out. The dialog works asynchronously, so each step waits until the chooser itself
// reports the new state; accepting earlier could return another path. The last wait, for the
// dialog to vanish, keeps a following call from finding this one again.
void choose_file(const fs::path& folder) {
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file dialog appeared";
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  gtk_file_chooser_set_current_folder(chooser, folder.parent_path().c_str());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == folder.parent_path().string(); }));
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  gtk_file_chooser_select_filename(chooser, folder.c_str());
  ASSERT_TRUE(pump_until([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool ok = f && folder.string() == f;
    g_free(f);
    return ok;
  }));
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  gtk_button_clicked(GTK_BUTTON(accept));
  ASSERT_TRUE(pump_until([] { return shown_chooser() == nullptr; }));
}

// Sends a press and a release straight into GTK's event handling, without the display server. The
// window must be realized already, as its GdkWindow is used.
void key(GtkWindow* window, guint keyval, guint state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event owns this reference, and gdk_event_free releases it.
  ev->key.window = GDK_WINDOW(g_object_ref(gdk));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  ev->key.state = state;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // The first mapping of the keyval supplies the hardware code and group. A keyval the current
  // layout lacks leaves both at zero and is still sent.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    ev->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gtk_main_do_event(ev);
  // The same event is used again, so the release carries the same key, window and modifiers as the
  // press.
  ev->key.type = GDK_KEY_RELEASE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

namespace {

// Keeps the web view's microphone requests unanswered in `held` and hands
// every other request to the shell's own handler, which stays blocked
// otherwise: the shell answers a request within its signal, so holding one
// has to happen before the shell sees it. WebKit asks for other things
// around a microphone request (such as the devices' names), and those must
// still be answered for the microphone request to come at all.
struct MicrophoneHold {
  WebKitWebView* view = nullptr;
  gulong shell_handler = 0;
  gulong own_handler = 0;
  std::vector<WebKitPermissionRequest*>* held = nullptr;

  static gboolean on_request(WebKitWebView* view, WebKitPermissionRequest* req, gpointer data) {
    auto* h = static_cast<MicrophoneHold*>(data);
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req) &&
        webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req))) {
      // The added reference keeps the request alive after the signal returns, and whoever takes it
      // from `held` has to release it. TRUE tells WebKit that the request is being dealt with.
      h->held->push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(req)));
      return TRUE;
    }
    gboolean handled = FALSE;
    // The signal is emitted a second time with the two handlers swapped; were this one not
    // blocked, it would call itself without end. Blocks are counted, so each one needs its
    // unblock, and the lines after the emission restore the usual state.
    g_signal_handler_block(view, h->own_handler);
    g_signal_handler_unblock(view, h->shell_handler);
    g_signal_emit_by_name(view, "permission-request", req, &handled);
    g_signal_handler_block(view, h->shell_handler);
    g_signal_handler_unblock(view, h->own_handler);
    return handled;
  }

  bool attach(WebKitWebView* v, std::vector<WebKitPermissionRequest*>* into) {
    view = v;
    held = into;
    guint sig = g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW);
    // The search has to come before the own handler is connected, as it matches by signal alone
    // and could then find that one. With no handler found, nothing on the view has been changed.
    shell_handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, sig, 0, nullptr, nullptr, nullptr);
    if (shell_handler == 0) return false;
    g_signal_handler_block(view, shell_handler);
    // The signal keeps the address of this object, so it must neither move nor go away while the
    // view can still ask.
    own_handler = g_signal_connect(view, "permission-request", G_CALLBACK(on_request), this);
    return true;
  }
};

}  // namespace

fs::path data_dir_of(const fs::path& home) { return home / "data" / TALMIRA_APP_ID; }

void run_program(const fs::path& home, testing::TestService& service,
                 std::shared_ptr<testing::FakeCredentialStore> store,
                 const std::function<void(WebKitWebView*, GtkWindow*, StateRegistry&)>& scenario,
                 ProgramOptions options) {
  testing::use_home(home);
  for (const char* sub : {"data", "cache", "config", "state"}) fs::create_directories(home / sub);
  fs::path default_out = home / "Documents" / "Тальмира";
  fs::create_directories(default_out);

  // Built once per process and shared by later runs, whereas the registry below is new for each
  // run.
  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  // The hooks are made before the shell exists, so they start with this empty pointer, which is
  // filled after create. Being weak, it does not make the shell keep itself alive.
  std::weak_ptr<platform::Shell> weak;
  bool ready = false;

  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, weak,
      [&](const std::shared_ptr<platform::Shell>& shell) {
        SetupInputs in;
        in.data_dir = data_dir_of(home);
        in.backend_address = service.base_url();
        in.api_options.extra_ca_file = service.ca_file().string();
        in.default_output_dir = default_out;
        in.windows_version = "Linux";
        in.credential_store = store;
        // An empty option leaves the default of SetupInputs in place.
        if (!options.engine_program_dir.empty()) in.engine_program_dir = options.engine_program_dir;
        in.dialogs = platform::make_gtk_dialogs(shell);
        return in;
      },
      [&](bool) { testing::set_when_idle(ready); });
  // The product's permission answers, each logged for the scenario, or
  // every one refused.
  hooks.permission_refused = [&options, product = std::move(hooks.permission_refused)](std::string_view label,
                                                                                       PermissionKind k) {
    bool refused = options.refuse_every_permission || product(label, k);
    if (options.permission_log) options.permission_log->push_back({std::string(label), k, refused});
    return refused;
  };
  if (!options.main_window_events) hooks.on_window_event = nullptr;
  platform::ShellOptions shell_options{false, false};
  shell_options.mock_capture_devices = options.mock_capture_devices;
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), shell_options);
  ASSERT_TRUE(shell);
  weak = shell;

  bool finished = false;
  MicrophoneHold hold;
  std::function<void()> body = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = testing::find_web_view(&window);
    ASSERT_NE(view, nullptr);
    // The hold is attached before the scenario starts, so that no microphone request it causes
    // reaches the shell first.
    if (options.held_microphone) {
      ASSERT_TRUE(hold.attach(view, options.held_microphone)) << "no permission handler";
    }
    // A complete document is not enough: the front end must also have put something under #root.
    ASSERT_TRUE(pump_until([&] {
      return page(view, "return document.readyState === 'complete' && !!document.querySelector('#root > *');") ==
             json(true);
    })) << "the page did not load";
    // A replacement script from the options has to return true as well. The helpers live in the
    // page's window object, so loading the page anew would lose them.
    ASSERT_EQ(page(view, options.page_helpers ? options.page_helpers : kPageHelpers), json(true));
    scenario(view, window, registry);
    finished = true;
    gtk_window_close(window);
  };
  testing::run_when_ready(ready, [&] {
    body();
    // A failed ASSERT in `body` leaves it before its own close, and run() would then wait for a
    // window nobody closes. One inside the scenario leaves only the scenario, so `finished` is
    // still set and the failure shows through the test's result.
    if (::testing::Test::HasFatalFailure()) {
      GtkWindow* w = nullptr;
      testing::find_web_view(&w);
      if (w) gtk_window_close(w);
    }
  });

  // Blocks until the window is closed. The hooks and callbacks refer to locals of this function,
  // which therefore have to outlive the loop.
  int status = shell->run();
  on_exit(registry);  // the engine's supervisor stops before the test ends
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
}

// The pid is written out because /proc/self/exe would mean the shell that std::system starts, not
// this test program. The quotes let `home` contain blanks, but not a single quote. The result is a
// wait status rather than an exit code: an exit with 1 gives 256 on Linux, so callers should
// compare with 0 only.
int run_child(const fs::path& home, const std::string& phase, const std::string& filter) {
  std::string cmd = "SCREENS_HOME='" + home.string() + "' SCREENS_PHASE=" + phase + " /proc/" +
                    std::to_string(getpid()) + "/exe --gtest_filter=" + filter + " --gtest_brief=1";
  return std::system(cmd.c_str());
}

}  // namespace talmira::e2e
