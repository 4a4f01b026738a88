// What a page script of the bridge's own page can do to calls that are not
// its own, through the real window: it learns call names the way any script
// of the document can (the resource entries of the long answers' reads, and
// whatever the page's own JSON, Map, Promise and Object.prototype show it),
// and then tries each public way in: a forged raw message under a waiting
// call's name, the shell's entries, reading the answer's address itself, and
// what its hooks caught. Every call is settled by its own answer only. An
// answer under a name nobody waits for gives its bytes back at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <functional>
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

// Long answers from 4 KiB on: session.create (held until a memory.stats)
// and review.resolve (at once) answer with 8 KiB.
platform::ShellOptions small_direct_limit() {
  platform::ShellOptions options{false, false};
  options.direct_reply_limit = 4096;
  return options;
}

std::string pad_engine(std::size_t pad) {
  return "ready\non session.create hold 8192\non memory.stats release\non review.resolve reply "
         "{\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"pad\":\"" +
         std::string(pad, 'x') + "\"}}\n";
}

// The hostile script's hooks, and its helpers on window.__t.
constexpr const char* kHooks = R"JS(
const ipc = window.__TALMIRA_IPC__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const caught = { names: [], entries: [] };
const note = (v) => { if (typeof v === 'string' && /^[0-9a-f]+-[0-9]+$/.test(v)) caught.names.push(v); };
const saved = { set: Map.prototype.set, then: Promise.prototype.then, stringify: JSON.stringify, parse: JSON.parse };
Map.prototype.set = function (k, v) {
  note(k);
  if (v && typeof v.resolve === 'function') caught.entries.push(v);
  return saved.set.call(this, k, v);
};
Object.defineProperty(Object.prototype, 'toJSON', {
  configurable: true, writable: true,
  value: function () { if (this && typeof this === 'object') { note(this.call); } return this; },
});
JSON.stringify = function (v, ...rest) { if (v && typeof v === 'object') note(v.call); return saved.stringify(v, ...rest); };
JSON.parse = function (t, ...rest) { return saved.parse(t, ...rest); };
Promise.prototype.then = function (...fns) { return saved.then.apply(this, fns); };
const settledBy = (p) => p.then(
  (v) => (v && v.line && saved.parse(v.line).method === 'session.create' && v.pad.length === 8192 ? 'own answer'
          : 'forged: ' + saved.stringify(v).slice(0, 80)),
  (e) => 'rejected: ' + saved.stringify(e).slice(0, 120));
const release = () => ipc.invoke('engine_call', { method: 'memory.stats', params: { held: 1 } });
const raw = (text) => window.webkit.messageHandlers.ipc.postMessage(text);
const restore = () => {
  Map.prototype.set = saved.set; Promise.prototype.then = saved.then;
  JSON.stringify = saved.stringify; JSON.parse = saved.parse;
  delete Object.prototype.toJSON;
};
window.__t = { ipc, pause, caught, saved, settledBy, release, raw, restore, polled: 0 };
// A first long answer: its read shows the document's call names.
const warmUp = ipc.invoke('engine_call', { method: 'session.create', params: {} });
await release();
return settledBy(warmUp);
)JS";

// One round: a victim call the engine holds (its name is `name`, as the
// test worked it out), the attack while it waits, then the genuine answer;
// what settled the victim. `attack` may leave a promise in `after`, awaited
// once the answer was let go.
std::string attack_round(const std::string& name, const std::string& attack) {
  return "const name = '" + name + "';\n" + R"JS(
const { ipc, pause, saved, settledBy, release, raw } = window.__t;
const victim = ipc.invoke('engine_call', { method: 'session.create', params: {} });
const outcome = settledBy(victim);
await pause(50);
let after = null;
)JS" + attack + R"JS(
await pause(200);
await release();
if (after) await after;
return outcome;
)JS";
}

struct Attack {
  const char* what;
  const char* script;
};
const Attack kAttacks[] = {
    {"a forged raw message under the victim's name",
     // Written out, not through JSON: the hooks catch what the bridge
     // shows them, not what this script writes.
     "const message = '{\"cmd\":\"engine_call\",\"args\":{\"method\":\"review.resolve\",\"params\":{}},\"call\":\"' + name;\n"
     "raw(message + '\"}');\n"
     "raw(message + '\",\"key\":\"a0\"}');\n"
     "await pause(300);"},
    {"the shell's entry for long answers",
     "for (const args of [[name], ['a0', name], [undefined, name]]) { try { ipc.__fetch(...args); } catch (e) {} }"},
    {"the shell's entry for answers",
     "const forged = saved.stringify({ ok: true, value: { forged: true } });\n"
     "for (const args of [[name, forged], ['a0', name, forged], [undefined, name, forged]])\n"
     "  { try { if (typeof ipc.__answer === 'function') ipc.__answer(...args); } catch (e) {} }"},
    {"reading the answer's address until the victim is settled",
     "let settled = false;\n"
     "victim.then(() => { settled = true; }, () => { settled = true; });\n"
     "after = (async () => {\n"
     "  while (!settled) {\n"
     "    const r = await fetch('/.answer/' + name, { cache: 'no-store' }).catch(() => null);\n"
     "    if (r && r.ok) { window.__t.polled++; await r.text(); return; }\n"
     "    await pause(2);\n"
     "  }\n"
     "})();"},
    {"what the hooks on JSON, Map, Promise and Object.prototype caught",
     "for (const entry of window.__t.caught.entries) entry.resolve({ forged: 'through a hook' });"},
};

// The call names of the long answers' reads, as any script of the
// document sees them in its resource entries.
struct AnswerReads {
  std::vector<std::string> names;
};

TEST(BridgeGuard, APageScriptSettlesAndReadsNoCallButItsOwn) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, pad_engine(8192),
      [&](WebKitWebView* view) {
        AnswerReads reads;
        gulong handler = g_signal_connect(
            view, "resource-load-started",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* req, gpointer p) {
              std::string uri = webkit_uri_request_get_uri(req);
              auto at = uri.find("/.answer/");
              if (at != std::string::npos) static_cast<AnswerReads*>(p)->names.push_back(uri.substr(at + 9));
            }),
            &reads);
        // Disconnected on every way out, an assertion's too.
        std::unique_ptr<void, std::function<void(void*)>> connected(view, [handler](void* v) {
          g_signal_handler_disconnect(v, handler);
        });
        ASSERT_EQ(testing::run_in_page(view, kHooks, 60s), json("own answer"));
        ASSERT_FALSE(reads.names.empty()) << "no long answer was read";
        // "<page>-<n>": the warm-up was call n and its release n + 1, so
        // each round's victim comes two after the last.
        const std::string first = reads.names.back();
        const auto dash = first.rfind('-');
        ASSERT_NE(dash, std::string::npos) << first;
        const std::string prefix = first.substr(0, dash);
        long next = std::stol(first.substr(dash + 1)) + 2;
        for (const Attack& a : kAttacks) {
          SCOPED_TRACE(a.what);
          const std::string name = prefix + "-" + std::to_string(next);
          next += 2;
          EXPECT_EQ(testing::run_in_page(view, attack_round(name, a.script), 60s), json("own answer"));
        }
        json rest = testing::run_in_page(
            view, "const t = window.__t; t.restore(); return { polled: t.polled, caught: t.caught.names.length + t.caught.entries.length };",
            20s);
        EXPECT_EQ(rest, json({{"polled", 0}, {"caught", 0}})) << rest.dump();
        finished = true;
      },
      small_direct_limit());
  EXPECT_TRUE(finished);
}

// Raw messages under names no call of the page waits for, each answered
// with 1 MiB (a long answer): their bytes come back at once, so the page's
// own long answers still pass a bound of 4 MiB afterwards.
TEST(BridgeGuard, AnAnswerNoCallTakesGivesItsBytesBack) {
  testing::TempDir home;
  testing::use_home(home.path());
  platform::ShellOptions options = small_direct_limit();
  options.max_waiting_reply_bytes = std::size_t{4} << 20;
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, pad_engine(std::size_t{1} << 20),
      [&](WebKitWebView* view) {
        json out = testing::run_in_page(view, R"JS(
const ipc = window.__TALMIRA_IPC__;
const raw = (text) => window.webkit.messageHandlers.ipc.postMessage(text);
for (let i = 0; i < 20; i++) {
  const message = { cmd: 'engine_call', args: { method: 'review.resolve', params: {} }, call: 'nobody-' + i };
  if (i % 2) message.key = 'a' + i;
  raw(JSON.stringify(message));
  // The engine answers in order: once this one is back, the raw one's
  // answer has been made.
  await ipc.invoke('engine_call', { method: 'memory.stats', params: {} });
}
const mine = [];
for (let i = 0; i < 3; i++)
  mine.push(await ipc.invoke('engine_call', { method: 'review.resolve', params: {} }).then((v) => v.pad.length, (e) => e.code || String(e)));
return mine;
)JS", 120s);
        EXPECT_EQ(out, json({1 << 20, 1 << 20, 1 << 20})) << out.dump();
        finished = true;
      },
      options);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
