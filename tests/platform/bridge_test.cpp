/*
 * Pins the text forms that cross between page and program, calling parsers, writers and the
 * listener table directly, with no window or running page. Incoming text is tried in a good form
 * and then in near misses, often down to the exact error wording. Outgoing replies and events are
 * compared as whole strings where member order counts, and as parsed JSON where it does not.
 * Admission runs against the grant list of a really built context, while the listener table is
 * driven through subscribing, lookup, removal and clearing. Each test builds its own state, so
 * their order does not matter.
 */
#include "platform/shell/bridge.h"

#include "core/app_context.h"

#include <gtest/gtest.h>

namespace talmira::platform {
namespace {

using nlohmann::json;

TEST(BridgeMessage, ReadsCommandAndArguments) {
  auto ok = parse_bridge_message(R"({"cmd":"settings_get","args":{"a":1}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->cmd, "settings_get");
  EXPECT_EQ(ok->args, json({{"a", 1}}));
  auto no_args = parse_bridge_message(R"({"cmd":"app_info"})");
  ASSERT_TRUE(no_args.ok());
  // Absent arguments come back as an empty object, not null, so a command can look up members
  // without a separate case.
  EXPECT_EQ(no_args->args, json::object());

  // Arguments of another JSON type are refused rather than replaced by the empty object that
  // stands in for absent ones.
  for (const char* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})",
                          R"({"cmd":"x","args":"s"})"}) {
    auto r = parse_bridge_message(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

// The call name is optional, but once present it must be well formed: a bad one fails the whole
// message instead of being treated as absent.
TEST(BridgeMessage, ReadsThePagesNameForTheCall) {
  auto named = parse_bridge_message(R"({"cmd":"settings_get","args":{},"call":"9f3a01c2-17"})");
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->call, std::optional<std::string>("9f3a01c2-17"));
  auto unnamed = parse_bridge_message(R"({"cmd":"settings_get","args":{}})");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->call, std::nullopt);
  // 64 characters is the longest name taken; the list below ends with one of 65.
  EXPECT_TRUE(parse_bridge_message(R"({"cmd":"x","call":")" + std::string(64, 'a') + R"("})").ok());

  // Each entry is the raw JSON value, quotes included, so wrong types can be tried as well. An
  // explicit null is refused, unlike a missing member, and the `\n` here is a JSON escape, so the
  // check has to hold for the decoded name.
  for (const std::string& bad : {std::string(R"("")"), std::string(R"(5)"), std::string(R"(null)"),
                                 std::string(R"("a b")"), std::string(R"("a'b")"), std::string(R"("a\nb")"),
                                 std::string(R"("я")"), std::string("\"").append(65, 'a').append("\"")}) {
    auto r = parse_bridge_message(R"({"cmd":"settings_get","args":{},"call":)" + bad + "}");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "malformed bridge message: bad call id") << bad;
  }
  auto twice = parse_bridge_message(R"({"cmd":"settings_get","call":"a","call":"b"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "malformed bridge message: duplicate member `call`");
}

// A refusal needs a call and a key to travel back, even when the message itself fails to parse.
// That is why answer_address works on the raw text, apart from parse_bridge_message.
TEST(BridgeMessage, ReadsThePagesKeyAndTheAddressOfAMessageThatCannotBeRead) {
  auto keyed = parse_bridge_message(R"({"cmd":"app_info","args":{},"call":"9f-1","key":"0a1b"})");
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(keyed->key, std::optional<std::string>("0a1b"));
  auto bad_key = parse_bridge_message(R"({"cmd":"app_info","args":{},"call":"9f-1","key":"a b"})");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), "malformed bridge message: bad key");

  // The address is what the bridge script writes last, read alone: a
  // message too deep to read still has its refusal's way back.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::optional<AnswerAddress> address;
  };
  // In the first case the arguments object plus 200 arrays makes 201 levels, past the parser's
  // bound of 128, yet the address is still found. The pair must close the text exactly: one
  // trailing space loses it, and so does a missing key or a call or key that breaks the naming
  // rule.
  const Case cases[] = {
      {R"({"cmd":"x","args":{"a":)" + deep + R"(},"call":"9f-1","key":"0a1b"})", AnswerAddress{"9f-1", "0a1b"}},
      // A value that looks like an address inside the arguments: the last one counts.
      {R"({"cmd":"x","args":{"s":","call":"evil-1","key":"k"}"},"call":"9f-2","key":"0a1b"})",
       AnswerAddress{"9f-2", "0a1b"}},
      {R"({"cmd":"x","args":{},"call":"9f-1"})", std::nullopt},
      {R"({"cmd":"x","args":{},"call":"9f-1","key":"a b"})", std::nullopt},
      {R"({"cmd":"x","args":{},"call":"","key":"0a1b"})", std::nullopt},
      {R"({"cmd":"x","args":{},"call":"9f-1","key":"0a1b"} )", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = answer_address(c.text);
    // Presence is asserted equal before anything is dereferenced, so c.address surely holds a
    // value whenever a does. The printed text is cut because the deep case is over 400 characters
    // long.
    ASSERT_EQ(a.has_value(), c.address.has_value()) << c.text.substr(0, 120);
    if (a) {
      EXPECT_EQ(a->call, c.address->call);
      EXPECT_EQ(a->key, c.address->key);
    }
  }
}

TEST(BridgeMessage, ArgumentsDeeperThanTheBoundAreAnArgumentError) {
  // Builds n arrays nested in one another, properly closed: n = 2 gives [[]].
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 200,000 levels (about 400 KB) once overflowed the stack when copied.
  for (const std::string& params : {arrays(200000), arrays(128), std::string(200000, '[')}) {
    // The arguments object is level one, so 128 arrays inside it make 129 and fail by one. The
    // last input never closes its brackets and still gets the depth error, so the bound has to act
    // while reading, before the end of the text shows the syntax to be broken.
    auto r = parse_bridge_message(R"({"cmd":"engine_call","args":{"method":"m","params":)" + params + "}}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid arguments for command engine_call: nesting deeper than 128 levels");
  }
  // The command named after the deep part is not known yet.
  auto late = parse_bridge_message(R"({"args":{"p":)" + arrays(200000) + R"(},"cmd":"engine_call"})");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "malformed bridge message: nesting deeper than 128 levels");

  // The arguments object with 127 levels inside it: 128 in all.
  auto ok = parse_bridge_message(R"({"cmd":"engine_call","args":{"params":)" + arrays(127) + "}}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->args["params"].is_array());
}

// Repeats are refused at every depth tried, because keeping either value silently would let two
// readers of one message disagree about it. The error names the repeated member, not the path to
// it.
TEST(BridgeMessage, AMemberGivenTwiceIsRefused) {
  struct Case {
    std::string message;
    std::string error;
  };
  // The wording depends on where the repeat stands. Inside the arguments, with the command already
  // read, it is an argument error naming that command; a repeated top-level member makes the
  // message malformed even when the command is known.
  const Case cases[] = {
      {R"({"cmd":"open_path","args":{"path":"/a","path":"/b"}})",
       "invalid arguments for command open_path: duplicate member `path`"},
      {R"({"cmd":"feedback_submit","args":{"payload":{"category":"bug","client_feedback_id":"f","category":"idea"}}})",
       "invalid arguments for command feedback_submit: duplicate member `category`"},
      {R"({"cmd":"engine_call","args":{"method":"m","params":{"rows":[{"a":1},{"b":1,"b":2}]}}})",
       "invalid arguments for command engine_call: duplicate member `b`"},
      {R"({"cmd":"open_path","cmd":"open_external","args":{}})", "malformed bridge message: duplicate member `cmd`"},
      {R"({"cmd":"app_info","args":{},"args":{}})", "malformed bridge message: duplicate member `args`"},
      // Named after the repeated member, the command is not known yet.
      {R"({"args":{"path":"/a","path":"/b"},"cmd":"open_path"})", "malformed bridge message: duplicate member `path`"},
  };
  for (const Case& c : cases) {
    auto r = parse_bridge_message(c.message);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.error);
  }
  // The same name in different objects is no repetition.
  auto ok = parse_bridge_message(
      R"({"cmd":"engine_call","args":{"method":"m","params":{"method":"x","rows":[{"a":1},{"a":2}]}}})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // `method` occurs in the arguments and again in `params`, and `a` in two rows, so names must be
  // tracked per object and not per message.
  EXPECT_EQ(ok->args["params"]["rows"][1]["a"], 2);
}

TEST(BridgeReply, KeepsTheOrderOfTheRecord) {
  nlohmann::ordered_json v;
  // The library's own dump writes this number as 1e-05; the expected text holds 0.00001, so
  // replacing the writer with a plain dump would fail here.
  v["threshold_pct"] = 0.00001;
  v["output_dir"] = nullptr;
  v["use_ai"] = true;
  // Each inner pair starts with a string, so the braces build an object, and ordered_json keeps z
  // before a. Plain json would sort them and change the text.
  v["b"] = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(reply_text(Reply::success(v)),
            R"({"ok":true,"value":{"threshold_pct":0.00001,"output_dir":null,"use_ai":true,"b":{"z":1,"a":2}}})");
  EXPECT_EQ(reply_text(Reply::shell_error("no")), R"({"ok":false,"error":"no"})");
  nlohmann::ordered_json payload;
  payload["type"] = "drop";
  // A braced list with one string becomes an array of one, not a bare string, as the expected
  // record shows.
  payload["paths"] = {"/a"};
  payload["position"] = nullptr;
  EXPECT_EQ(event_record("files://drag", 2, payload),
            R"({"event":"files://drag","id":2,"payload":{"type":"drop","paths":["/a"],"position":null}})");
}

// A refusal is an optional reason: empty means admitted. The page's address, the window label and
// the command must all pass, and the addresses tried include one that merely begins with the right
// host and one that differs in letter case.
TEST(BridgeAdmission, RefusesWhatTheGrantListDoesNotHold) {
  // The table is empty because only admission is looked at here; being static, it outlives the
  // context built from it.
  static const AssetTable no_assets{nullptr, 0, nullptr, 0, nullptr, 0};
  AppContext ctx = build_context(no_assets);
  const char* page = "app://localhost/index.html";
  for (const std::string& cmd : program_commands()) EXPECT_FALSE(refusal(shell_config(ctx).admitted, page, "main", cmd)) << cmd;
  EXPECT_FALSE(refusal(shell_config(ctx).admitted, page, "main", kListenCommand));
  EXPECT_FALSE(refusal(shell_config(ctx).admitted, page, "main", kUnlistenCommand));

  // Names must match exactly: a capital letter or a trailing space is enough to refuse a granted
  // command. Of the event plugin, listen and unlisten are granted above, while emit and emit_to
  // are not.
  for (const char* cmd : {"history_append", "plugin:event|emit", "plugin:event|emit_to", "Settings_get",
                          "settings_get ", "plugin:dialog|open", "plugin:opener|open_url", "plugin:window|close", ""}) {
    auto why = refusal(shell_config(ctx).admitted, page, "main", cmd);
    ASSERT_TRUE(why.has_value()) << cmd;
    EXPECT_FALSE(why->empty());
  }
  // Origin and window are checked for granted commands too.
  for (const char* uri : {"", "about:blank", "https://example.com/", "app://localhost.evil/", "app://LOCALHOST/",
                          "http://app.localhost/index.html", "data:text/html,x"})
    EXPECT_TRUE(refusal(shell_config(ctx).admitted, uri, "main", "settings_get")) << uri;
  EXPECT_TRUE(refusal(shell_config(ctx).admitted, page, "other", "settings_get"));
}

TEST(BridgeReply, OneJsonTextPerAnswer) {
  // Parsing the reply before comparing leaves member order out of this test. A null result still
  // carries its `value` member, as the next check shows.
  EXPECT_EQ(json::parse(reply_text(Reply::success({{"a", 1}}))), json({{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(json::parse(reply_text(Reply::success(nullptr))), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(reply_text(Reply::shell_error("no"))), json({{"ok", false}, {"error", "no"}}));
  auto err = AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Текст");
  auto parsed = json::parse(reply_text(Reply::app_error(err)));
  // An application error travels as an object with its own members, whereas a shell error is a
  // bare string under the same `error` name.
  EXPECT_EQ(parsed["error"]["message"], "Текст");
  // Invalid UTF-8 in a value never breaks the reply.
  EXPECT_TRUE(json::accept(reply_text(Reply::success(std::string("\xff\xfe")))));
  // A result that is text already goes in as it stands, its members' order
  // and number forms untouched.
  auto text = std::make_shared<const std::string>(R"({"z":1.50,"a":[true]})");
  // Parsing and writing this text again would turn 1.50 into 1.5, and sorted members would put a
  // before z, so either detour shows up here.
  EXPECT_EQ(reply_text(Reply::success_text(text)), R"({"ok":true,"value":{"z":1.50,"a":[true]}})");
}

TEST(ListenerTable, ListenUnlistenAndClear) {
  ListenerTable t;
  auto a = t.listen({{"event", "net://status"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  auto b = t.listen({{"event", "net://status"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
  auto c = t.listen({{"event", "files://drag"}, {"handler", 9}});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_NE(a.value(), b.value());
  // Subscriptions to one event come back in the order they were made, and the one for the other
  // event stays out.
  auto subs = t.for_event("net://status");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].handler, 7);
  EXPECT_EQ(subs[1].handler, 8);

  // The wrong event name leaves the listener alone.
  EXPECT_TRUE(t.unlisten({{"event", "files://drag"}, {"eventId", a.value()}}).ok());
  EXPECT_EQ(t.for_event("net://status").size(), 2u);
  // Removal needs both the event name and the id to match. A mismatch is reported as success and
  // changes nothing, so an ok result does not prove that a listener was removed.
  EXPECT_TRUE(t.unlisten({{"event", "net://status"}, {"eventId", a.value()}}).ok());
  EXPECT_EQ(t.for_event("net://status").size(), 1u);

  for (json bad : {json{{"event", "bad name"}, {"handler", 1}}, json{{"event", "x"}}, json{{"handler", 1}},
                   json{{"event", "x"}, {"handler", "1"}}})
    EXPECT_FALSE(t.listen(bad).ok()) << bad.dump();
  // A missing id is an error, unlike an id that matches no listener of the named event.
  EXPECT_FALSE(t.unlisten({{"event", "x"}}).ok());

  // Two subscriptions, b and c, are still held at this point, so clearing has something to remove
  // under both event names.
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(event_record("net://status", 3, {{"online", true}}),
            R"({"event":"net://status","id":3,"payload":{"online":true}})");
}

TEST(ListenerTable, SubscriptionsPastALimitFarAboveAPageAreRefused) {
  // 200,000 subscriptions once kept 236 MB.
  ListenerTable t;
  std::size_t accepted = 0;
  std::optional<std::string> refused;
  for (int i = 0; i < 200000; ++i) {
    auto id = t.listen({{"event", "engine://progress"}, {"handler", i}});
    if (id.ok()) ++accepted;
    else if (!refused) refused = id.error();
  }
  // The bounds are loose on purpose of the check: any limit from 1,000 to 199,999 passes, so it
  // can be tuned without touching this test. The size must equal the accepted count, meaning a
  // refused attempt leaves nothing behind.
  EXPECT_GE(accepted, 1000u);
  EXPECT_LT(accepted, 200000u);
  EXPECT_EQ(t.size(), accepted);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("listen: ", 0), 0u) << *refused;
  // One taken away makes room for one more.
  auto first = t.for_event("engine://progress").front().id;
  ASSERT_TRUE(t.unlisten({{"event", "engine://progress"}, {"eventId", first}}).ok());
  EXPECT_TRUE(t.listen({{"event", "engine://progress"}, {"handler", 1}}).ok());
  // The limit counts live subscriptions, not ids ever given out: one removal admits exactly one
  // newcomer, and the next is refused again.
  EXPECT_FALSE(t.listen({{"event", "engine://progress"}, {"handler", 2}}).ok());
}

TEST(BridgeMessage, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  // Whole literals (the suffix keeps the NUL): GCC 12 at -O3 takes joining
  // them with + for a copy out of a short string's bounds (a false warning).
  for (const std::string& text : {R"({"cmd":"settings_get","args":{}})" "\0garbage"s,
                                  R"({"cmd":"settings_get","args":{"a":")" "\0" R"("}})"s,
                                  "\0"s + R"({"cmd":"settings_get"})"s}) {
    // The NUL stands after, inside and before the message in turn. Read as a C string, the first
    // text would end at the NUL and pass as a complete settings_get message, so the parser must
    // see the full length.
    auto r = parse_bridge_message(text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_EQ(r.error(), "malformed bridge message");
  }
}

// The bridge script's own notes, in the one form it writes them; anything
// near it is no note (and goes on to be read as a message).
TEST(BridgeNotes, TheDocumentsKeyAndAPiecesAcknowledgement) {
  EXPECT_EQ(parse_hello(R"({"hello":"0a1b2c"})"), std::optional<std::string>("0a1b2c"));
  // The key follows the limits of a call name, 64 characters at most and no space. Extra members,
  // a trailing space or an escape sequence also make it no hello.
  for (const std::string& bad :
       {std::string(R"({"hello":""})"), std::string(R"({"hello":"a b"})"), std::string(R"({"hello":"a"} )"),
        std::string(R"({"hello":5})"), std::string(R"({"hello":"a","cmd":"x"})"),
        "{\"hello\":\"" + std::string(65, 'a') + "\"}", std::string(R"({"hello":"a\u0000"})")})
    EXPECT_EQ(parse_hello(bad), std::nullopt) << bad;

  auto ack = parse_piece_ack(R"({"took":12,"taken":true,"call":"9f-3","key":"0a1b"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->number, 12u);
  EXPECT_TRUE(ack->taken);
  EXPECT_EQ(ack->call, "9f-3");
  EXPECT_EQ(ack->key, "0a1b");
  auto refused = parse_piece_ack(R"({"took":0,"taken":false,"call":"9f-3","key":"0a1b"})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->taken);
  // This is 2^32 - 1, the largest 32-bit number. One more, the first entry below, would wrap to 0
  // in 32 bits and pass for an acknowledgement of piece 0.
  EXPECT_EQ(parse_piece_ack(R"({"took":4294967295,"taken":true,"call":"c","key":"k"})")->number, 4294967295u);
  // A second call and key pair is refused here, while answer_address takes the last pair it finds.
  // Forms close to right, such as a leading zero, a 1 for true or a quoted number, are refused
  // too.
  for (const char* bad : {R"({"took":4294967296,"taken":true,"call":"c","key":"k"})",
                          R"({"took":-1,"taken":true,"call":"c","key":"k"})",
                          R"({"took":01,"taken":true,"call":"c","key":"k"})",
                          R"({"took":1,"taken":1,"call":"c","key":"k"})",
                          R"({"took":1,"taken":true,"call":"c"})",
                          R"({"took":1,"taken":true,"x":1,"call":"c","key":"k"})",
                          R"({"took":1,"taken":true,"call":"c","key":"k","call":"d","key":"k"})",
                          R"({"took":1,"taken":true,"call":"a b","key":"k"})",
                          R"({"took":"1","taken":true,"call":"c","key":"k"})"})
    EXPECT_EQ(parse_piece_ack(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace talmira::platform
