// A flood of progress for one request, through the real core and the real
// window: the page still gets its reply at once after the engine sent it,
// and the core's memory does not grow with the number of progress lines.
// Progress not yet delivered is replaced by newer progress of the same
// request, and whatever is left of it when the reply leaves is dropped, so
// no progress of a request reaches the page after its reply.
//
// TALMIRA_FLOOD_LINES sets the number of lines. The default, a few times
// the shell's bounds on waiting events, shows the merging and the order;
// that the core's memory stays flat shows only with many more, through the
// sanitizers a minute or more: the heavy entry
// progress_flood_large_window_test runs 100000.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Resident and peak resident memory of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

constexpr const char* kFlood = R"JS(
const ipc = window.__TALMIRA_IPC__;
const seen = { count: 0, last: 0, after: 0, ordered: true };
let replied = false;
const handler = ipc.transformCallback((r) => {
  if (r.payload.id !== '00000000-0000-4000-8000-00000000f100') return;
  // A page slower than any engine: each event costs it 5 ms, so the flood
  // outruns it on any machine and what the page cannot take in time must
  // be replaced, not queued.
  const until = performance.now() + 5;
  while (performance.now() < until) {}
  if (replied) seen.after++;
  if (r.payload.current <= seen.last) seen.ordered = false;
  seen.last = r.payload.current;
  seen.count++;
});
await ipc.invoke('plugin:event|listen', { event: 'engine://progress', target: { kind: 'Any' }, handler });
const started = Date.now();
const v = await ipc.invoke('engine_call', { method: 'memory.stats', params: {}, request_id: '00000000-0000-4000-8000-00000000f100' });
replied = true;
const at = Date.now();
// A moment for anything still under way to land after the reply.
await new Promise((r) => setTimeout(r, 200));
const quick = await ipc.invoke('settings_get', {});
return { at, started, ok: JSON.parse(v.line).method === 'memory.stats', seen, quick: quick.threshold_pct === 5 };
)JS";

TEST(ProgressFlood, TheReplyIsNotHeldUpAndMemoryStaysFlat) {
  long lines = 20000;
  if (const char* n = std::getenv("TALMIRA_FLOOD_LINES")) lines = std::atol(n);
  testing::TempDir home;
  testing::use_home(home.path());
  fs::path stamp = home / "reply-written";
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      "ready\non memory.stats flood " + std::to_string(lines) + " " + stamp.string() + "\n",
      [&](WebKitWebView* view) {
        long rss_before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        // Seconds where it takes a few; the ctest limit leaves room for the
        // window's start on top.
        json out = testing::run_in_page(view, kFlood, lines > 20000 ? 400s : 120s);
        long peak = status_kib("VmHWM:");
        ASSERT_TRUE(out.contains("at")) << out.dump().substr(0, 2000);
        EXPECT_TRUE(out["ok"].get<bool>());
        EXPECT_TRUE(out["quick"].get<bool>());

        std::ifstream in(stamp);
        long long written_ms = 0;
        in >> written_ms;
        ASSERT_GT(written_ms, 0);
        long long delay_ms = out["at"].get<long long>() - written_ms;
        long long engine_ms = written_ms - out["started"].get<long long>();
        const json& seen = out["seen"];
        long growth_mib = (peak - rss_before) / 1024;
        std::printf(
            "%ld progress lines: engine wrote them in %lld ms; reply reached the page %lld ms "
            "after it was "
            "written; %lld events reached the page; peak RSS %ld MiB (%ld MiB above the %ld MiB "
            "before)\n",
            lines, engine_ms, delay_ms, seen["count"].get<long long>(), peak / 1024, growth_mib,
            rss_before / 1024);

        // The reply waits for the lines before it to be read, not for their
        // events to be delivered: a flood of them costs the reply far less than
        // the engine took to send them, and a bounded amount of memory.
        EXPECT_LT(delay_ms, std::max<long long>(2000, engine_ms / 2));
        EXPECT_LT(growth_mib, 100);
        // The page takes at most 200 events a second: the rest was merged.
        EXPECT_LT(seen["count"].get<long long>(), lines / 2);
        EXPECT_TRUE(seen["ordered"].get<bool>());
        EXPECT_EQ(seen["after"], 0) << "progress of the request after its reply";
        finished = true;
      });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
