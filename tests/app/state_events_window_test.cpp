// State events through the real window: the engine's status reaches the
// page step by step, in order, however busy the page and the progress
// deliveries are; one that came while nobody listened reaches the page's
// first listener of it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/joined_work.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Waits in the page until the engine says it is ready again.
constexpr const char* kHelpers = R"JS(
const ipc = window.__TALMIRA_IPC__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const engineReady = async () => {
  while ((await ipc.invoke('engine_status', {})).state !== 'ready') await pause(20);
};
const outcome = async (p) => {
  try { return { value: await p }; } catch (e) { return { error: e }; }
};
)JS";

// Every progress event keeps the page busy for longer than a restart takes,
// and six calls the engine holds have sent one each, so the deliveries of
// progress are all under way, and more wait, when the engine crashes (a
// second after the call's first progress) and comes back.
constexpr const char* kBusy = R"JS(
const states = [];
let progress = 0;
const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} };
const onProgress = ipc.transformCallback(() => { progress++; busy(2500); });
const onStatus = ipc.transformCallback((r) => states.push(r.payload.state));
await ipc.invoke('plugin:event|listen', { event: 'engine://progress', target: { kind: 'Any' }, handler: onProgress });
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: onStatus });
// All in one turn: the page is busy with their progress while the engine
// crashes, not only afterwards.
const held = [];
for (let i = 0; i < 6; i++) held.push(outcome(ipc.invoke('engine_call', { method: 'memory.stats', params: {} })));
const call = await outcome(ipc.invoke('engine_call', { method: 'analysis.run', params: {}, request_id: '00000000-0000-4000-8000-0000000051a1' }));
const heldCodes = [...new Set((await Promise.all(held)).map((o) => o.error && o.error.code))];
await engineReady();
// The status events were sent before engine_status answered "ready";
// a moment for the last one's script call to run.
for (let i = 0; i < 500 && states[states.length - 1] !== 'ready'; i++) await pause(20);
return { states, progress, code: call.error && call.error.code, heldCodes };
)JS";

// Nobody listens to the status while the engine restarts; the first
// listener then hears what it missed, in order.
constexpr const char* kUnheard = R"JS(
const call = await outcome(ipc.invoke('engine_call', { method: 'session.close', params: {} }));
await engineReady();
const states = [];
const onStatus = ipc.transformCallback((r) => states.push(r.payload.state));
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: onStatus });
for (let i = 0; i < 200 && states.length < 2; i++) await pause(20);
await pause(100);  // room for any event that should not come
return { states, code: call.error && call.error.code };
)JS";

TEST(StateEvents, TheEnginesStatusReachesABusyPageStepByStep) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      "ready\non memory.stats hold_signal\non analysis.run progress_crash 10 100 3\non session.close crash 3\n",
      [&](WebKitWebView* view) {
        {
          SCOPED_TRACE("a busy page and progress across a crash");
          json out = testing::run_in_page(view, std::string(kHelpers) + kBusy, 90s);
          EXPECT_EQ(out["code"], "ENGINE_RESTARTED") << out.dump();
          EXPECT_EQ(out["heldCodes"], json({"ENGINE_RESTARTED"})) << out.dump();
          // The first "ready" is the start's, which came before the page listened.
          EXPECT_EQ(out["states"], json({"ready", "restarting", "ready"})) << out.dump();
          std::printf("states the busy page received: %s after %lld progress events\n", out["states"].dump().c_str(),
                      out["progress"].get<long long>());
        }
        {
          SCOPED_TRACE("a new page that listens only after the restart");
          ASSERT_EQ(testing::run_in_page(view, "window.__old = true; return true;", 20s), json(true));
          webkit_web_view_reload(view);
          ASSERT_TRUE(testing::wait_for_new_page(view));
          json out = testing::run_in_page(view, std::string(kHelpers) + kUnheard, 90s);
          EXPECT_EQ(out["code"], "ENGINE_RESTARTED") << out.dump();
          EXPECT_EQ(out["states"], json({"restarting", "ready"})) << out.dump();
        }
        finished = true;
      });
  EXPECT_TRUE(finished);
}

// One listen round: listens to the engine's status, takes what comes with
// a test's sequence number until it has `want`, and stops listening. The
// round goes on from the delivery that brings the last one wanted, not from
// a timer: while statuses come faster than a busy page takes them, its
// timers wait behind the deliveries, and a round that looked at the count
// only between pauses would not stop listening before the flood ends (which
// is only after the round has answered). A round that does not get them
// all answers what it got after 20 s.
std::string listen_round(int want) {
  return std::string(kHelpers) + "const want = " + std::to_string(want) + ";\n" + R"JS(
const got = [];
let enough;
const reached = new Promise((r) => { enough = r; });
const h = ipc.transformCallback((r) => {
  if (r.payload && typeof r.payload.seq === 'number') got.push(r.payload.seq);
  if (got.length >= want) enough();
});
const id = await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: h });
await Promise.race([reached, pause(20000)]);
await ipc.invoke('plugin:event|unlisten', { event: 'engine://status', eventId: id });
ipc.unregisterCallback(h);
return got;
)JS";
}

nlohmann::ordered_json seq_status(long seq) { return nlohmann::ordered_json{{"state", "ready"}, {"seq", seq}}; }

// A status waits while nobody listens; more are emitted, one each
// millisecond, while the page's listen is on its way. The first listener
// gets them all in the order they were emitted, round after round.
TEST(StateEvents, ThoseThatWaitedReachTheFirstListenerBeforeNewerOnes) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto shell = testing::fixture_shell();
    ASSERT_TRUE(shell);
    std::atomic<long> seq{0};
    int out_of_order = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_TRUE(shell->emit("engine://status", seq_status(seq++)).ok());
      std::atomic<bool> stop{false};
      json got;
      {
        testing::JoinedWork work;
        work.on_leave([&] { stop = true; });
        work.thread([&] {
          while (!stop) {
            (void)shell->emit("engine://status", seq_status(seq++));
            std::this_thread::sleep_for(1ms);
          }
        });
        got = testing::run_in_page(view, listen_round(4), 60s);
      }
      ASSERT_TRUE(got.is_array() && got.size() >= 4) << got.dump();
      for (std::size_t k = 1; k < got.size(); ++k)
        if (got[k].get<long>() <= got[k - 1].get<long>()) {
          ++out_of_order;
          ADD_FAILURE() << "round " << round << ": " << got.dump();
          break;
        }
    }
    EXPECT_EQ(out_of_order, 0) << "of " << kRounds << " rounds";
    finished = true;
  });
  EXPECT_TRUE(finished);
}

// The page about to be replaced listens to the status (and marks itself).
constexpr const char* kListenAsTheOldPage = R"JS(
window.__old = true;
window.__got = [];
const h = ipc.transformCallback((r) => window.__got.push(r.payload.seq));
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: h });
return true;
)JS";

// The page reloads itself; a status emitted once the new load has started,
// before it commits, goes to the new page, not to the one going away.
TEST(StateEvents, OneEmittedDuringAReloadReachesTheNewPage) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto shell = testing::fixture_shell();
    ASSERT_TRUE(shell);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_EQ(testing::run_in_page(view, std::string(kHelpers) + kListenAsTheOldPage, 20s), json(true));
      // Emitted from the load's start, as the page's own reload would meet it.
      struct Started {
        std::shared_ptr<platform::Shell> shell;
        long seq;
        bool emitted = false;
      } started{shell, 1000 + round};
      gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                          auto* s = static_cast<Started*>(p);
                                          if (e != WEBKIT_LOAD_STARTED || s->emitted) return;
                                          s->emitted = true;
                                          (void)s->shell->emit("engine://status", seq_status(s->seq));
                                        }),
                                        &started);
      testing::run_in_page(view, "setTimeout(() => location.reload(), 0); return true;", 20s);
      bool loaded = testing::wait_for_new_page(view, "__old", [&] { return started.emitted; });
      g_signal_handler_disconnect(view, handler);
      ASSERT_TRUE(loaded);
      json got = testing::run_in_page(view, listen_round(1), 60s);
      EXPECT_EQ(got, json({1000 + round})) << "the page going away heard it";
    }
    finished = true;
  });
  EXPECT_TRUE(finished);
}

// A load replaced by a newer one before it committed (WebKit fails it as
// cancelled): a status emitted from its start waits on for the newer load's
// page and reaches that page, not the one going away.
TEST(StateEvents, OneHeldForALoadThatANewerOneReplacedReachesTheNewerPage) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto shell = testing::fixture_shell();
    ASSERT_TRUE(shell);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_EQ(testing::run_in_page(view, std::string(kHelpers) + kListenAsTheOldPage, 20s), json(true));
      // At the first load's start: the status, then the load that replaces it.
      struct Replaced {
        std::shared_ptr<platform::Shell> shell;
        long seq;
        int started = 0;
        bool failed = false;
      } replaced{shell, 2000 + round};
      gulong on_start = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                                           auto* r = static_cast<Replaced*>(p);
                                           if (e != WEBKIT_LOAD_STARTED || r->started++ > 0) return;
                                           (void)r->shell->emit("engine://status", seq_status(r->seq));
                                           webkit_web_view_load_uri(v, "app://localhost/index.html?second");
                                         }),
                                         &replaced);
      gulong on_fail = g_signal_connect(view, "load-failed",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer p) -> gboolean {
                                          static_cast<Replaced*>(p)->failed = true;
                                          return FALSE;
                                        }),
                                        &replaced);
      webkit_web_view_load_uri(view, "app://localhost/index.html?first");
      bool loaded = testing::wait_for_new_page(view, "__old", [&] { return replaced.started >= 2; });
      g_signal_handler_disconnect(view, on_start);
      g_signal_handler_disconnect(view, on_fail);
      ASSERT_TRUE(loaded);
      EXPECT_TRUE(replaced.failed) << "the first load was not cancelled";
      json got = testing::run_in_page(view, listen_round(1), 60s);
      EXPECT_EQ(got, json({2000 + round})) << "the page going away heard it";
    }
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
