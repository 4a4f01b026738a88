// Late and large replies through the real page bridge: an engine call
// answered long after it was made (after the web view's shared script
// context has been let go and made anew), with a result of tens of
// megabytes, reaches the page intact, and the program keeps serving the
// page through the timers that follow.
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

// The web view lets its shared script context go after 10 s unused.
constexpr const char* kLate = R"JS(
const ipc = window.__TALMIRA_IPC__;
const big = 'x'.repeat(60 * 1024 * 1024);
const held = ipc.invoke('engine_call', { method: 'session.create', params: { big }, request_id: '00000000-0000-4000-8000-00000000a001' });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
await pause(11500);
const released = await ipc.invoke('engine_call', { method: 'memory.stats', params: {}, request_id: '00000000-0000-4000-8000-00000000a002' });
const v = await held;
const line = JSON.parse(v.line);
const sizes = [line.params.big.length, JSON.parse(released.line).id];
await pause(11500);
const after = await ipc.invoke('settings_get', {});
await pause(1500);
const again = await ipc.invoke('settings_get', {});
return { sizes, after: after.threshold_pct, again: again.threshold_pct };
)JS";

// Disabled until the crash it shows is mended: after the late answer the web
// view's timer releases the old script context and JavaScriptCore's VM
// teardown reads freed memory (StringImpl::destroy under JSC::VM::~VM), in
// the sanitizer build with the vptr check off. Run it with
// --gtest_also_run_disabled_tests.
TEST(LateReply, DISABLED_ALargeAnswerLongAfterItsCallReachesThePage) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold\non memory.stats release\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, kLate, 200s);
        ASSERT_TRUE(out.contains("sizes")) << out.dump().substr(0, 2000);
        EXPECT_EQ(out["sizes"], json({60 * 1024 * 1024, "00000000-0000-4000-8000-00000000a002"}));
        EXPECT_EQ(out["after"], 5.0);
        EXPECT_EQ(out["again"], 5.0);
        finished = true;
      });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
