#include "base/json_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strict_json.h"

namespace talmira::json_check {
namespace {

using namespace std::string_literals;
using strict_json::check_bounded;
using strict_json::Checked;
using strict_json::kMaxDepth;
using strict_json::MemberSpan;

// `depth` containers around `inner`: arrays, or objects of one member "k".
std::string arrays(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}
std::string objects(std::size_t depth, const std::string& inner) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  return s + inner + std::string(depth, '}');
}

// The spans as (name, bytes) at every recorded level, in a form that
// compares whole.
std::string spans(std::string_view text, const std::vector<MemberSpan>& members) {
  std::string out = "{";
  for (const auto& m : members) {
    out += m.name + "=" + std::string(text.substr(m.offset, m.length));
    if (!m.members.empty()) out += spans(text, m.members);
    out += ";";
  }
  return out + "}";
}

void expect_same_as_strict_reader(const std::string& text, std::size_t levels) {
  std::optional<Checked> fresh = check(text, levels);
  std::optional<Checked> strict = check_bounded(text, levels);
  ASSERT_EQ(fresh.has_value(), strict.has_value());
  if (!fresh) return;
  EXPECT_EQ(fresh->object, strict->object);
  EXPECT_EQ(spans(text, fresh->members), spans(text, strict->members));
}

struct Case {
  std::string text;
  bool accepted;
  Decided by;  // which reader decides
};

TEST(JsonCheckTest, AcceptsAndRefusesExactlyWhatTheStrictReaderDoes) {
  const Case cases[] = {
      {R"({"v":1,"id":"a","ok":true,"result":{"a":[1,2]}})", true, Decided::Simdjson},
      {" \t{\"a\" : 1}\r\r", true, Decided::Simdjson},
      {"[1, {\"b\": null}]", true, Decided::Simdjson},
      {"7", true, Decided::Simdjson},
      {"\"text\"", true, Decided::Simdjson},
      {"-0.0e+3", true, Decided::Simdjson},
      {"1e-400", true, Decided::Simdjson},
      {"{\"t\":\"\\u0416\\ud83d\\ude00\\u0000\"}", true, Decided::Simdjson},
      {"{\"t\":\"\xD0\x96\xF0\x9F\x98\x80\x7F\"}", true, Decided::Simdjson},
      // Of a member given twice both are listed: the later one counts.
      {R"({"a":1,"a":{"b":2,"b":3}})", true, Decided::Simdjson},
      // Numbers simdjson does not take: whole numbers beyond 64 bits the
      // strict reader reads as a double; beyond a double both refuse.
      {"{\"n\":18446744073709551616}", true, Decided::StrictReader},
      {"{\"n\":-9223372036854775809}", true, Decided::StrictReader},
      {"{\"n\":123456789012345678901234567890}", true, Decided::StrictReader},
      {"{\"n\":1e400}", false, Decided::StrictReader},
      {"{\"n\":-1e400}", false, Decided::StrictReader},
      // The nesting bound: kMaxDepth containers are taken, however the
      // deepest one looks; one more is refused.
      {arrays(kMaxDepth - 1, "1"), true, Decided::Simdjson},
      {arrays(kMaxDepth, "1"), true, Decided::StrictReader},
      {arrays(kMaxDepth, ""), true, Decided::Simdjson},
      {objects(kMaxDepth, "1"), true, Decided::StrictReader},
      {objects(kMaxDepth - 1, "{}"), true, Decided::Simdjson},
      {arrays(kMaxDepth + 1, "1"), false, Decided::StrictReader},
      {arrays(kMaxDepth + 1, ""), false, Decided::StrictReader},
      {objects(kMaxDepth + 1, "1"), false, Decided::StrictReader},
      {objects(kMaxDepth, "{}"), false, Decided::StrictReader},
      {std::string(200000, '['), false, Decided::Simdjson},
      // A NUL byte anywhere, text after the value, invalid UTF-8.
      {"{\"a\":1}\0x"s, false, Decided::Simdjson},
      {"{\"a\":\"x\0y\"}"s, false, Decided::Simdjson},
      {"\0"s, false, Decided::Simdjson},
      {"[1] x", false, Decided::Simdjson},
      {"{} {}", false, Decided::Simdjson},
      {"{\"a\":1}\x01", false, Decided::Simdjson},
      {"\"caf\xE9\"", false, Decided::Simdjson},
      {"{\"a\":\"\xED\xA0\x80\"}", false, Decided::Simdjson},
      {"{\"a\":\"\xC0\xAF\"}", false, Decided::Simdjson},
      {"{\"\xFF\":1}", false, Decided::Simdjson},
      // Escapes: lone surrogates and malformed ones.
      {R"("\ud800")", false, Decided::Simdjson},
      {R"("\udc00x")", false, Decided::Simdjson},
      {R"("\ud800\u0041")", false, Decided::Simdjson},
      {R"("\u12G4")", false, Decided::Simdjson},
      {R"("\x")", false, Decided::Simdjson},
      // Malformed structure and tokens.
      {"", false, Decided::Simdjson},
      {" ", false, Decided::Simdjson},
      {"{", false, Decided::Simdjson},
      {"\"a\tb\"", false, Decided::Simdjson},
      {"{\"a\":1,}", false, Decided::Simdjson},
      {"[1,]", false, Decided::Simdjson},
      {"{\"a\"}", false, Decided::Simdjson},
      {"{\"a\" 1}", false, Decided::Simdjson},
      {"\f[]", false, Decided::Simdjson},
      {"tru", false, Decided::Simdjson},
      {"nul", false, Decided::Simdjson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 60)));
    EXPECT_EQ(check(c.text, 2).has_value(), c.accepted);
    EXPECT_EQ(last_decided(), c.by);
    expect_same_as_strict_reader(c.text, 2);
    expect_same_as_strict_reader(c.text, 1);
  }
}

TEST(JsonCheckTest, FindsTheSpansOfTheOuterMembersAsTheStrictReaderDoes) {
  const std::string text =
      " {\"a\" : 1.50 ,\"b\":{ \"c\" : [1, {\"x\":2}] ,\"d\":\"\\\"}\" , \"e\":{\"f\":true}\n},"
      "\"n\":-7,\"a\":\ttrue\r, \"s\":[] ,\"o\":{} , \"\\u0416\\n\": \"\\u0416\" ,\"z\":null}\n";
  auto checked = check(text, 2);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(last_decided(), Decided::Simdjson);
  EXPECT_TRUE(checked->object);
  EXPECT_EQ(spans(text, checked->members),
            "{a=1.50;b={ \"c\" : [1, {\"x\":2}] ,\"d\":\"\\\"}\" , \"e\":{\"f\":true}\n}"
            "{c=[1, {\"x\":2}];d=\"\\\"}\";e={\"f\":true};};"
            "n=-7;a=true;s=[];o={};\xD0\x96\n=\"\\u0416\";z=null;}");
  for (std::size_t levels : {1, 2, 3}) {
    SCOPED_TRACE(levels);
    expect_same_as_strict_reader(text, levels);
  }
  // No level asked for: the strict reader records nothing, not even that
  // the text is an object.
  expect_same_as_strict_reader(text, 0);
  for (const char* other : {"[{\"a\":1}]", "\"{}\"", "3"}) {
    auto c = check(other, 2);
    ASSERT_TRUE(c.has_value()) << other;
    EXPECT_FALSE(c->object);
    EXPECT_TRUE(c->members.empty());
  }
}

TEST(JsonCheckTest, ATextBeyondTheKeptParsersIsCheckedByParsersOfItsOwn) {
  // Larger than what a thread keeps its parsers for, then a small one again
  // on the same thread; and a large refused one.
  std::string big = "{\"v\":1,\"result\":{\"rows\":[";
  while (big.size() <= kKeptCapacity + 1000) big += "{\"name\":\"Материал\",\"n\":12.5},";
  big += "{}],\"last\":\"x\"},\"ok\":true}";
  auto checked = check(big, 2);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(last_decided(), Decided::Simdjson);
  ASSERT_EQ(checked->members.size(), 3u);
  EXPECT_EQ(checked->members[1].name, "result");
  ASSERT_EQ(checked->members[1].members.size(), 2u);
  EXPECT_EQ(big.substr(checked->members[1].members[1].offset, checked->members[1].members[1].length), "\"x\"");
  EXPECT_EQ(big.substr(checked->members[2].offset, checked->members[2].length), "true");
  big[big.size() / 2] = '\xFF';
  EXPECT_FALSE(check(big, 2).has_value());
  expect_same_as_strict_reader(R"({"a":[1,2]})", 2);
}

}  // namespace
}  // namespace talmira::json_check
