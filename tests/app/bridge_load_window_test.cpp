// A thousand commands at once through the real page bridge in the real
// window, against the real core and the fake engine: quick commands, engine
// calls that answer at once, engine calls that report progress first, and
// calls the shell or the argument reading refuses. Every call is answered
// once and by its own answer, and no progress event of a request reaches
// the page after that request's reply, as replies and events leave through
// one queue in the order they were made.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Fires every call without waiting in between; each settles into one entry
// of `results` and one "reply" entry of the shared log, where the progress
// events land too.
constexpr const char* kFireAll = R"JS(
const ipc = window.__TALMIRA_IPC__;
const log = [];
const handler = ipc.transformCallback((r) => log.push({ event: r.payload.id, stage: r.payload.stage }));
await ipc.invoke('plugin:event|listen', { event: 'engine://progress', target: { kind: 'Any' }, handler });
const rid = (i) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0');
const echoed = (v, i, method) => {
  const line = JSON.parse(v.line);
  return line.method === method && line.params.token === i;
};
const kinds = [
  (i) => [ipc.invoke('engine_call', { method: 'session.create', params: { token: i }, request_id: rid(i) }),
          (v) => echoed(v, i, 'session.create'), null],
  (i) => [ipc.invoke('engine_call', { method: 'memory.stats', params: { token: i }, request_id: rid(i) }),
          (v) => echoed(v, i, 'memory.stats'), null],
  (i) => [ipc.invoke('engine_status', {}), (v) => v.state === 'ready', null],
  (i) => [ipc.invoke('settings_get', {}), (v) => v.threshold_pct === 5, null],
  (i) => [ipc.invoke('history_list', {}), (v) => Array.isArray(v) && v.length === 0, null],
  (i) => [ipc.invoke('app_info', { token: i }), (v) => v.engine.state === 'ready', null],
  (i) => [ipc.invoke('no_such_command_' + i, {}), null,
          (e) => typeof e === 'string' && e.includes('no_such_command_' + i + ' ')],
  (i) => [ipc.invoke('engine_call', { params: { token: i } }), null,
          (e) => typeof e === 'string' && e.includes('`method`')],
];
const calls = [];
for (let i = 0; i < 1000; i++) {
  const [promise, good, bad] = kinds[i % kinds.length](i);
  calls.push(promise.then(
    (v) => { log.push({ reply: i }); return { i, fine: !!good && good(v) }; },
    (e) => { log.push({ reply: i }); return { i, fine: !!bad && bad(e), e: String(e) }; }));
}
const results = await Promise.all(calls);
return { results, log };
)JS";

TEST(BridgeLoad, AThousandCallsAtOnceEachGetTheirOwnAnswerAfterTheirEvents) {
  testing::TempDir home;
  testing::use_home(home.path());
  // The fake engine: three progress lines before the answer of
  // session.create, the echo of the request line for every other method.
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create progress 3 1\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, kFireAll, 240s);
        ASSERT_TRUE(out.contains("results")) << out.dump().substr(0, 2000);
        const json& results = out["results"];
        const json& log = out["log"];
        ASSERT_EQ(results.size(), 1000u);
        for (const json& r : results) EXPECT_EQ(r["fine"], true) << r.dump();

        // Where each reply and each progress event of a request stands in the
        // page's log.
        std::map<int, std::size_t> reply_at;
        std::map<std::string, std::vector<std::size_t>> events_at;
        for (std::size_t k = 0; k < log.size(); ++k) {
          if (log[k].contains("reply")) {
            EXPECT_TRUE(reply_at.emplace(log[k]["reply"].get<int>(), k).second)
                << "answered twice: " << log[k];
          } else {
            events_at[log[k]["event"].get<std::string>()].push_back(k);
          }
        }
        EXPECT_EQ(reply_at.size(), 1000u);
        std::size_t slow = 0;
        for (int i = 0; i < 1000; i += 8, ++slow) {
          std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
          const auto& at = events_at[id];
          // Progress not yet delivered gives way to newer progress of the same
          // request, and what is left of it when the reply leaves is dropped.
          ASSERT_LE(at.size(), 3u) << id;
          for (std::size_t k : at)
            EXPECT_LT(k, reply_at[i]) << id << ": a progress event after the reply";
        }
        EXPECT_LE(events_at.size(), slow) << "progress for a request that reported none";
        finished = true;
      });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
