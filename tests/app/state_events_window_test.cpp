// State events through the real window: the engine's status reaches the
// page step by step, in order, however busy the page and the progress
// deliveries are; one that came while nobody listened reaches the page's
// first listener of it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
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
          ASSERT_TRUE(testing::pump_main_loop_until(
              [&] {
                return testing::run_in_page(view, "return window.__fixtureLoaded === true && !window.__old;", 20s) ==
                       json(true);
              },
              30s));
          json out = testing::run_in_page(view, std::string(kHelpers) + kUnheard, 90s);
          EXPECT_EQ(out["code"], "ENGINE_RESTARTED") << out.dump();
          EXPECT_EQ(out["states"], json({"restarting", "ready"})) << out.dump();
        }
        finished = true;
      });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
