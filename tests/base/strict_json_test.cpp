/*
 * Pins down the strict JSON reader: what it refuses, how it keeps numbers, how it words and places
 * its faults, and how records are read out of a parsed value. Text goes through parse to a Value
 * tree, which the typed readers then take apart; from_json makes the same tree from an
 * nlohmann::json document. The later tests hold the lighter paths for outside text (within_depth,
 * parse_bounded, check_bounded) to the same limits, so that a text refused for depth or a NUL byte
 * by one is refused by the others.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

namespace talmira::strict_json {
namespace {

// fault_part is searched for inside the message, so a case may give the whole text with its
// position or just the part that matters.
struct BadText {
  std::string text;
  std::string fault_part;
};

TEST(StrictJsonTest, RefusesWhatAPlainParseWouldLetThrough) {
  // Lines and columns count from 1, and a repeated member is reported at the closing quote of its
  // second name: in {"a": 1, "a": 2} that quote is the 12th character. Empty input has no
  // character to point at and gives column 0. The 200000 open brackets must fail on depth and not
  // on the missing end, which shows that the limit is applied while reading.
  const BadText cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate member `a` at line 1 column 12"},
      {"{\n  \"x\": {\"b\": true,\n \"b\": true}\n}", "duplicate member `b` at line 3 column 4"},
      {R"([{"k": 1}, {"k": 1, "k": 1}])", "duplicate member `k`"},
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {" \n\t ", "unexpected end of input"},
      {"{} x", "expected end of input at line 1 column 4"},
      {"[1] [2]", "expected end of input"},
      {"\"caf\xE9\"", "ill-formed UTF-8"},
      {R"("\ud800")", "surrogate"},
      {"1e400", "number overflow"},
      {"{\"a\": 1,}", "unexpected '}'; expected string literal at line 1 column 9"},
      {std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 levels"},
      {std::string(200000, '['), "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // The text is cut to 40 characters because one case is 200000 long.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_NE(r.error().text.find(c.fault_part), std::string::npos)
        << c.text.substr(0, 40) << " -> " << r.error().text;
  }
  // The accepted side of the limit: 128 levels pass where 129 failed above. The next text repeats
  // "a" in separate objects, which is no duplicate.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
  EXPECT_TRUE(parse(" {\"a\": {\"a\": 1}, \"b\": [{\"a\": 2}, {\"a\": 3}]} \n").ok());
}

TEST(StrictJsonTest, KeepsHowANumberWasWritten) {
  struct Case {
    std::string text;
    Type type;
  };
  // The type follows the spelling, not the value: 1.0 and 1e2 are whole but stay Float, and -0
  // counts as Unsigned. The last two rows lie on either side of the 64-bit limit: 2^64 - 1 still
  // fits, 2^64 falls over to Float.
  const Case cases[] = {
      {"0", Type::Unsigned},
      {"7", Type::Unsigned},
      {"-0", Type::Unsigned},
      {"-1", Type::Negative},
      {"1.0", Type::Float},
      {"1.5", Type::Float},
      {"1e2", Type::Float},
      {"-2.5E-3", Type::Float},
      {"18446744073709551615", Type::Unsigned},
      {"18446744073709551616", Type::Float},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->type, c.type) << c.text;
  }
  // Checks the value as well as the type: a detour through a double would round this number to
  // 2^64.
  EXPECT_EQ(parse("18446744073709551615")->whole, UINT64_MAX);

  // A count takes only the plain whole numbers.
  for (const char* text : {"-1", "1.5", "1.0", "1e2", "\"1\"", "null", "true"}) {
    EXPECT_FALSE(read_u64(*parse(text)).ok()) << text;
  }
  EXPECT_EQ(read_u64(*parse("42")).value(), 42u);
  // A float takes every number.
  EXPECT_EQ(read_f64(*parse("7")).value(), 7.0);
  EXPECT_EQ(read_f64(*parse("-3")).value(), -3.0);
  EXPECT_FALSE(read_f64(*parse("null")).ok());
}

TEST(StrictJsonTest, MembersKeepTextOrderAndFaultsSayWhere) {
  auto doc = parse("{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->members[0].name, "z");
  EXPECT_EQ(doc->members[1].name, "a");
  EXPECT_EQ(read_bool(*doc->find("a")).error().text,
            "invalid type: string, expected a boolean at line 3 column 10");
  EXPECT_EQ(read_string(*doc->find("z")).error().text,
            "invalid type: integer, expected a string at line 2 column 8");
}

struct Pair {
  std::string a;
  std::uint64_t n = 9;
};

// The order of this list is also the order of elements when the record comes as an array. The flag
// says whether the field must be present: a is required, while an absent n leaves the value p
// already holds. The "struct Pair" text is what the faults name as expected.
std::optional<Fault> read_pair(const Value& v, Pair& p) {
  return read_record(v, "struct Pair", {{"a", true, into(p.a)}, {"n", false, into(p.n)}});
}

TEST(StrictJsonTest, RecordsReadFromObjectOrArrayInFieldOrder) {
  struct Case {
    std::string text;
    bool ok;
    std::string a;
    std::uint64_t n;
    std::string fault_part;
  };
  // Members the record does not know are skipped, whatever they hold. An array may leave out the
  // trailing optional element, so ["x"] reads with n at 9, but both too few and too many elements
  // are refused with their count. A null does not stand for an absent field.
  const Case cases[] = {
      {R"({"a": "x"})", true, "x", 9, ""},
      {R"({"n": 2, "extra": [1, {"q": null}], "a": "y"})", true, "y", 2, ""},
      {R"(["x"])", true, "x", 9, ""},
      {R"(["x", 3])", true, "x", 3, ""},
      {R"({"n": 2})", false, "", 0, "missing field `a`"},
      {R"([])", false, "", 0, "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["x", 3, 4])", false, "", 0, "invalid length 3, expected struct Pair with 2 elements"},
      {R"({"a": null})", false, "", 0, "invalid type: null, expected a string"},
      {R"("x")", false, "", 0, "invalid type: string, expected struct Pair"},
      {R"(5)", false, "", 0, "expected struct Pair"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    // A new Pair for each case, so that n is 9 unless this text sets it.
    Pair p;
    auto fault = read_pair(*doc, p);
    EXPECT_EQ(!fault, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p.a, c.a) << c.text;
      EXPECT_EQ(p.n, c.n) << c.text;
    } else if (fault) {
      EXPECT_NE(fault->text.find(c.fault_part), std::string::npos)
          << c.text << " -> " << fault->text;
    }
  }
}

TEST(StrictJsonTest, ValuesFromAParsedCommandArgumentKeepNumberKinds) {
  // The number kinds must survive the detour through nlohmann::json, where 2.0 is held as a float
  // and so must not turn into a whole number.
  auto v = from_json(nlohmann::json::parse(R"({"a": -1, "b": 2, "c": 2.0, "d": [null, "t"]})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("a")->type, Type::Negative);
  EXPECT_EQ(v->find("b")->type, Type::Unsigned);
  EXPECT_EQ(v->find("c")->type, Type::Float);
  EXPECT_EQ(v->find("d")->items[1].text, "t");

  nlohmann::json deep = nlohmann::json::array();
  // Wrapping the empty array 300 times gives 301 levels without any text being parsed, so the
  // refusal has to come from from_json itself.
  for (int i = 0; i < 300; ++i) deep = nlohmann::json::array({deep});
  EXPECT_FALSE(from_json(deep).ok());
}

// n nested arrays around a number: "[[...[1]...]]".
std::string nested(std::size_t n, std::string_view inner = "1") {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

TEST(StrictJsonTest, OneDepthRuleForTextsTreesAndOutsideInput) {
  for (std::string inner : {"1", "{}", "[]"}) {
    // The innermost empty container counts as a level of its own.
    std::size_t extra = inner == "1" ? 0 : 1;
    // With a limit of 128, the number may sit inside 128 arrays, but {} or [] inside 127, since it
    // makes the 128th level. One more array must then tip every reader over.
    std::size_t deepest = kMaxDepth - extra;
    SCOPED_TRACE(inner);
    const std::string ok_text = nested(deepest, inner);
    const std::string deep_text = nested(deepest + 1, inner);

    EXPECT_TRUE(parse(ok_text).ok());
    EXPECT_TRUE(within_depth(ok_text));
    auto dom = parse_bounded(ok_text);
    ASSERT_FALSE(dom.is_discarded());
    EXPECT_TRUE(from_json(dom).ok());

    EXPECT_FALSE(parse(deep_text).ok());
    EXPECT_FALSE(within_depth(deep_text));
    EXPECT_TRUE(parse_bounded(deep_text).is_discarded());
    // The plain nlohmann parse has no depth limit and builds the tree, which leaves the refusal to
    // from_json.
    auto deep_dom = nlohmann::json::parse(deep_text);
    EXPECT_FALSE(from_json(deep_dom).ok());
  }
}

// parse_bounded reports failure by a discarded value and does not throw, so callers must test
// is_discarded before using the result. Here the causes are depth, a missing end, empty text and
// text left over after the value.
TEST(StrictJsonTest, BoundedParseOfOutsideText) {
  EXPECT_TRUE(parse_bounded(std::string(200000, '[') + std::string(200000, ']')).is_discarded());
  EXPECT_TRUE(parse_bounded(std::string(200000, '[')).is_discarded());
  EXPECT_TRUE(parse_bounded("{").is_discarded());
  EXPECT_TRUE(parse_bounded("").is_discarded());
  EXPECT_TRUE(parse_bounded("[1] x").is_discarded());
  // Unlike parse, the bounded parse accepts a repeated member, and the last value wins.
  EXPECT_EQ(parse_bounded(R"({"a":1,"a":2})"), nlohmann::json({{"a", 2}}));
  EXPECT_EQ(parse_bounded(" [1, {\"b\": null}] \n"), nlohmann::json::parse(R"([1,{"b":null}])"));
}

TEST(StrictJsonTest, EveryReaderRefusesTextItDidNotReadToTheEnd) {
  // nlohmann::json's lexer takes a NUL byte for the end of the input; what
  // follows one must not be dropped unread.
  using namespace std::string_literals;
  // The s suffix is needed: it keeps the literal's full length, while a string made from a plain
  // char pointer would end at the first NUL and the cases would test nothing. The NUL stands after
  // the value, before it, inside a string and between tokens.
  const std::string cases[] = {
      "{\"feedback_id\":\"fb-9\"}\0<html>"s,
      "{\"a\":1}\0"s,
      "[1, 2]\0]"s,
      "7\0 8"s,
      "\0"s,
      "\0{}"s,
      "\"a\0b\""s,
      "{\"a\":\0 1}"s,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto r = parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(within_depth(text));
    EXPECT_TRUE(parse_bounded(text).is_discarded());
    EXPECT_FALSE(read_whole(text));
  }
  // The NUL is the ninth character of the second line, after the space, the member and the closing
  // brace, and the fault names that place and not the x behind it.
  auto r = parse("{\n \"a\": 1}\0x"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "unexpected NUL byte at line 2 column 9");
  // The same texts without the NUL byte and the rest.
  EXPECT_TRUE(parse("{\"a\":1}").ok());
  EXPECT_EQ(parse_bounded("[1, 2]"), nlohmann::json::array({1, 2}));
  EXPECT_TRUE(within_depth("7"));
}

TEST(StrictJsonTest, BoundedReaderCanRefuseAMemberGivenTwice) {
  struct Case {
    const char* text;
    const char* repeated;  // nullptr: read
    std::size_t depth;
  };
  // The depth is that of the object holding the repeated name, with the outermost container as 1
  // and arrays counted too: in [{"k":1},{"k":1,"k":1}] the array is level 1 and the object level
  // 2. The last row has equal names in different objects, which is allowed.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "a", 1},
      {R"({"x":{"b":[],"c":0,"b":null}})", "b", 2},
      {R"([{"k":1},{"k":1,"k":1}])", "k", 2},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json out;
    // The handler fills out by reference while the parser feeds it events. On a repeat it stops
    // the parse, so sax_parse returns false, and repeated_member tells this refusal from a syntax
    // error.
    BoundedDom dom(out, kMaxDepth, Repeated::Refuse);
    std::string_view text = c.text;
    bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &dom);
    if (c.repeated == nullptr) {
      EXPECT_TRUE(read);
      EXPECT_FALSE(dom.repeated_member.has_value());
      EXPECT_EQ(out, nlohmann::json::parse(c.text));
    } else {
      EXPECT_FALSE(read);
      ASSERT_TRUE(dom.repeated_member.has_value());
      EXPECT_EQ(*dom.repeated_member, c.repeated);
      EXPECT_EQ(dom.repeated_depth, c.depth);
    }
  }
}

TEST(StrictJsonTest, CheckWithoutBuildingAcceptsExactlyWhatTheBoundedParseReads) {
  // The check that lets outside text be handed on unbuilt must refuse all
  // that the bounded parse refuses, and nothing it reads.
  using namespace std::string_literals;
  // The two functions are compared with each other and not with a listed answer, so a row added
  // here needs no verdict. The raw bytes cover an encoded surrogate (ED A0 80) and an overlong
  // form (C0 AF), neither of which is valid UTF-8.
  const std::string texts[] = {
      R"({"a":1,"a":2})", " [1, {\"b\": null}] \n", "7", "\"text\"", "-0.0e+3", "null",
      "{\"t\":\"\\u0416\\ud83d\\ude00\"}", "{\"t\":\"\xD0\x96\"}", nested(kMaxDepth, "1"),
      // refused
      "", " ", "{", "[1] x", "{} {}", "{\"a\":1}\0x"s, "\"caf\xE9\"", R"("\ud800")", R"("\udc00x")",
      "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"a\tb\"", "1e400", "{\"a\":1,}", "[01]", "tru", "nul",
      nested(kMaxDepth + 1, "1"), std::string(200000, '['), "{\"a\"}", "{\"a\" 1}", "[1,]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 60)));
    EXPECT_EQ(check_bounded(text).has_value(), !parse_bounded(text).is_discarded());
  }
}

TEST(StrictJsonTest, CheckFindsWhereTheMembersOfTheOuterObjectsLie) {
  const std::string text = " {\"a\" : 1.50 ,\"b\":{ \"c\" : [1, {\"x\":2}] ,\"d\":\"\\\"}\" , \"e\":{\"f\":true}},"
                           "\"n\":-7,\"a\":\ttrue\r, \"s\":[] ,\"o\":{}}\n";
  // The second argument is how many levels of objects have their members listed; values below that
  // are still checked but not listed.
  auto checked = check_bounded(text, 2);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->object);
  // Offsets count bytes from the start of the whole text, also for inner members, and leave out
  // the blanks around a value: the first 1.50 has offset 8 and length 4.
  auto bytes = [&](const MemberSpan& m) { return text.substr(m.offset, m.length); };
  std::vector<std::pair<std::string, std::string>> top;
  for (const auto& m : checked->members) top.emplace_back(m.name, bytes(m));
  // Members come in text order with both "a" entries kept, so a caller looking up a name must
  // decide which one counts.
  EXPECT_EQ(top, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1.50"},
                     {"b", "{ \"c\" : [1, {\"x\":2}] ,\"d\":\"\\\"}\" , \"e\":{\"f\":true}}"},
                     {"n", "-7"},
                     {"a", "true"},
                     {"s", "[]"},
                     {"o", "{}"}}));
  // The second level: the members of "b", and none below them.
  const auto& b = checked->members[1].members;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].name, "c");
  EXPECT_EQ(bytes(b[0]), "[1, {\"x\":2}]");
  // The string holds an escaped quote and a closing brace, neither of which may end the string or
  // the object around it.
  EXPECT_EQ(bytes(b[1]), "\"\\\"}\"");
  EXPECT_EQ(bytes(b[2]), "{\"f\":true}");
  EXPECT_TRUE(b[2].members.empty());
  EXPECT_TRUE(checked->members[0].members.empty());
  // Each span is a whole value of its own.
  for (const auto& m : checked->members) EXPECT_FALSE(parse_bounded(bytes(m)).is_discarded()) << m.name;
  // One level only, and texts that are no object.
  auto one = check_bounded(text, 1);
  ASSERT_TRUE(one.has_value());
  // The limit of one level still lists all six outer members, with "b" given as one span and
  // nothing below it.
  EXPECT_EQ(one->members.size(), 6u);
  EXPECT_TRUE(one->members[1].members.empty());
  // Valid text that is no object still passes the check, so a caller has to look at object before
  // relying on members.
  for (const char* other : {"[{\"a\":1}]", "\"{}\"", "3"}) {
    auto c = check_bounded(other, 2);
    ASSERT_TRUE(c.has_value()) << other;
    EXPECT_FALSE(c->object);
    EXPECT_TRUE(c->members.empty());
  }
}

}  // namespace
}  // namespace talmira::strict_json
