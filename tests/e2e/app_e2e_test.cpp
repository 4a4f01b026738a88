// End to end: the real program (automation build) driven by WebKitWebDriver
// under a virtual display, with its own HOME.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "e2e/xdnd_source.h"
#include "support/temp_dir.h"

namespace talmira::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// invoke through the page bridge: {"ok": value} or {"err": reason, "type": typeof}.
json invoke(Session& s, const std::string& cmd, const json& args) {
  // A rejected promise is turned into an ordinary result here, so a refused command does not
  // surface as a script error; callers must look at which key is present. The bridge's callback
  // comes after the two arguments, at arguments[2], which is what the last-argument lookup finds.
  return s.async_script(
      "const done = arguments[arguments.length - 1];"
      "window.__TALMIRA_IPC__.invoke(arguments[0], arguments[1])"
      ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e, type: typeof e}));",
      json::array({cmd, args}));
}

// What the page received, as Object.keys saw it: an object becomes the list
// of its [key, shape] pairs in key order, an array the list of its items'
// shapes, anything else null. (Arrays keep their order on the way back
// through WebDriver; objects would not.)
const char* const kShape =
    "const shape = v => Array.isArray(v) ? v.map(shape)"
    " : (v !== null && typeof v === 'object') ? Object.keys(v).map(k => [k, shape(v[k])]) : null;";

// The shape is taken inside the page, before the reply crosses WebDriver, because key order would
// be lost on the way. A rejected command comes back as an object with "err", which keys() reads as
// an empty list, so the comparison fails and the dump shows the reason.
json invoke_shape(Session& s, const std::string& cmd, const json& args) {
  // Joined by fmt: GCC 12 at -O3 takes libstdc++'s append of a literal to
  // this string for a write past its short buffer (a false warning).
  return s.async_script(fmt::format("{}{}", kShape,
                                    "const done = arguments[arguments.length - 1];"
                                    "window.__TALMIRA_IPC__.invoke(arguments[0], arguments[1])"
                                    ".then(v => done(shape(v)), e => done({err: e}));"),
                        json::array({cmd, args}));
}

// Reads the key order out of a shape made by kShape: [["a", null], ["b", [["c", null]]]] gives
// {"a", "b"}, without going down into b. Null, meaning a plain value, gives an empty list.
std::vector<std::string> keys(const json& shape) {
  std::vector<std::string> out;
  if (!shape.is_array()) return out;
  // The string test tells an object's pair from a list item that happens to have two parts. A
  // record with two fields inside a list has the shape [["source", null], ["output", null]]; it
  // has size 2 as well, but its first part is an array, so it is skipped.
  for (const json& pair : shape)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string()) out.push_back(pair[0].get<std::string>());
  return out;
}

// Goes one level down in a shape, so nested records are reached by chaining calls. Null is
// returned both for an absent key and for a plain value; keys() turns either into an empty list,
// and a missing record then shows up as a mismatch.
json member(const json& shape, const std::string& key) {
  if (shape.is_array())
    for (const json& pair : shape)
      if (pair.is_array() && pair.size() == 2 && pair[0] == key) return pair[1];
  return nullptr;
}

using Keys = std::vector<std::string>;

// One session carries all the checks, and the lists kept on the page's window object grow through
// them. A step that waits for a count or reads a fixed index therefore depends on what earlier
// steps have recorded.
TEST(EndToEnd, OpensThePageAndServesTheBridge) {
  testing::TempDir home;
  Session s(std::getenv("TALMIRA_AUTOMATION_BIN"), page_env(home));

  // Both conditions are needed before the scripts below: they call the bridge directly, and the
  // title and the policy are read from the loaded document.
  ASSERT_TRUE(s.wait_until("return !!window.__TALMIRA_IPC__ && document.readyState === 'complete';", 60s));
  EXPECT_EQ(s.command("GET", "/url"), json("app://localhost/index.html"));
  EXPECT_EQ(s.command("GET", "/title"), json("Тальмира"));
  json rect = s.command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1280) << rect.dump();
  EXPECT_EQ(rect["height"], 800) << rect.dump();

  // The shell's refusals are texts; a command body's failure is a record.
  for (const char* cmd : {"history_append", "plugin:event|emit", "App_info", "app_info "}) {
    // The last two names differ from the served app_info only by a capital letter and a trailing
    // space, so they show that a command name has to match exactly.
    json r = invoke(s, cmd, json::object());
    EXPECT_EQ(r["type"], "string") << cmd << " " << r.dump();
  }
  // pick_files is a real command that takes a role. Without it the refusal is still a text, so the
  // arguments are turned down before the command's own error record comes into play.
  json missing = invoke(s, "pick_files", json::object());
  EXPECT_EQ(missing["type"], "string") << missing.dump();
  json record = invoke(s, "settings_set", {{"settings", {{"threshold_pct", 500}}}});
  // The type is asserted rather than expected because the lines below index into the error as a
  // record.
  ASSERT_EQ(record["type"], "object") << record.dump();
  EXPECT_EQ(record["err"]["kind"], "validation");
  EXPECT_EQ(record["err"]["code"], "INVALID_INPUT");
  EXPECT_TRUE(record["err"]["message"].is_string());
  // Reading the settings back shows that the refused 500 was not stored: in this fresh home the
  // threshold is still 5.0.
  json settings = invoke(s, "settings_get", json::object());
  EXPECT_EQ(settings["ok"]["threshold_pct"], 5.0) << settings.dump();

  // An event reaches the page: a sign-out announces the signed-out state
  // every time. (The background task has already made the first
  // connectivity report before the page could listen.) The stand-in
  // service is not running here, so nothing is sent.
  s.script(
      "window.__events = [];"
      "const h = window.__TALMIRA_IPC__.transformCallback(r => window.__events.push(r));"
      "window.__TALMIRA_IPC__.invoke('plugin:event|listen', {event: 'auth://changed', target: {kind: 'Any'}, handler: h})"
      ".then(id => { window.__listenId = id; });");
  // The script returns without waiting for the listen promise. Signing out before the id has
  // arrived could send the event while nobody is registered, and the wait for it would then run
  // out.
  ASSERT_TRUE(s.wait_until("return typeof window.__listenId === 'number';", 20s));
  // Being offline is an answer and not a failure: the command resolves with online false under
  // "ok".
  json online = invoke(s, "net_check", json::object());
  EXPECT_EQ(online["ok"], json({{"online", false}})) << online.dump();
  (void)invoke(s, "auth_logout", json::object());
  ASSERT_TRUE(s.wait_until("return window.__events.length >= 1;", 20s));
  json ev = s.script("return window.__events[0];");
  EXPECT_EQ(ev["event"], "auth://changed");
  // An event carries the number that listen resolved with, so the page can tell which registration
  // it belongs to.
  EXPECT_EQ(ev["id"], s.script("return window.__listenId;"));
  EXPECT_EQ(ev["payload"], json({{"logged_in", false}, {"user", nullptr}, {"organization", nullptr}, {"from_cache", false}}));

  // Files dragged onto the window from outside reach the page.
  s.script(
      "window.__drags = [];"
      "const d = window.__TALMIRA_IPC__.transformCallback(r => window.__drags.push(r.payload));"
      "window.__TALMIRA_IPC__.invoke('plugin:event|listen', {event: 'files://drag', target: {kind: 'Any'}, handler: d})"
      ".then(id => { window.__dragId = id; });");
  ASSERT_TRUE(s.wait_until("return typeof window.__dragId === 'number';", 20s));
  XdndSource dnd;
  ASSERT_TRUE(dnd.ok());
  ASSERT_TRUE(dnd.find_target("Тальмира"));
  // The drag source is given positions with the window's origin added, while the page reports them
  // relative to the window: wx + 100, wy + 200 arrives as x 100, y 200.
  auto [wx, wy] = dnd.target_origin();
  // Cyrillic letters and a space are in the names on purpose: a path that is not carried over
  // intact fails the comparisons below.
  std::string a = (home / "цены.xlsx").string(), b = (home / "карты 2.xlsx").string();
  testing::write_file(a, "a");
  testing::write_file(b, "b");

  ASSERT_TRUE(dnd.enter({a}, wx + 100, wy + 200));
  ASSERT_TRUE(s.wait_until("return window.__drags.length >= 1;", 20s));
  dnd.leave();
  // The second drag starts only after the first one's leave has been recorded, so the events of
  // the two do not mix in the list.
  ASSERT_TRUE(s.wait_until("return window.__drags.some(p => p.type === 'leave');", 20s));

  ASSERT_TRUE(dnd.enter({a, b}, wx + 100, wy + 200));
  // Two are needed because the enter of the first drag is still in the list; waiting for one would
  // succeed at once.
  ASSERT_TRUE(s.wait_until("return window.__drags.filter(p => p.type === 'enter').length >= 2;", 20s));
  ASSERT_TRUE(dnd.move(wx + 150, wy + 250));
  // The move has to be seen before the drop, otherwise the list might hold no "over" to compare.
  ASSERT_TRUE(s.wait_until("return window.__drags.some(p => p.type === 'over');", 20s));
  ASSERT_TRUE(dnd.drop());
  ASSERT_TRUE(s.wait_until("return window.__drags.some(p => p.type === 'drop');", 20s));
  json drags = s.script("return window.__drags;");
  EXPECT_EQ(drags[0], json({{"type", "enter"}, {"paths", {a}}, {"position", {{"x", 100.0}, {"y", 200.0}}}})) << drags.dump();
  json leave, over, drop;
  // The first leave belongs to the drag that was called off. For "over" the last one is kept,
  // since several may be reported during a drag and only the final one must be at 150, 250.
  for (const json& p : drags) {
    if (p["type"] == "leave" && leave.is_null()) leave = p;
    if (p["type"] == "over") over = p;
    if (p["type"] == "drop") drop = p;
  }
  // Only enter and drop name the files. A leave has neither files nor a position, and "over" has a
  // position alone, yet all four keep the same three fields.
  EXPECT_EQ(leave, json({{"type", "leave"}, {"paths", json::array()}, {"position", nullptr}}));
  EXPECT_EQ(over, json({{"type", "over"}, {"paths", json::array()}, {"position", {{"x", 150.0}, {"y", 250.0}}}}));
  EXPECT_EQ(drop, json({{"type", "drop"}, {"paths", {a, b}}, {"position", {{"x", 150.0}, {"y", 250.0}}}}));
  // No leave after a drop.
  EXPECT_EQ(drags.back()["type"], "drop") << drags.dump();

  // The policy of the real page: no inline script, no other origin.
  json inline_ran = s.async_script(
      "const done = arguments[0]; const s = document.createElement('script');"
      "s.textContent = 'window.__inline = 1'; document.head.appendChild(s);"
      "setTimeout(() => done(window.__inline === 1), 50);");
  // The script element is added by code that is itself allowed to run, so the page's policy alone
  // decides about its text. If it had run, __inline would be 1.
  EXPECT_EQ(inline_ran, json(false));
  json fetched = s.async_script(
      "const done = arguments[0];"
      "fetch('https://127.0.0.1:9/').then(() => done('fetched'), e => done('failed'));");
  EXPECT_EQ(fetched, json("failed"));
  json policy = s.async_script(
      "const done = arguments[0];"
      "fetch('/index.html').then(r => done(r.headers.get('content-security-policy')), () => done(null));");
  ASSERT_TRUE(policy.is_string());
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
  // the hash that follows is left open.
  EXPECT_EQ(policy.get<std::string>().rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << policy;

  // A picture of the window for the record.
  json shot = s.command("GET", "/screenshot");
  ASSERT_TRUE(shot.is_string());
  std::string png = decode_base64(shot);
  // A PNG file opens with an 8-byte signature whose bytes 1 to 3 are the letters PNG. The size is
  // asserted first because substr throws when its start lies beyond the end.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::path out = std::getenv("E2E_OUT");
  std::filesystem::create_directories(out);
  std::ofstream(out / "main-window.png", std::ios::binary) << png;
}

TEST(EndToEnd, RepliesAndEventsReachThePageInTheirRecordOrder) {
  testing::TempDir home;
  auto data = home / "data" / "ru.talmira.desktop";
  std::filesystem::create_directories(data);
  // The record is written before the session starts the program, so that history_list has exactly
  // one entry to return.
  testing::write_file(data / "history.json", R"([{"id": "3f2a9c1e-0d4b-4e8a-9b7c-5a6d7e8f9012",
    "created_at": "2026-12-15T06:40:00Z", "output_dir": "/o", "report_path": "/o/r.xlsx", "threshold_pct": 0.00001,
    "stats": {"materials_total": 10, "materials_changed": 4, "sets_recalculated": 2, "techcards_affected": 7,
              "cells_changed": 31, "review_required": 1, "unit_questions": 0},
    "files": [{"source": "/i/a.xlsx", "output": "/o/a.xlsx"}]}])");
  Session s(std::getenv("TALMIRA_AUTOMATION_BIN"), page_env(home));
  ASSERT_TRUE(s.wait_until("return !!window.__TALMIRA_IPC__ && document.readyState === 'complete';", 60s));

  json settings = invoke_shape(s, "settings_get", json::object());
  EXPECT_EQ(keys(settings), (Keys{"threshold_pct", "output_dir", "use_ai", "skip_auth"})) << settings.dump();

  json info = invoke_shape(s, "app_info", json::object());
  EXPECT_EQ(keys(info), (Keys{"app_version", "windows_version", "data_dir", "api_base_url", "online",
                              "default_output_dir", "engine"}))
      << info.dump();
  EXPECT_EQ(keys(member(info, "engine")), (Keys{"state", "engine_version", "message"})) << info.dump();

  json auth = invoke_shape(s, "auth_status", {{"refresh", false}});
  EXPECT_EQ(keys(auth), (Keys{"logged_in", "user", "organization", "from_cache"})) << auth.dump();

  json history = invoke_shape(s, "history_list", json::object());
  // Asserted before history[0] is used. The reply is a list, so its shape is a list of record
  // shapes and not of key pairs.
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(keys(history[0]),
            (Keys{"id", "created_at", "output_dir", "report_path", "threshold_pct", "stats", "files"}));
  EXPECT_EQ(keys(member(history[0], "stats")),
            (Keys{"materials_total", "materials_changed", "sets_recalculated", "techcards_affected", "cells_changed",
                  "review_required", "unit_questions"}));
  // "files" is a list too: [0] picks the shape of its first record, and keys() is applied to that.
  EXPECT_EQ(keys(member(history[0], "files")[0]), (Keys{"source", "output"}));
  // Numbers arrive as the numbers they are.
  json threshold = s.async_script(
      "const done = arguments[0];"
      "window.__TALMIRA_IPC__.invoke('history_list', {}).then(v => done(v[0].threshold_pct === 0.00001));");
  // The comparison is made in the page with ===, because a shape shows every number as null and
  // the value itself should not pass through WebDriver first.
  EXPECT_EQ(threshold, json(true));

  // An event with its record: dragging a file over the window.
  s.script(fmt::format("{}{}", kShape,
                       "window.__drags = [];"
                       "const d = window.__TALMIRA_IPC__.transformCallback(r => window.__drags.push(shape(r)));"
                       "window.__TALMIRA_IPC__.invoke('plugin:event|listen', {event: 'files://drag', target: {kind: "
                       "'Any'}, handler: d}).then(id => { window.__dragId = id; });"));
  ASSERT_TRUE(s.wait_until("return typeof window.__dragId === 'number';", 20s));
  XdndSource dnd;
  ASSERT_TRUE(dnd.ok());
  ASSERT_TRUE(dnd.find_target("Тальмира"));
  auto [wx, wy] = dnd.target_origin();
  std::string a = (home / "a.xlsx").string();
  testing::write_file(a, "a");
  ASSERT_TRUE(dnd.enter({a}, wx + 100, wy + 200));
  ASSERT_TRUE(s.wait_until("return window.__drags.length >= 1;", 20s));
  dnd.leave();
  // Unlike the first test, the listener keeps the shape of the whole event and not just its
  // payload. The callback holds on to the script's shape function, so it still works when the
  // event comes after that script has ended.
  json drag = s.script("return window.__drags[0];");
  EXPECT_EQ(keys(drag), (Keys{"event", "id", "payload"})) << drag.dump();
  EXPECT_EQ(keys(member(drag, "payload")), (Keys{"type", "paths", "position"})) << drag.dump();
  EXPECT_EQ(keys(member(member(drag, "payload"), "position")), (Keys{"x", "y"})) << drag.dump();
}

}  // namespace
}  // namespace talmira::e2e
