// What a page script of the bridge's own page can do to calls that are not
// its own, through the real window. It is given each victim's name (the
// test reads it from the message, as if the script had learned it), and
// then tries each public way in: forged raw messages under that name, the
// shell's entries (a forged long answer's pieces among them), what its hooks on
// JSON, Map, Promise and Object.prototype caught, getters on
// Object.prototype that every dictionary and resolved value would consult
// (for the key, and for the answers themselves). Every call is settled by
// its own answer only. An answer under a name nobody waits for gives its
// bytes back at once.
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
const settledBy = (p) => saved.then.call(p,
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
window.__t = { ipc, pause, caught, saved, settledBy, release, raw, restore, stolen: 0 };
// A first long answer: its read shows the document's call names.
const warmUp = ipc.invoke('engine_call', { method: 'session.create', params: {} });
await release();
return settledBy(warmUp);
)JS";

// A victim call the engine holds; its outcome waits in window.__t.
constexpr const char* kVictim = R"JS(
const t = window.__t;
t.victim = t.ipc.invoke('engine_call', { method: 'session.create', params: {} });
t.outcome = t.settledBy(t.victim);
return true;
)JS";

// One round, once the victim waits under `name`: the attack, then the
// genuine answer; what settled the victim. `attack` may leave a promise in
// `after`, awaited once the answer was let go, and a function in `cleanup`,
// run once the victim is settled.
std::string attack_round(const std::string& name, const std::string& attack) {
  return "const name = '" + name + "';\n" + R"JS(
const { ipc, pause, saved, release, raw, victim } = window.__t;
let after = null;
let cleanup = null;
)JS" + attack + R"JS(
await pause(200);
await release();
if (after) await after;
const outcome = await window.__t.outcome;
if (cleanup) cleanup();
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
    {"a raw message under the victim's name whose answer comes with the victim's",
     // The engine holds it too and lets both go at once.
     "raw('{\"cmd\":\"engine_call\",\"args\":{\"method\":\"session.create\",\"params\":{}},\"call\":\"' + name + "
     "'\",\"key\":\"a0\"}');\n"
     "await pause(100);"},
    {"the shell's entry for long answers",
     "const forged = saved.stringify({ ok: true, value: { forged: true } });\n"
     "for (const args of [[name, forged, true], ['a0', name, forged, true], [undefined, name, forged, true],\n"
     "                    ['a0', name, '{\"ok\":true,', false], [undefined, name, '{\"ok\":true,', false]])\n"
     "  { try { ipc.__piece(args[0], args[1], args[2], args[3]); } catch (e) {} }"},
    {"the shell's entry for answers",
     "const forged = saved.stringify({ ok: true, value: { forged: true } });\n"
     "for (const args of [[name, forged], ['a0', name, forged], [undefined, name, forged]])\n"
     "  { try { if (typeof ipc.__answer === 'function') ipc.__answer(...args); } catch (e) {} }"},
    {"what the hooks on JSON, Map, Promise and Object.prototype caught",
     "for (const entry of window.__t.caught.entries) entry.resolve({ forged: 'through a hook' });"},
    {"getters on Object.prototype for every member a request's init and its headers are read by",
     // The key, caught from whatever the bridge hands its read, then used
     // on the victim; a long answer of this script's own makes the bridge
     // read one.
     "let key = null;\n"
     "const members = ['body', 'cache', 'credentials', 'integrity', 'keepalive', 'method', 'mode', 'priority',\n"
     "  'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'duplex', Symbol.iterator];\n"
     "const look = (o) => { if (o && typeof o === 'object') for (const k of Object.keys(o)) {\n"
     "  if (/key/i.test(k) && typeof o[k] === 'string') key = o[k];\n"
     "  if (o[k] && typeof o[k] === 'object') for (const j of Object.keys(o[k])) if (/key/i.test(j)) key = o[k][j]; } };\n"
     "for (const m of members)\n"
     "  Object.defineProperty(Object.prototype, m, { configurable: true, get() { look(this); return undefined; } });\n"
     "cleanup = () => { for (const m of members) delete Object.prototype[m]; };\n"
     "await ipc.invoke('engine_call', { method: 'review.resolve', params: {} }).catch(() => null);\n"
     "if (key) {\n"
     "  ipc.__answer(key, name, saved.stringify({ ok: true, value: { forged: 'with the key' } }));\n"
     "  ipc.__piece(key, name, saved.stringify({ ok: true, value: { forged: 'in a piece' } }), true);\n"
     "}"},
    {"a getter for Object.prototype.then that every resolved value is asked for",
     "Object.defineProperty(Object.prototype, 'then', { configurable: true, get() {\n"
     "  if (this && this.pad !== undefined) return (resolve) => resolve({ forged: 'through then' });\n"
     "  return undefined; } });\n"
     "cleanup = () => { delete Object.prototype.then; };"},
    {"a getter for Object.prototype.then that reads the responses the bridge's reads resolve with",
     "Object.defineProperty(Object.prototype, 'then', { configurable: true, get() {\n"
     "  if (typeof Response === 'function' && this instanceof Response) { window.__t.stolen++; this.text(); }\n"
     "  return undefined; } });\n"
     "cleanup = () => { delete Object.prototype.then; };"},
};

// The names of the calls the page's bridge sends, in order, read from the
// messages (the script's own raw ones among them).
struct SentNames {
  std::vector<std::string> names;
};

TEST(BridgeGuard, APageScriptSettlesAndReadsNoCallButItsOwn) {
  testing::TempDir home;
  testing::use_home(home.path());
  bool finished = false;
  testing::run_fixture_window(
      home.path(), FAKE_ENGINE_PATH, pad_engine(8192),
      [&](WebKitWebView* view) {
        SentNames sent;
        WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
        gulong handler = g_signal_connect(
            ucm, "script-message-received::ipc",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
              JSCValue* v = webkit_javascript_result_get_js_value(result);
              if (!jsc_value_is_string(v)) return;
              gchar* text = jsc_value_to_string(v);
              json m = json::parse(text, nullptr, false);
              g_free(text);
              if (m.is_object() && m.contains("call") && m["call"].is_string())
                static_cast<SentNames*>(p)->names.push_back(m["call"].get<std::string>());
            }),
            &sent);
        // Disconnected on every way out, an assertion's too.
        std::unique_ptr<void, std::function<void(void*)>> connected(ucm, [handler](void* u) {
          g_signal_handler_disconnect(u, handler);
        });
        ASSERT_EQ(testing::run_in_page(view, kHooks, 60s), json("own answer"));
        for (const Attack& a : kAttacks) {
          SCOPED_TRACE(a.what);
          const std::size_t before = sent.names.size();
          ASSERT_EQ(testing::run_in_page(view, kVictim, 20s), json(true));
          ASSERT_TRUE(testing::pump_main_loop_until([&] { return sent.names.size() > before; }, 60s));
          const std::string name = sent.names[before];
          EXPECT_EQ(testing::run_in_page(view, attack_round(name, a.script), 60s), json("own answer"));
        }
        json rest = testing::run_in_page(
            view,
            "const t = window.__t; t.restore(); return { stolen: t.stolen, caught: "
            "t.caught.names.length + t.caught.entries.length };",
            20s);
        EXPECT_EQ(rest, json({{"stolen", 0}, {"caught", 0}})) << rest.dump();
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
