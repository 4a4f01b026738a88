/*
 * Checks that doubles are written as plain digits that read back to the same value, and that the
 * rest of the JSON text matches nlohmann's dump, compact and indented. Invalid UTF-8 is tried both
 * replaced and refused.
 */
#include "base/json_write.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace talmira {
namespace {

TEST(ShortestDecimalTest, PlainDigitsThatReadBack) {
  // Whole values keep ".0" and negative zero its sign; infinity and NaN, which JSON cannot
  // express, become null.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},
      {0.00001, "0.00001"},
      {1e-7, "0.0000001"},
      {12.25, "12.25"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1e21, "1000000000000000000000.0"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text) << text;
  // The smallest and largest finite doubles take hundreds of digits without an exponent, and must
  // still compare exactly equal.
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 2.5e-10}) {
    std::string t = shortest_decimal(v);
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
  }
}

TEST(WriteJsonTest, LaysOutAsDumpDoesWithPlainNumbers) {
  auto j = nlohmann::ordered_json::parse(
      R"({"z":1,"a":[true,null,-3,18446744073709551615,"т\"\\\n",{},[]],"m":{"k":{"x":"y"}},"e":{}})");
  // Without doubles the text is nlohmann's, in both layouts, order kept.
  EXPECT_EQ(write_json(j), j.dump());
  EXPECT_EQ(write_json(j, 2), j.dump(2));
  nlohmann::json sorted = nlohmann::json::parse(j.dump());
  EXPECT_EQ(write_json(sorted, 2), sorted.dump(2));

  nlohmann::ordered_json d = {{"t", 0.00001}, {"list", {1e-5, 2.0, 1.5}}};
  EXPECT_EQ(write_json(d), R"({"t":0.00001,"list":[0.00001,2.0,1.5]})");
  EXPECT_EQ(write_json(d, 2), "{\n  \"t\": 0.00001,\n  \"list\": [\n    0.00001,\n    2.0,\n    1.5\n  ]\n}");
  // The texts differ, as dump writes 0.00001 with an exponent, so the parsed values are compared.
  EXPECT_EQ(nlohmann::json::parse(write_json(d)), nlohmann::json::parse(d.dump()));
}

TEST(WriteJsonTest, InvalidUtf8IsReplacedOrFails) {
  // The byte FF never occurs in UTF-8; by default it becomes U+FFFD, the bytes EF BF BD.
  nlohmann::ordered_json j = {{"p", "/d\xFF"}};
  EXPECT_EQ(write_json(j), "{\"p\":\"/d\xEF\xBF\xBD\"}");
  EXPECT_THROW(write_json(j, 2, BadUtf8::Fail), nlohmann::json::exception);
  // Keys are checked as values are.
  nlohmann::ordered_json key;
  key["k\xFF"] = 1;
  EXPECT_THROW(write_json(key, -1, BadUtf8::Fail), nlohmann::json::exception);
}

}  // namespace
}  // namespace talmira
