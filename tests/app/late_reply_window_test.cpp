// Late and long answers through the real page bridge. An engine call
// answered long after it was made (after the web view's shared script
// context has been let go and made anew), with a result of megabytes (60 MiB
// in the heavy entry), reaches the page intact, and the program keeps serving the
// page through the timers that follow. Long answers reach the page as a
// script call named by the call they settle: every kind of answer settles
// its own call that way, an answer meant for a page that went away settles
// nothing on the next one (nor does the rest of one whose pieces had begun
// to come when the page was loaded anew), and an answer past the limit is
// an error.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The web view lets its shared script context go after 10 s unused.
constexpr const char* kLate = R"JS(
const ipc = window.__TALMIRA_IPC__;
const held = ipc.invoke('engine_call', { method: 'session.create', params: {}, request_id: '00000000-0000-4000-8000-00000000a001' });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
await pause(11500);
const released = await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 }, request_id: '00000000-0000-4000-8000-00000000a002' });
const v = await held;
const sizes = [v.pad.length, JSON.parse(v.line).method, JSON.parse(released.line).method];
await pause(11500);
const after = await ipc.invoke('settings_get', {});
await pause(1500);
const again = await ipc.invoke('settings_get', {});
return { sizes, after: after.threshold_pct, again: again.threshold_pct };
)JS";

// The answer's size in MiB: a few by default, past the direct reply's
// limit, so the answer takes the script path. TALMIRA_LATE_REPLY_MIB=60
// (the heavy entry late_reply_large_window_test) is the size that once
// crashed the program: the 60 MB answer, made a script value in this
// process, brought down the script engine when it was let go. Only that
// size shows that fault, and through the sanitizers it costs minutes.
long late_reply_mib() {
  const char* n = std::getenv("TALMIRA_LATE_REPLY_MIB");
  long mib = n ? std::atol(n) : 0;
  return mib > 0 ? mib : 4;
}

TEST(LateReply, ALargeAnswerLongAfterItsCallReachesThePage) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long size = late_reply_mib() * 1024 * 1024;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      "ready\non session.create hold " + std::to_string(size) + "\non memory.stats release\n",
      [&](WebKitWebView* view) {
        // 25 s of pauses and the answer's way through the sanitizers.
        json out = testing::run_in_page(view, kLate, std::chrono::seconds(120 + 3 * late_reply_mib()));
        ASSERT_TRUE(out.contains("sizes")) << out.dump().substr(0, 2000);
        EXPECT_EQ(out["sizes"], json({size, "session.create", "memory.stats"}));
        EXPECT_EQ(out["after"], 5.0);
        EXPECT_EQ(out["again"], 5.0);
        finished = true;
      });
  EXPECT_TRUE(finished);
}

// Every answer, however short, takes the script path here.
constexpr const char* kEveryKind = R"JS(
const ipc = window.__TALMIRA_IPC__;
const outcome = async (p) => {
  try { return { value: await p }; } catch (e) { return { error: e }; }
};
const settings = await outcome(ipc.invoke('settings_get', {}));
const refused = await outcome(ipc.invoke('history_append', {}));
const badArgs = await outcome(ipc.invoke('settings_set', {}));
const record = await outcome(ipc.invoke('generate_outputs', { session_id: 's', output_dir: '/o', mode: 'x' }));
// Held calls answered newest first: each settles its own promise.
const ids = [];
for (let i = 0; i < 40; i++) ids.push('00000000-0000-4000-8000-0000000b' + String(i).padStart(4, '0'));
const held = ids.map((id) => ipc.invoke('engine_call', { method: 'session.create', params: { i: id }, request_id: id }));
// Each command runs as a task of its own, so the calls reach the engine in
// any order, the release too: it waits in the engine until all 40 are held.
const releaseId = '00000000-0000-4000-8000-00000000c001';
const released = await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 40 }, request_id: releaseId });
const answers = await Promise.all(held);
const mine = answers.map((a, k) => JSON.parse(a.line).params.i === ids[k]);
return {
  threshold: settings.value && settings.value.threshold_pct,
  refused: typeof refused.error,
  badArgs: typeof badArgs.error,
  record: record.error && record.error.code,
  mine: mine.every((x) => x) && mine.length === 40,
  released: JSON.parse(released.line).params.held === 40,
};
)JS";

// Past the limit (1 MiB here) an answer is an error; just below it, intact.
constexpr const char* kLimit = R"JS(
const ipc = window.__TALMIRA_IPC__;
const outcome = async (p) => {
  try { return { value: await p }; } catch (e) { return { error: e }; }
};
const near = await outcome(ipc.invoke('engine_call', { method: 'analysis.run', params: { s: 'y'.repeat(900 * 1024) }, request_id: '00000000-0000-4000-8000-00000000d001' }));
const over = await outcome(ipc.invoke('engine_call', { method: 'analysis.run', params: { s: 'y'.repeat(2 * 1024 * 1024) }, request_id: '00000000-0000-4000-8000-00000000d002' }));
const after = await outcome(ipc.invoke('settings_get', {}));
return {
  near: near.value ? JSON.parse(near.value.line).params.s.length : near.error,
  over: over.error ? { kind: over.error.kind, code: over.error.code, message: over.error.message } : 'answered',
  after: after.value && after.value.threshold_pct,
};
)JS";

TEST(LongAnswers, SettleTheirOwnCallOnTheirOwnPageWithinTheLimit) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 0;
  options.max_reply_text = std::size_t{1} << 20;
  const fs::path requests = home / "requests";  // each request line the engine got
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      "record " + requests.string() + "\nready\non session.create hold\non memory.stats release\n",
      [&](WebKitWebView* view) {
        {
          SCOPED_TRACE("every kind of answer");
          json out = testing::run_in_page(view, kEveryKind, 60s);
          EXPECT_EQ(out, json({{"threshold", 5.0},
                               {"refused", "string"},
                               {"badArgs", "string"},
                               {"record", "INVALID_INPUT"},
                               {"mine", true},
                               {"released", true}}))
              << out.dump();
        }
        {
          SCOPED_TRACE("the page that asked went away");
          // A call of this page waits in the engine while the page loads anew.
          json started = testing::run_in_page(
              view,
              "window.__TALMIRA_IPC__.invoke('engine_call', { method: 'session.create', params: { page: 'old' },"
              " request_id: '00000000-0000-4000-8000-00000000e001' }); window.__before = true; return true;",
              20s);
          ASSERT_EQ(started, json(true));
          ASSERT_TRUE(testing::pump_main_loop_until(
              [&] { return testing::read_file(requests).find(R"("page":"old")") != std::string::npos; }, 60s));
          webkit_web_view_reload(view);
          ASSERT_TRUE(testing::wait_for_new_page(view, "__before"));
          // Its answer comes while the new page waits for calls of its own.
          json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const mine = ipc.invoke('engine_call', { method: 'session.create', params: { page: 'new' }, request_id: '00000000-0000-4000-8000-00000000e002' });
const released = await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 2 }, request_id: '00000000-0000-4000-8000-00000000e003' });
const v = await mine;
const s = await ipc.invoke('settings_get', {});
return { mine: JSON.parse(v.line).params.page, released: JSON.parse(released.line).params.held, threshold: s.threshold_pct };
)JS",
                                          30s);
          EXPECT_EQ(out, json({{"mine", "new"}, {"released", 2}, {"threshold", 5.0}}))
              << out.dump();
        }
        {
          SCOPED_TRACE("the limit");
          json out = testing::run_in_page(view, kLimit, 60s);
          EXPECT_EQ(out["near"], 900 * 1024) << out.dump().substr(0, 500);
          EXPECT_EQ(out["over"], json({{"kind", "internal"},
                                       {"code", "INTERNAL"},
                                       {"message", "Ответ программы слишком велик, чтобы показать его. Напишите нам "
                                                   "через «Обратную связь»."}}))
              << out.dump().substr(0, 500);
          EXPECT_EQ(out["after"], 5.0);
        }
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

// A long answer of 4 MiB in pieces of 4 KiB (a thousand calls, one after
// another) whose page is loaded anew once its first pieces have come: the
// rest goes nowhere and its bytes come back, so the new page's own answer of
// the same size passes a bound that has room for one, and is the only one
// read whole.
TEST(LongAnswers, APageLoadedAnewMidAnswerGetsNothingOfTheOldPagesAnswer) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 4096;
  options.reply_piece_size = 4096;
  options.max_waiting_reply_bytes = std::size_t{6} << 20;
  log::Capture logs;
  auto read_whole = [&logs] {
    int n = 0;
    for (const auto& r : logs.records())
      if (r.text.find("read by the page") != std::string::npos) ++n;
    return n;
  };
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold 4194304\non memory.stats release\n",
      [&](WebKitWebView* view) {
        json started = testing::run_in_page(view, R"JS(
window.__old = true;
const ipc = window.__TALMIRA_IPC__;
window.__outcome = 'waiting';
ipc.invoke('engine_call', { method: 'session.create', params: { page: 'old' } })
  .then(() => { window.__outcome = 'settled'; }, (e) => { window.__outcome = 'rejected'; });
await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
return true;
)JS", 60s);
        ASSERT_EQ(started, json(true));
        // Its pieces have begun to come, and it is not whole yet.
        json coming;
        ASSERT_TRUE(testing::pump_main_loop_until(
            [&] {
              coming = testing::run_in_page(
                  view, "return [performance.getEntriesByName('answer:fetch').length, window.__outcome];", 20s);
              return coming == json({1, "waiting"}) || coming[1] != "waiting";
            },
            60s));
        ASSERT_EQ(coming, json({1, "waiting"})) << "the answer came whole before the page could be loaded anew";
        webkit_web_view_reload(view);
        ASSERT_TRUE(testing::wait_for_new_page(view));
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const mine = ipc.invoke('engine_call', { method: 'session.create', params: { page: 'new' } });
await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
const v = await mine.then((v) => v, (e) => ({ error: e.code || String(e) }));
return v.error ? v.error : { page: JSON.parse(v.line).params.page, pad: v.pad.length };
)JS", 120s);
        EXPECT_EQ(out, json({{"page", "new"}, {"pad", 4194304}})) << out.dump().substr(0, 300);
        // The page has its answer before the call of its last piece has
        // finished here.
        EXPECT_TRUE(testing::pump_main_loop_until([&] { return read_whole() >= 1; }, 60s));
        EXPECT_EQ(read_whole(), 1) << "only the new page's answer was read whole";
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
