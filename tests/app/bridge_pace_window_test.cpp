// The long road's pace and order through the real window: a page script
// that replaces Promise.prototype.then (through which WebKit learns that a
// script call has finished) neither stalls a long answer nor leaves a call
// unsettled; messages under a key that is not the document's are refused
// short and never take a turn on the long road; answers made after a long
// one are not held behind it; a result's own member "then" is kept.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Long answers from 4 KiB on, in pieces of 64 KiB: review.resolve answers
// with 1 MiB (16 pieces), memory.stats with its echo (direct).
platform::ShellOptions small_pieces() {
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 4096;
  options.reply_piece_size = std::size_t{64} << 10;
  return options;
}

constexpr std::size_t kPad = std::size_t{1} << 20;

std::string engine_scenario() {
  // Appended, not joined with +: a literal in front of a temporary string is
  // a false -Warray-bounds of GCC 12 at -O3.
  return std::string("ready\non review.resolve reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"then\":\"kept\",\"pad\":\"")
      .append(kPad, 'x')
      .append("\"}}\non analysis.run reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"then\":{\"a\":1}}}\n");
}

// The messages the page posts, as the shell sees them.
struct Seen {
  std::vector<json> messages;
};

// Connected for the body's whole run; disconnected on every way out.
class Watch {
 public:
  explicit Watch(WebKitWebView* view) : ucm_(webkit_web_view_get_user_content_manager(view)) {
    handler_ = g_signal_connect(ucm_, "script-message-received::ipc",
                                G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                                  JSCValue* v = webkit_javascript_result_get_js_value(result);
                                  if (!jsc_value_is_string(v)) return;
                                  gchar* text = jsc_value_to_string(v);
                                  json m = json::parse(text, nullptr, false);
                                  g_free(text);
                                  if (m.is_object()) static_cast<Seen*>(p)->messages.push_back(std::move(m));
                                }),
                                &seen);
  }
  ~Watch() { g_signal_handler_disconnect(ucm_, handler_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Seen seen;

  // The acknowledged pieces, by call.
  std::map<std::string, int> acknowledged() const {
    std::map<std::string, int> out;
    for (const json& m : seen.messages)
      if (m.contains("took")) ++out[m.value("call", "")];
    return out;
  }

 private:
  WebKitUserContentManager* ucm_;
  gulong handler_ = 0;
};

// Each way a page script can replace Promise.prototype.then: a completion
// that never comes, and one that rejects.
struct Then {
  const char* what;
  const char* replacement;
};
const Then kThens[] = {
    {"a then that never settles", "function () { return this; }"},
    {"a then that rejects", "function (ok, bad) { if (typeof bad === 'function') bad('replaced'); return this; }"},
};

TEST(BridgePace, AReplacedPromiseThenHoldsUpNoLongAnswer) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, engine_scenario(),
      [&](WebKitWebView* view) {
        for (const Then& t : kThens) {
          SCOPED_TRACE(t.what);
          // Replaced after the script's first wait, so that this call's own
          // completion was asked of the real then; `await` asks no then.
          json out = testing::run_in_page(view, std::string(R"JS(
const ipc = window.__TALMIRA_IPC__;
await new Promise((r) => setTimeout(r, 0));
const saved = Promise.prototype.then;
Promise.prototype.then = )JS") + t.replacement + R"JS(;
const got = [];
try {
  // Three long answers at once and one after them: every call settles
  // with its own answer.
  const calls = [0, 1, 2].map(() => ipc.invoke('engine_call', { method: 'review.resolve', params: {} }));
  for (const c of calls) {
    try { const v = await c; got.push(v.pad.length); } catch (e) { got.push('rejected: ' + String(e)); }
  }
  const v = await ipc.invoke('engine_call', { method: 'review.resolve', params: {} });
  got.push(v.pad.length);
} finally {
  Promise.prototype.then = saved;
}
return got;
)JS",
                                          120s);
          EXPECT_EQ(out, json({kPad, kPad, kPad, kPad})) << out.dump();
        }
        finished = true;
      },
      small_pieces());
  EXPECT_TRUE(finished);
}

// A page script's raw messages under keys that are not the document's, each
// for a command whose refusal names it (64 KiB: past the direct limit),
// and a second "hello" that would make its key the document's: none is
// dispatched or takes a turn on the long road, so the only pieces the page
// acknowledges are those of its own long answer, which comes whole.
TEST(BridgePace, MessagesUnderAnotherKeyAreRefusedShort) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, engine_scenario(),
      [&](WebKitWebView* view) {
        Watch watch(view);
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const raw = (text) => window.webkit.messageHandlers.ipc.postMessage(text);
raw('{"hello":"a0"}');
const name = 'x'.repeat(64 << 10);
for (let i = 0; i < 40; i++)
  raw('{"cmd":"' + name + '","args":{},"call":"forged-' + i + '","key":"a' + (i % 2) + '"}');
raw('{"cmd":"engine_call","args":{"method":"review.resolve","params":{}},"call":"forged-x","key":"a0"}');
const v = await ipc.invoke('engine_call', { method: 'review.resolve', params: {} });
// Once a direct answer after it is back, anything the forged messages
// had set going would have been answered.
await ipc.invoke('engine_call', { method: 'memory.stats', params: {} });
return v.pad.length;
)JS",
                                       120s);
        EXPECT_EQ(out, json(kPad));
        const auto acks = watch.acknowledged();
        ASSERT_EQ(acks.size(), 1u) << json(acks).dump();
        const std::string own = acks.begin()->first;
        EXPECT_EQ(own.rfind("forged", 0), std::string::npos) << own;
        // Its 16 pieces and a few more: its text's head and closing brace.
        EXPECT_GE(acks.begin()->second, 16);
        EXPECT_LE(acks.begin()->second, 17);
        finished = true;
      },
      small_pieces());
  EXPECT_TRUE(finished);
}

// The order kept: replies and events leave in the order they were made,
// but a long answer reaches the page piece by piece at the page's pace, so
// a direct answer made after it, and an event emitted after it, may be
// there first; neither waits behind it.
//
// The engine holds the long request and answers it together with the direct
// one, in one write: the direct answer is made right after the long one,
// with no turn of the engine's between them, and the long one comes in 256
// pieces of 4 KiB, one with the page at a time. The direct answer is there
// first unless the core sits on it for 256 round trips to the page.
platform::ShellOptions tiny_pieces() {
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 4096;
  options.reply_piece_size = 4096;
  options.reply_pieces_in_flight = 1;
  return options;
}

TEST(BridgePace, WhatFollowsALongAnswerIsNotHeldBehindIt) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  const std::string scenario =
      "ready\non review.resolve hold " + std::to_string(kPad) + "\non memory.stats release\n";
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, scenario,
      [&](WebKitWebView* view) {
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const order = [];
const long = ipc.invoke('engine_call', { method: 'review.resolve', params: {} })
  .then((v) => order.push('long ' + v.pad.length));
// Answered once the long request is held: both answers leave the engine
// together, the long one first.
const direct = ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } })
  .then(() => order.push('direct'));
await Promise.all([long, direct]);
return order;
)JS",
                                         60s);
          EXPECT_EQ(out, json({"direct", "long " + std::to_string(kPad)})) << out.dump();
        }
        finished = true;
      },
      tiny_pieces());
  EXPECT_TRUE(finished);
}

// A result with a member "then" of its own keeps it, on the direct road and
// on the long one.
TEST(BridgePace, AResultsOwnMemberThenIsKept) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, engine_scenario(),
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const direct = await ipc.invoke('engine_call', { method: 'analysis.run', params: {} });
const long = await ipc.invoke('engine_call', { method: 'review.resolve', params: {} });
const plain = await ipc.invoke('engine_call', { method: 'memory.stats', params: {} });
return { direct: direct.then, long: long.then, plain: plain.then === undefined };
)JS",
                                       60s);
        EXPECT_EQ(out, json({{"direct", {{"a", 1}}}, {"long", "kept"}, {"plain", true}})) << out.dump();
        finished = true;
      },
      small_pieces());
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
