// Answers on their way to the page are bounded in bytes all together,
// through the real window: while the page has not taken the answers made
// for it, one that would pass the bound is answered with the "too large"
// error instead, and once the page has taken them, large answers pass
// again. The full-size case (48 answers of 60 MiB at once) is a heavy test
// of its own and prints the core's peak memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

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

constexpr const char* kTooLarge =
    "Ответ программы слишком велик, чтобы показать его. Напишите нам через «Обратную связь».";
constexpr const char* kRefusedLine = "would take the answers waiting for the page past";

// Resident and peak resident memory of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t refusals(const log::Capture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.text.find(kRefusedLine) != std::string::npos) ++n;
  return n;
}

// `count` engine calls the engine holds; their promises wait in the page.
std::string start_held(int count) {
  return "const ipc = window.__TALMIRA_IPC__; window.__held = []; for (let i = 0; i < " + std::to_string(count) +
         "; i++) window.__held.push(ipc.invoke('engine_call', { method: 'session.create', params: { i } })"
         ".then((v) => ({ i: JSON.parse(v.line).params.i, pad: v.pad.length }), (e) => ({ code: e.code, message: e.message })));"
         " return true;";
}

constexpr const char* kRelease =
    "window.__released = window.__TALMIRA_IPC__.invoke('engine_call', { method: 'memory.stats', params: {} })"
    ".then(() => 'ok', (e) => e.code); return true;";

// The fake engine: it records what it gets, holds every session.create and
// answers it with `pad` bytes once a memory.stats comes.
std::string held_answers_engine(const fs::path& record, std::size_t pad) {
  return "record " + record.string() + "\nready\non session.create hold " + std::to_string(pad) +
         "\non memory.stats release\n";
}

constexpr const char* kCollect = R"JS(
const answers = await Promise.all(window.__held);
const released = await window.__released;
const ok = answers.filter((a) => a.pad !== undefined);
const refused = answers.filter((a) => a.code !== undefined);
return { ok: ok.length, pads: [...new Set(ok.map((a) => a.pad))], refused: refused.length,
         codes: [...new Set(refused.map((a) => a.code))], messages: [...new Set(refused.map((a) => a.message))],
         released };
)JS";

struct Round {
  json out;
  long peak_kib = 0;
};

// Holds `count` calls of `pad` bytes each in the engine, releases them all
// at once and, without letting the main loop run (so that the page takes
// nothing meanwhile), waits until `refused_at_least` answers were refused;
// then lets the page take everything.
Round held_round(WebKitWebView* view, const fs::path& record, int count, std::size_t refused_at_least,
                 const log::Capture& logs, std::chrono::seconds limit = 280s) {
  Round r;
  std::size_t before = lines_in(record);
  EXPECT_EQ(testing::run_in_page(view, start_held(count), 20s), json(true));
  EXPECT_TRUE(testing::pump_main_loop_until([&] { return lines_in(record) >= before + count; }, 60s))
      << "the calls did not reach the engine";
  std::size_t refused_before = refusals(logs);
  EXPECT_EQ(testing::run_in_page(view, kRelease, 20s), json(true));
  auto deadline = runtime::deadline_after(120s);
  while (refusals(logs) < refused_before + refused_at_least && runtime::Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  r.out = testing::run_in_page(view, kCollect, limit);
  r.peak_kib = status_kib("VmHWM:");
  return r;
}

TEST(ReplyBytes, PastTheBoundAnswersAreTheTooLargeErrorUntilThePageTakesThem) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options{false, false};
  // Room for three of the answers below, not for four.
  constexpr std::size_t kPad = std::size_t{1} << 20;
  options.max_waiting_reply_bytes = 3 * kPad + kPad / 2;
  log::Capture logs;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      held_answers_engine(home / "requests", kPad),
      [&](WebKitWebView* view) {
        {
          SCOPED_TRACE("twelve at once while the page takes none");
          Round r = held_round(view, home / "requests", 12, 9, logs);
          EXPECT_EQ(r.out, json({{"ok", 3},
                                 {"pads", {kPad}},
                                 {"refused", 9},
                                 {"codes", {"INTERNAL"}},
                                 {"messages", {kTooLarge}},
                                 {"released", "ok"}}))
              << r.out.dump();
        }
        {
          SCOPED_TRACE("once the page has taken them, the room is there again");
          Round r = held_round(view, home / "requests", 3, 0, logs);
          EXPECT_EQ(r.out["ok"], 3) << r.out.dump();
          EXPECT_EQ(r.out["refused"], 0) << r.out.dump();
        }
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

// Answers below the direct limit (the message's own reply), taken one after
// another: each gives its bytes back once the web view has it, so eight of
// 512 KiB pass a bound with room for fewer than seven.
TEST(ReplyBytes, DirectAnswersGiveTheirBytesBack) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options{false, false};
  options.max_waiting_reply_bytes = (std::size_t{7} << 20) / 2;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, "ready\non session.create hold 524288\non memory.stats release\n",
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const out = [];
for (let i = 0; i < 8; i++) {
  const held = ipc.invoke('engine_call', { method: 'session.create', params: { i } });
  await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
  out.push(await held.then((v) => v.pad.length, (e) => e.code || String(e)));
}
return out;
)JS", 120s);
        EXPECT_EQ(out, json(std::vector<int>(8, 524288))) << out.dump();
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

// 150 long answers (4 MiB, past the direct limit) one after another: the
// core's memory comes back to within 50 MiB of where it began.
TEST(ReplyBytesHeavy, LongAnswersOneAfterAnotherGiveTheirMemoryBack) {
  testing::TempDir home;
  testing::use_home(home.path());
  constexpr long kPad = 4L << 20;
  constexpr int kCount = 150;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      "ready\non session.create hold " + std::to_string(kPad) + "\non memory.stats release\n",
      [&](WebKitWebView* view) {
        const std::string one_by_one = "const count = " + std::to_string(kCount) + ";\n" + R"JS(
const ipc = window.__TALMIRA_IPC__;
let ok = 0;
const bad = [];
for (let i = 0; i < count; i++) {
  const held = ipc.invoke('engine_call', { method: 'session.create', params: { i } });
  await ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
  await held.then((v) => { if (v.pad.length === )JS" + std::to_string(kPad) + R"JS() ok++; else bad.push(v.pad.length); },
                  (e) => bad.push(e.code || String(e)));
}
return { ok, bad: bad.slice(0, 5) };
)JS";
        // A first round, so that what the first answers set up for good is
        // in the figure before.
        testing::run_in_page(view, "const ipc = window.__TALMIRA_IPC__; const h = ipc.invoke('engine_call', "
                                   "{ method: 'session.create', params: {} }); await ipc.invoke('engine_call', "
                                   "{ method: 'memory.stats', params: { held: 1 } }); await h; return true;",
                             60s);
        const long before = status_kib("VmRSS:");
        json out = testing::run_in_page(view, one_by_one, 1700s);
        EXPECT_EQ(out, json({{"ok", kCount}, {"bad", json::array()}})) << out.dump();
        const long right_after = status_kib("VmRSS:");
        // The web view lets the last responses go a moment after the page
        // has read them.
        testing::pump_main_loop_until([&] { return status_kib("VmRSS:") < before + 50 * 1024; }, 30s);
        const long after = status_kib("VmRSS:");
        std::printf("%d long answers of 4 MiB one after another: core RSS %ld MiB before, %ld MiB right after, "
                    "%ld MiB once settled\n",
                    kCount, before / 1024, right_after / 1024, after / 1024);
        EXPECT_LT(after, before + 50 * 1024);
        finished = true;
      });
  EXPECT_TRUE(finished);
}

// 48 answers of 60 MiB at once, with the product's bounds. The page takes
// them as they come, so few wait at a time; what stays after is the web
// view's own copies of the texts it took.
TEST(ReplyBytesHeavy, FortyEightAnswersOfSixtyMebibytesAtOnce) {
  testing::TempDir home;
  testing::use_home(home.path());
  constexpr std::size_t kPad = std::size_t{60} << 20;
  constexpr int kCount = 48;
  // The fake engine makes all 2.8 GiB before it writes the first answer:
  // on a busy machine that passes the product's 180 s of silence.
  EngineConfig engine;
  engine.request_timeout = 1800s;
  log::Capture logs;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH,
      held_answers_engine(home / "requests", kPad),
      [&](WebKitWebView* view) {
        long rss_before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        // The page takes answers as they come: no wait without the main loop.
        // Minutes in a sanitizer build: 2.8 GiB of answers are read and parsed.
        Round r = held_round(view, home / "requests", kCount, 0, logs, 1700s);
        ASSERT_TRUE(r.out.contains("ok")) << r.out.dump().substr(0, 2000);
        EXPECT_EQ(r.out["ok"].get<int>() + r.out["refused"].get<int>(), kCount) << r.out.dump();
        EXPECT_EQ(r.out["released"], "ok");
        if (r.out["ok"].get<int>() > 0) {
          EXPECT_EQ(r.out["pads"], json({kPad}));
        }
        if (r.out["refused"].get<int>() > 0) {
          EXPECT_EQ(r.out["codes"], json({"INTERNAL"}));
        }
        std::printf("%d answers of 60 MiB at once: %d reached the page, %d answered \"too large\"; core peak RSS "
                    "%ld MiB (%ld MiB before), %ld MiB after\n",
                    kCount, r.out["ok"].get<int>(), r.out["refused"].get<int>(), r.peak_kib / 1024,
                    rss_before / 1024, status_kib("VmRSS:") / 1024);
        finished = true;
      },
      platform::ShellOptions{false, false}, engine);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
