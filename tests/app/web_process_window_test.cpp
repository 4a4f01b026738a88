// The page's web process killed under the real window: the page is loaded
// again with the core's state kept, answers, and hears the state events
// emitted while it was gone; a web process that keeps ending is given up on
// (and that is logged), and the window says so with a button that loads the
// page again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/log.h"
#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::web_processes;

nlohmann::ordered_json seq_status(long seq) { return nlohmann::ordered_json{{"state", "ready"}, {"seq", seq}}; }

constexpr const char* kListenOld = R"JS(
window.__old = true;
const ipc = window.__TALMIRA_IPC__;
const h = ipc.transformCallback(() => {});
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: h });
return true;
)JS";

// What the new page hears of the status (the test's own, by sequence
// number), and whether the core answers it.
constexpr const char* kNewPage = R"JS(
const ipc = window.__TALMIRA_IPC__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const got = [];
const h = ipc.transformCallback((r) => { if (r.payload && typeof r.payload.seq === 'number') got.push(r.payload.seq); });
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: h });
for (let i = 0; i < 2000 && got.length < 1; i++) await pause(5);
const info = await ipc.invoke('app_info', {});
const settings = await ipc.invoke('settings_get', {});
return { got, engine: info.engine.state, threshold: settings.threshold_pct };
)JS";

// Kills the page's web process; once the shell has seen it end, emits a
// status with `seq`.
struct Kill {
  std::shared_ptr<platform::Shell> shell;
  long seq = 0;
  bool ended = false;
};

void kill_web_process(WebKitWebView* view, Kill& k) {
  gulong handler = g_signal_connect(view, "web-process-terminated",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                                      auto* k = static_cast<Kill*>(p);
                                      k->ended = true;
                                      (void)k->shell->emit("engine://status", seq_status(k->seq));
                                    }),
                                    &k);
  std::set<pid_t> pids = web_processes();
  ASSERT_FALSE(pids.empty()) << "no web process found";
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  bool ended = testing::pump_main_loop_until([&] { return k.ended; }, 30s);
  g_signal_handler_disconnect(view, handler);
  ASSERT_TRUE(ended) << "the web process did not end";
}

// Every child of `w`, its internal ones too.
void for_children(GtkWidget* w, const std::function<void(GtkWidget*)>& fn) {
  gtk_container_forall(GTK_CONTAINER(w), +[](GtkWidget* child, gpointer f) {
    (*static_cast<const std::function<void(GtkWidget*)>*>(f))(child);
  }, const_cast<std::function<void(GtkWidget*)>*>(&fn));
}

// The shown message bar in the window of `view`, if any.
GtkInfoBar* shown_info_bar(WebKitWebView* view) {
  GtkInfoBar* found = nullptr;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_INFO_BAR(w) && gtk_widget_get_visible(w) && gtk_widget_get_mapped(w)) found = GTK_INFO_BAR(w);
    if (GTK_IS_CONTAINER(w)) for_children(w, walk);
  };
  walk(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  return found;
}

// The texts of the labels in `bar`.
std::string bar_text(GtkInfoBar* bar) {
  std::string out;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w)) out += std::string(gtk_label_get_text(GTK_LABEL(w))) + "\n";
    if (GTK_IS_CONTAINER(w)) for_children(w, walk);
  };
  walk(GTK_WIDGET(bar));
  return out;
}

TEST(WebProcess, AKilledPageIsLoadedAgainAndHearsWhatWasEmittedMeanwhile) {
  testing::TempDir home;
  testing::use_home(home.path());
  log::Capture logs;
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto shell = testing::fixture_shell();
    ASSERT_TRUE(shell);
    // A setting of the core, changed before: the state is kept.
    ASSERT_EQ(testing::run_in_page(view,
                                   "const s = await window.__TALMIRA_IPC__.invoke('settings_get', {});"
                                   "s.threshold_pct = 7; await window.__TALMIRA_IPC__.invoke('settings_set', { settings: s });"
                                   "return true;",
                                   20s),
              json(true));
    for (long round = 0; round < 2; ++round) {
      SCOPED_TRACE("end " + std::to_string(round + 1));
      ASSERT_EQ(testing::run_in_page(view, kListenOld, 20s), json(true));
      Kill k{shell, 3000 + round};
      kill_web_process(view, k);
      ASSERT_TRUE(testing::wait_for_new_page(view)) << "the page did not come back";
      json out = testing::run_in_page(view, kNewPage, 60s);
      EXPECT_EQ(out, json({{"got", {3000 + round}}, {"engine", "ready"}, {"threshold", 7.0}})) << out.dump();
    }
    EXPECT_TRUE(logs.contains("web process ended (crashed); loading the page again"));

    // The third end within the minute: given up, and said so.
    ASSERT_EQ(testing::run_in_page(view, kListenOld, 20s), json(true));
    Kill k{shell, 3100};
    kill_web_process(view, k);
    EXPECT_TRUE(testing::pump_main_loop_until([&] { return logs.contains("the page is not loaded again"); }, 30s));
    EXPECT_FALSE(webkit_web_view_is_loading(view));

    // The window says so, and its button loads the page again.
    GtkInfoBar* bar = nullptr;
    ASSERT_TRUE(testing::pump_main_loop_until([&] { return (bar = shown_info_bar(view)) != nullptr; }, 30s))
        << "the window says nothing";
    EXPECT_NE(bar_text(bar).find("перестала работать"), std::string::npos) << bar_text(bar);
    gtk_info_bar_response(bar, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(testing::wait_for_new_page(view)) << "the button did not load the page";
    EXPECT_EQ(shown_info_bar(view), nullptr);
    json out = testing::run_in_page(view, kNewPage, 60s);
    EXPECT_EQ(out, json({{"got", {3100}}, {"engine", "ready"}, {"threshold", 7.0}})) << out.dump();
    finished = true;
  });
  EXPECT_TRUE(finished);
}

// Long answers that wait for a page whose web process then dies (the page,
// busy, had not read them) are let go with it: after the page is loaded
// again its own long answers pass a bound that had room for three.
TEST(WebProcess, LongAnswersWaitingForTheLostPageGiveTheirBytesBack) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 4096;
  options.max_waiting_reply_bytes = (std::size_t{7} << 20) / 2;
  log::Capture logs;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold 1048576\non memory.stats release\n",
      [&](WebKitWebView* view) {
        auto shell = testing::fixture_shell();
        ASSERT_TRUE(shell);
        // Four answers of 1 MiB come while the page is busy: three wait for
        // it, the fourth is refused.
        // Nothing waits for this script: it keeps the page busy until its
        // web process is killed.
        constexpr const char* kBusy =
            "window.__old = true; const ipc = window.__TALMIRA_IPC__;"
            "for (let i = 0; i < 4; i++) ipc.invoke('engine_call', { method: 'session.create', params: { i } }).catch(() => {});"
            "ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 4 } }).catch(() => {});"
            "const end = performance.now() + 120000; while (performance.now() < end) {}";
        webkit_web_view_evaluate_javascript(view, kBusy, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(testing::pump_main_loop_until(
            [&] { return logs.contains("would take the answers waiting for the page past"); }, 60s))
            << "the answers did not come";
        Kill k{shell, 3200};
        kill_web_process(view, k);
        ASSERT_TRUE(testing::wait_for_new_page(view)) << "the page did not come back";
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const out = [];
for (let i = 0; i < 3; i++) {
  const held = ipc.invoke('engine_call', { method: 'session.create', params: { i } });
  await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
  out.push(await held.then((v) => v.pad.length, (e) => e.code || String(e)));
}
return out;
)JS", 60s);
        EXPECT_EQ(out, json({1048576, 1048576, 1048576})) << out.dump();
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
