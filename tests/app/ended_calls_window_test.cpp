// Many engine calls that the engine holds, ended at once through the real
// page bridge: by the inactivity time-out (the first time-outs restart the
// engine, which ends the rest) and by the engine's exit. Every call gets its
// one answer, and the program serves the page afterwards. The count of
// calls comes from TALMIRA_ENDED_CALLS (a few hundred by default; the heavy
// entry ended_calls_heavy_window_test sends thousands). Calls that wait past
// the web view's 10 s release of its shared script context are the ones
// whose answers once let go of that context's last reference and with it
// destroyed its script engine from inside the shell's queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

long ended_calls() {
  const char* n = std::getenv("TALMIRA_ENDED_CALLS");
  long count = n ? std::atol(n) : 0;
  return count > 0 ? count : 300;
}

// How long the engine's silence lasts before a held call times out:
// TALMIRA_ENDED_CALLS_WAIT_S seconds, 20 by default.
std::chrono::seconds ended_calls_wait() {
  const char* n = std::getenv("TALMIRA_ENDED_CALLS_WAIT_S");
  long s = n ? std::atol(n) : 0;
  return std::chrono::seconds(s > 0 ? s : 20);
}

// Fires `count` calls the engine holds, then (when `release` names one),
// `hold_ms` later, the call that ends them; every answer is counted by its
// error code. Then the page asks for something else.
std::string fire_held(long count, const std::string& release, long hold_ms = 0) {
  return "const count = " + std::to_string(count) + ", holdMs = " + std::to_string(hold_ms) + ";\n" + R"JS(
const ipc = window.__TALMIRA_IPC__;
const rid = (i) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0');
const codes = {};
let settled = 0;
const calls = [];
for (let i = 0; i < count; i++) {
  calls.push(ipc.invoke('engine_call', { method: 'session.create', params: { i }, request_id: rid(i) }).then(
    () => { settled++; codes.answered = (codes.answered || 0) + 1; },
    (e) => { settled++; const c = (e && e.code) || String(e); codes[c] = (codes[c] || 0) + 1; }));
}
if (holdMs > 0) await new Promise((r) => setTimeout(r, holdMs));
)JS" + (release.empty() ? std::string()
                        : "ipc.invoke('engine_call', { method: '" + release +
                              "', params: { held: count }, request_id: rid(count) }).catch(() => {});\n") +
         R"JS(
await Promise.all(calls);
const info = await ipc.invoke('app_info', {});
return { codes, settled, info: !!info.engine };
)JS";
}

// The time-out: the engine holds everything and says nothing.
TEST(EndedCalls, HeldCallsEndedByTheTimeOutAnswerOnceEach) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long count = ended_calls();
  EngineConfig engine;
  engine.request_timeout = ended_calls_wait();
  engine.restart_backoff = {100ms, 100ms, 100ms};
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, fire_held(count, ""), std::chrono::seconds(240 + count / 20) + 2 * ended_calls_wait());
        ASSERT_TRUE(out.contains("codes")) << out.dump().substr(0, 2000);
        EXPECT_EQ(out["settled"], count);
        long ended = 0;
        for (const auto& [code, n] : out["codes"].items()) {
          EXPECT_TRUE(code == "ENGINE_TIMEOUT" || code == "ENGINE_RESTARTED") << code;
          ended += n.get<long>();
        }
        EXPECT_EQ(ended, count);
        EXPECT_EQ(out["info"], true);
        finished = true;
      },
      platform::ShellOptions{false, false}, engine);
  EXPECT_TRUE(finished);
}

// The engine's exit ends them all at once, after they waited past the web
// view's release of its shared script context (10 s unused).
TEST(EndedCalls, HeldCallsEndedByTheEnginesExitAnswerOnceEach) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long count = ended_calls();
  EngineConfig engine;
  engine.restart_backoff = {100ms, 100ms, 100ms};
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold\non memory.stats release_exit 3\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, fire_held(count, "memory.stats", 11000), std::chrono::seconds(240 + count / 20) + 2 * ended_calls_wait());
        ASSERT_TRUE(out.contains("codes")) << out.dump().substr(0, 2000);
        EXPECT_EQ(out["settled"], count);
        long ended = 0;
        for (const auto& [code, n] : out["codes"].items()) {
          EXPECT_TRUE(code.rfind("ENGINE_", 0) == 0) << code;
          ended += n.get<long>();
        }
        EXPECT_EQ(ended, count);
        EXPECT_EQ(out["info"], true);
        finished = true;
      },
      platform::ShellOptions{false, false}, engine);
  EXPECT_TRUE(finished);
}

// Calls made over minutes, in batches further apart than the web view
// keeps its shared script context (10 s unused), so that the calls of each
// batch came with a script context of their own; then the engine's exit
// ends them all at once.
TEST(EndedCalls, CallsMadeOverMinutesEndedAtOnceAnswerOnceEach) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long count = ended_calls();
  // Two batches by default; six in the heavy entry.
  const long batches = count > 1000 ? 6 : 2;
  EngineConfig engine;
  engine.restart_backoff = {100ms, 100ms, 100ms};
  engine.request_timeout = 3600s;
  bool finished = false;
  const std::string script = "const count = " + std::to_string(count) + ", batches = " + std::to_string(batches) +
                             ";\n" + R"JS(
const ipc = window.__TALMIRA_IPC__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const rid = (i) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0');
const codes = {};
let settled = 0;
const calls = [];
const per = Math.ceil(count / batches);
for (let b = 0, i = 0; b < batches; b++) {
  for (let k = 0; k < per && i < count; k++, i++) {
    calls.push(ipc.invoke('engine_call', { method: 'session.create', params: { i }, request_id: rid(i) }).then(
      () => { settled++; codes.answered = (codes.answered || 0) + 1; },
      (e) => { settled++; const c = (e && e.code) || String(e); codes[c] = (codes[c] || 0) + 1; }));
  }
  await pause(11000);
}
ipc.invoke('engine_call', { method: 'memory.stats', params: { held: count }, request_id: rid(count) }).catch(() => {});
await Promise.all(calls);
const info = await ipc.invoke('app_info', {});
return { codes, settled, info: !!info.engine };
)JS";
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold\non memory.stats release_exit 3\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, script, std::chrono::seconds(300 + count / 20));
        ASSERT_TRUE(out.contains("codes")) << out.dump().substr(0, 2000);
        EXPECT_EQ(out["settled"], count);
        long ended = 0;
        for (const auto& [code, n] : out["codes"].items()) {
          EXPECT_TRUE(code.rfind("ENGINE_", 0) == 0) << code;
          ended += n.get<long>();
        }
        EXPECT_EQ(ended, count);
        EXPECT_EQ(out["info"], true);
        finished = true;
      },
      platform::ShellOptions{false, false}, engine);
  EXPECT_TRUE(finished);
}

// Round after round, a call that waits past the web view's release of its
// shared script context (10 s unused), then the call that answers it: each
// round's answers come after the context their first call came with was let
// go by the web view. Two rounds by default, forty in the heavy entry.
TEST(EndedCalls, CallsThatOutliveTheirScriptContextRoundAfterRound) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long rounds = ended_calls() > 1000 ? 40 : 2;
  bool finished = false;
  const std::string script = "const rounds = " + std::to_string(rounds) + ";\n" + R"JS(
const ipc = window.__TALMIRA_IPC__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const out = [];
for (let k = 0; k < rounds; k++) {
  const held = ipc.invoke('engine_call', { method: 'session.create', params: { k } });
  await pause(10500);
  const released = await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
  const v = await held;
  out.push(v.pad.length === 2097152 && JSON.parse(v.line).params.k === k && !!released.line);
}
const info = await ipc.invoke('app_info', {});
return { fine: out.filter((x) => x).length, info: !!info.engine };
)JS";
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold 2097152\non memory.stats release\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, script, std::chrono::seconds(120 + 30 * rounds));
        EXPECT_EQ(out, json({{"fine", rounds}, {"info", true}})) << out.dump().substr(0, 2000);
        finished = true;
      });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
