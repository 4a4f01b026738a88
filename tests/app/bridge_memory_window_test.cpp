// The core's memory comes back after the page has taken what the shell
// handed it, through the real window: direct answers of close to 1 MiB (a
// script call's argument each) and thousands of events. Measured as the
// core's resident size in the tree without sanitizers, where WebKit's own
// allocator is on; the bounds leave room for noise, not for the bytes sent.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The core's resident size now, in MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

constexpr std::size_t kPad = 900 * 1024;

std::string direct_answer_engine() {
  return "ready\non review.resolve reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"pad\":\"" +
         std::string(kPad, 'x') + "\"}}\n";
}

// `n` answers of kPad bytes, one after another; how many came whole.
std::string answers(int n) {
  return "const ipc = window.__TALMIRA_IPC__; let whole = 0;\n"
         "for (let i = 0; i < " + std::to_string(n) + "; i++) {\n"
         "  const v = await ipc.invoke('engine_call', { method: 'review.resolve', params: {} });\n"
         "  if (v.pad.length === " + std::to_string(kPad) + ") whole++;\n"
         "}\n"
         "return whole;";
}

constexpr const char* kListen = R"JS(
const ipc = window.__TALMIRA_IPC__;
window.__events = 0;
const h = ipc.transformCallback((r) => { if (r.payload.pad.length > 0) window.__events++; });
await ipc.invoke('plugin:event|listen', { event: 'engine://status', target: { kind: 'Any' }, handler: h });
return true;
)JS";

TEST(BridgeMemory, DirectAnswersAndEventsGiveTheCoresMemoryBack) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, direct_answer_engine(), [&](WebKitWebView* view) {
    auto shell = testing::fixture_shell();
    ASSERT_TRUE(shell);
    {
      SCOPED_TRACE("300 direct answers of 900 KiB and a reload");
      // A first few, so that what stays for good (caches, the web view's
      // own first allocations) is there before the measure.
      ASSERT_EQ(testing::run_in_page(view, answers(20), 120s), json(20));
      const double before = resident_mib();
      ASSERT_EQ(testing::run_in_page(view, answers(300), 600s), json(300));
      const double after_answers = resident_mib();
      ASSERT_EQ(testing::run_in_page(view, "window.__old = true; return true;", 20s), json(true));
      webkit_web_view_reload(view);
      ASSERT_TRUE(testing::wait_for_new_page(view)) << "the page did not come back";
      const double after_reload = resident_mib();
      std::printf("300 direct answers of 900 KiB: resident %.0f MiB before, %.0f after, %.0f after a reload\n", before,
                  after_answers, after_reload);
      // 300 answers of 900 KiB are 264 MiB.
      EXPECT_LT(after_reload - before, 96.0) << "the answers stay in the core";
    }
    {
      SCOPED_TRACE("10,000 events of 8 KiB");
      ASSERT_EQ(testing::run_in_page(view, kListen, 20s), json(true));
      const std::string pad(8 * 1024, 'e');
      auto emit_and_wait = [&](int from, int to) {
        for (int i = from; i < to; ++i)
          EXPECT_TRUE(shell->emit("engine://status", nlohmann::ordered_json{{"state", "ready"}, {"seq", i}, {"pad", pad}}).ok());
        const std::string got = "return window.__events >= " + std::to_string(to) + ";";
        return testing::pump_main_loop_until([&] { return testing::try_run_in_page(view, got, 10s) == json(true); },
                                             120s);
      };
      ASSERT_TRUE(emit_and_wait(0, 500)) << "the first events did not reach the page";
      const double before = resident_mib();
      for (int from = 500; from < 10500; from += 500)
        ASSERT_TRUE(emit_and_wait(from, from + 500)) << "events up to " << from + 500 << " did not reach the page";
      const double after = resident_mib();
      std::printf("10,000 events of 8 KiB: resident %.0f MiB before, %.0f after\n", before, after);
      // 10,000 events of 8 KiB are 78 MiB.
      EXPECT_LT(after - before, 32.0) << "the events stay in the core";
    }
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
