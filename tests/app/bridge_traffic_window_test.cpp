// The page's ordinary traffic through the real window, at the pace a busy
// page keeps: loops of a quick command answered as fast as they come, and
// engine answers of 10 KiB, 100 KiB and 900 KiB one after another. Every
// call is answered once with its own answer and the core lives through it.
// These show their faults only where WebKit's own allocator is on, so they
// run in the tree without sanitizers too (label `bridge`). The loops last
// TALMIRA_LOOP_SECONDS (40 by default).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

long loop_seconds() {
  const char* s = std::getenv("TALMIRA_LOOP_SECONDS");
  long n = s ? std::atol(s) : 0;
  return n > 0 ? n : 40;
}

// Four loops, each calling app_info as soon as its last call answered, for
// `seconds`; then one call more.
std::string quick_loops(long seconds) {
  return "const ms = " + std::to_string(seconds * 1000) + ";\n" + R"JS(
const ipc = window.__TALMIRA_IPC__;
const end = performance.now() + ms;
let answers = 0;
const bad = [];
const loop = async () => {
  while (performance.now() < end) {
    try {
      const info = await ipc.invoke('app_info', {});
      if (info && info.engine && typeof info.engine.state === 'string') answers++;
      else bad.push(JSON.stringify(info).slice(0, 200));
    } catch (e) {
      bad.push(String((e && e.code) || e));
    }
  }
};
await Promise.all([loop(), loop(), loop(), loop()]);
const after = await ipc.invoke('settings_get', {});
return { enough: answers >= 4, bad: bad.slice(0, 5), after: after.threshold_pct };
)JS";
}

TEST(BridgeTraffic, FourLoopsOfAQuickCommand) {
  testing::TempDir home;
  testing::use_home(home.path());
  const long seconds = loop_seconds();
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    json out = testing::run_in_page(view, quick_loops(seconds), std::chrono::seconds(seconds + 120));
    EXPECT_EQ(out, json({{"enough", true}, {"bad", json::array()}, {"after", 5.0}})) << out.dump();
    finished = true;
  });
  EXPECT_TRUE(finished);
}

// Answers of each size one after another, each of them whole.
struct Size {
  const char* method;
  long pad;
  int count;
};
constexpr Size kSizes[] = {
    {"review.resolve", 10L << 10, 2000},
    {"preview.calculation", 100L << 10, 300},
    {"session.close", 900L << 10, 40},
};

std::string sized_engine() {
  std::string s = "ready\n";
  for (const Size& z : kSizes)
    s += "on " + std::string(z.method) + " reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"pad\":\"" + std::string(z.pad, 'x') + "\"}}\n";
  return s;
}

constexpr const char* kOneAfterAnother = R"JS(
const ipc = window.__TALMIRA_IPC__;
let ok = 0;
const bad = [];
for (let i = 0; i < count; i++) {
  try {
    const v = await ipc.invoke('engine_call', { method, params: { i } });
    if (v.pad.length === pad) ok++;
    else bad.push(v.pad.length);
  } catch (e) {
    bad.push(String((e && e.code) || e));
  }
}
const info = await ipc.invoke('app_info', {});
return { ok, bad: bad.slice(0, 5), alive: !!info.engine };
)JS";

TEST(BridgeTraffic, AnswersOfTenHundredAndNineHundredKibOneAfterAnother) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, sized_engine(), [&](WebKitWebView* view) {
    for (const Size& z : kSizes) {
      SCOPED_TRACE(std::to_string(z.pad / 1024) + " KiB");
      std::string script = "const method = '" + std::string(z.method) + "', pad = " + std::to_string(z.pad) +
                           ", count = " + std::to_string(z.count) + ";\n" + kOneAfterAnother;
      json out = testing::run_in_page(view, script, 600s);
      EXPECT_EQ(out, json({{"ok", z.count}, {"bad", json::array()}, {"alive", true}})) << out.dump();
    }
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
