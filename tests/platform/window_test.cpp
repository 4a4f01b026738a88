// The real window under a virtual display: geometry, the page bridge with
// its refusals, an event reaching the page, the content security policy, the
// navigation guard, the permission policy and a refused close while
// generating. One GTK application per process, so one test walks through
// every step in order.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/assets.h"
#include "app/dispatch.h"
#include "app/lib.h"
#include "core/security.h"
#include "base/log.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Pumps the main loop until pred holds or the deadline passes.
bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  return testing::pump_main_loop_until(pred, limit);
}

json page(WebKitWebView* view, const std::string& body) { return testing::run_in_page(view, body, 20s); }

// invoke(cmd, args) in the page: {"ok": value} or {"err": reason, "type": typeof reason}.
json invoke(WebKitWebView* view, const std::string& cmd, const json& args) {
  return page(view, "return await window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                        ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e, type: typeof e}));");
}

TEST(Window, PageBridgePolicyAndClose) {
  testing::TempDir home;
  testing::use_home(home.path());

  log::Capture cap;
  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  std::weak_ptr<platform::Shell> weak;
  std::optional<runtime::Permit> generating;
  bool scenario_done = false;

  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, weak,
      [&](const std::shared_ptr<platform::Shell>&) {
        SetupInputs in;
        in.data_dir = home / "data" / TALMIRA_APP_ID;
        in.backend_address = "https://127.0.0.1:8443";
        in.default_output_dir = home / "Documents" / "Тальмира";
        in.windows_version = "Linux";
        return in;
      },
      [&](bool) { testing::set_when_idle(scenario_done); });

  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), platform::ShellOptions{false, false});
  ASSERT_TRUE(shell);
  weak = shell;

  // The scenario runs inside the loop once setup has returned.
  bool finished = false;
  std::function<void()> scenario = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = testing::find_web_view(&window);
    ASSERT_NE(view, nullptr);

    // Window geometry, title and the colour shown before the page paints.
    EXPECT_STREQ(gtk_window_get_title(window), "Тальмира");
    int w = 0, h = 0;
    gtk_window_get_default_size(window, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 800);
    GdkRGBA bg;
    webkit_web_view_get_background_color(view, &bg);
    EXPECT_EQ(static_cast<int>(bg.red * 255 + 0.5), 0xF6);
    EXPECT_EQ(static_cast<int>(bg.green * 255 + 0.5), 0xF7);
    EXPECT_EQ(static_cast<int>(bg.blue * 255 + 0.5), 0xF9);
    ASSERT_TRUE(pump_until([&] {
      gtk_window_get_size(window, &w, &h);
      return w == 1280 && h == 800;
    })) << w << "x" << h;
    gtk_window_resize(window, 400, 300);
    pump_until([&] { return false; }, 1s);  // let a configure round trip pass
    gtk_window_get_size(window, &w, &h);
    EXPECT_GE(w, 960);
    EXPECT_GE(h, 560);

    ASSERT_TRUE(pump_until([&] { return page(view, "return window.__fixtureLoaded === true;") == json(true); }));
    EXPECT_EQ(page(view, "return Object.isFrozen(window.__TALMIRA_IPC__);"), json(true));
    EXPECT_EQ(page(view, "window.__TALMIRA_IPC__ = null; return typeof window.__TALMIRA_IPC__.invoke;"),
              json("function"));

    // Refused as text, never dispatched.
    for (const char* cmd : {"history_append", "plugin:event|emit", "Settings_get", "settings_get ", "plugin:dialog|open"}) {
      json r = invoke(view, cmd, json::object());
      EXPECT_EQ(r.value("type", ""), "string") << cmd << " " << r.dump();
    }
    // A raw message of a page script is no call of the bridge's: it is
    // answered by nothing and runs nothing, read to its end (a NUL byte in
    // it is not read up to) or not.
    json raw = page(view,
                    "const s = await window.__TALMIRA_IPC__.invoke('settings_get', {}); s.threshold_pct = 9;"
                    "const text = JSON.stringify({ cmd: 'settings_set', args: { settings: s } });"
                    "const post = (t) => window.webkit.messageHandlers.ipc.postMessage(t);"
                    "post(text + '\\u0000garbage'); post(text); post(text.slice(0, -1) + ',\"call\":\"x-1\"}');"
                    "const after = await window.__TALMIRA_IPC__.invoke('settings_get', {});"
                    "return after.threshold_pct;");
    EXPECT_EQ(raw, json(5.0)) << raw.dump();
    // Argument refusal is text; a body's error is an object.
    json args = invoke(view, "settings_set", json::object());
    EXPECT_EQ(args.value("type", ""), "string") << args.dump();
    json body = invoke(view, "generate_outputs", json{{"session_id", "s"}, {"output_dir", "/o"}, {"mode", "x"}});
    ASSERT_EQ(body.value("type", ""), "object") << body.dump();
    EXPECT_EQ(body["err"]["kind"], "validation");
    EXPECT_EQ(body["err"]["code"], "INVALID_INPUT");

    // The served policy.
    json csp = page(view, "const r = await fetch('/index.html'); return r.headers.get('content-security-policy');");
    EXPECT_EQ(csp, json(content_security_policy(embedded_assets(), "/index.html")));

    // An inline script does not run; a fetch to another origin is blocked.
    json inline_ran = page(view,
                           "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                           "document.head.appendChild(s); await new Promise(r => setTimeout(r, 50));"
                           "return window.__inline === 1;");
    EXPECT_EQ(inline_ran, json(false));
    json fetch_blocked = page(view,
                              "const v = new Promise(r => document.addEventListener('securitypolicyviolation',"
                              " e => r(e.effectiveDirective), {once: true}));"
                              "const f = await fetch('https://127.0.0.1:9/x').then(() => 'fetched', () => 'failed');"
                              "return [f, await v];");
    EXPECT_EQ(fetch_blocked, json({"failed", "connect-src"}));

    // Permissions other than the microphone are refused without a prompt.
    cap.clear();
    page(view, "await Notification.requestPermission(); return null;");
    EXPECT_TRUE(pump_until([&] { return cap.contains("webview permission denied: Notifications"); }, 10s));

    // Navigation away is refused and logged; the page stays.
    cap.clear();
    page(view, "location.href = 'https://example.com/somewhere'; return null;");
    EXPECT_TRUE(pump_until([&] { return cap.contains("blocked webview navigation to https://example.com"); }, 10s));
    page(view, "location.href = 'data:text/html,<p>x</p>'; return null;");
    EXPECT_TRUE(pump_until([&] { return cap.contains("blocked webview navigation to null"); }, 10s));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");

    // A subscription of this page, which the next page load must end.
    json stale = page(view,
                      "const h = window.__TALMIRA_IPC__.transformCallback(() => {});"
                      "return await window.__TALMIRA_IPC__.invoke('plugin:event|listen',"
                      " {event: 'app://close-blocked', target: {kind: 'Any'}, handler: h});");
    ASSERT_TRUE(stale.is_number()) << stale.dump();

    // A page that paints no background of its own shows the window colour,
    // not white.
    page(view, "location.href = '/about.html'; return null;");
    ASSERT_TRUE(pump_until([&] {
      const char* uri = webkit_web_view_get_uri(view);
      return uri && std::string(uri) == "app://localhost/about.html" && !webkit_web_view_is_loading(view);
    }));
    ASSERT_TRUE(pump_until([&] { return page(view, "return !!window.__TALMIRA_IPC__;") == json(true); }));
    std::optional<unsigned> pixel;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer out) {
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          auto* px = static_cast<std::optional<unsigned>*>(out);
          if (!surface) {
            *px = 0;
            return;
          }
          cairo_surface_flush(surface);
          unsigned char* data = cairo_image_surface_get_data(surface);
          int stride = cairo_image_surface_get_stride(surface);
          int x = cairo_image_surface_get_width(surface) / 2, y = cairo_image_surface_get_height(surface) * 3 / 4;
          *px = data ? *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF : 0;
          cairo_surface_destroy(surface);
        },
        &pixel);
    ASSERT_TRUE(pump_until([&] { return pixel.has_value(); }));
    EXPECT_EQ(*pixel, 0xF6F7F9u) << std::hex << *pixel;

    // An event reaches the page: a close while generating is refused.
    json sub = page(view,
                    "window.__got = [];"
                    "const h = window.__TALMIRA_IPC__.transformCallback(r => window.__got.push(r));"
                    "return await window.__TALMIRA_IPC__.invoke('plugin:event|listen',"
                    " {event: 'app://close-blocked', target: {kind: 'Any'}, handler: h});");
    ASSERT_TRUE(sub.is_number()) << sub.dump();
    generating = registry.get()->jobs.generation_lock.try_acquire();
    ASSERT_TRUE(generating.has_value());
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return page(view, "return window.__got.length;") == json(1); }));
    json got = page(view, "return window.__got[0];");
    EXPECT_EQ(got["event"], "app://close-blocked");
    EXPECT_EQ(got["id"], sub);
    EXPECT_EQ(got["payload"]["message"], "Файлы ещё формируются — дождитесь окончания.");
    EXPECT_TRUE(shell->has_main_window());
    EXPECT_TRUE(cap.contains("window close blocked: files are being generated"));

    // The first page's subscription ended with its load: one delivery only.
    pump_until([&] { return false; }, 1s);
    EXPECT_EQ(page(view, "return window.__got.length;"), json(1));

    // Unsubscribed, nothing more arrives; once generation ends the window closes.
    page(view, "await window.__TALMIRA_IPC__.invoke('plugin:event|unlisten', {event: 'app://close-blocked', eventId: " +
                   sub.dump() + "}); return null;");
    gtk_window_close(window);
    pump_until([&] { return false; }, 1s);
    EXPECT_EQ(page(view, "return window.__got.length;"), json(1));
    generating.reset();
    finished = true;
    gtk_window_close(window);
  };

  // Start the scenario from an idle once setup has run.
  testing::run_when_ready(scenario_done, scenario);

  int status = shell->run();
  on_exit(registry);  // the engine's supervisor stops before the test ends
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(shell->has_main_window());
}

}  // namespace
}  // namespace talmira
