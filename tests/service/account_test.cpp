/*
 * Pins down how account records are read from JSON and written back. The readers for a user, an
 * id, a token pair and a profile take a parsed value, read_profile_text takes the raw text, and
 * the writers give a value that the tests dump. An id becomes text whether it arrives as a string
 * or a number, and a refusal carries a message in which the tests look for the cause. The text
 * reader also refuses what a parsed value no longer shows, such as a repeated key, and adds the
 * line to its message.
 */
#include "service/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talmira {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(AccountRecordsTest, UserWithNumericIdAndOnlyEmail) {
  auto u = read_user_info(json::parse(R"({"id":42,"email":"a@b.ru"})"));
  ASSERT_TRUE(u.ok()) << u.error().text;
  EXPECT_EQ(u->id, "42");
  EXPECT_EQ(u->email, "a@b.ru");
  EXPECT_FALSE(u->full_name.has_value());
  EXPECT_FALSE(u->email_verified);
  // The id is written as text although it came as a number, and a missing name is written as null,
  // not left out.
  EXPECT_EQ(write_user_info(*u).dump(), R"({"id":"42","email":"a@b.ru","full_name":null,"email_verified":false})");
}

TEST(AccountRecordsTest, IdTextForms) {
  // JSON text on the left, the id it must give on the right. A string is kept as it is, blanks
  // included, while a number is turned into text by the rules noted below.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "42"},
      {"-7", "-7"},
      {R"(" 7 ")", " 7 "},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // A whole number becomes its decimal digits, however it is written.
      {"12.0", "12"},
      {"1e3", "1000"},
      {"-1.2e1", "-12"},
      {"0.0", "0"},
      {"-0.0", "0"},  // zero is not negative
      {"-0", "0"},
      {"1e15", "1000000000000000"},
      {"1e16", "10000000000000000"},
      {"1e19", "10000000000000000000"},
      {"1e21", "1000000000000000000000"},
      // Above 2^64-1 a number is held as a double: the digits are the
      // double's own, all of them. 2^64 keeps its digits, and the next
      // double up gives another text.
      {"18446744073709551616", "18446744073709551616"},
      {"-18446744073709551616", "-18446744073709551616"},
      {"18446744073709555712", "18446744073709555712"},
      // A whole number no double holds exactly becomes the digits of the
      // double it was read as.
      {"1e23", "99999999999999991611392"},
      {"18446744073709551617", "18446744073709551616"},
      // The largest double: all of its 309 digits.
      {"1.7976931348623157e308",
       "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
       "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
       "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184"
       "124858368"},
      // Any other number: the shortest text that reads back as the same
      // double, plain or with an exponent, the plain one on a tie.
      {"0.5", "0.5"},
      {"-2.5", "-2.5"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1.5", "1.5"},
      {"0.01", "0.01"},
      {"0.0015", "0.0015"},
      {"0.001", "1e-3"},
      {"0.00001", "1e-5"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"4503599627370495.5", "4503599627370495.5"},
      {"5e-324", "5e-324"},
  };
  for (const auto& [text, want] : cases) {
    auto id = read_flexible_id(json::parse(text));
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_EQ(id.value(), want) << text;
  }
  for (const char* bad : {"true", "null", "[]", "{}"}) {
    auto id = read_flexible_id(json::parse(bad));
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_EQ(id.error().text, "expected string or number id");
  }
}

TEST(AccountRecordsTest, TokenPairOptionalFields) {
  struct Case {
    std::string extra;
    bool ok;
    std::optional<std::uint64_t> expires;
  };
  // expires_in must be written as a non-negative integer, or be null or missing; 1e3 is refused
  // here, though as an id it gives "1000". A user that is null counts as missing, but one that is
  // present must be complete, so {} is refused.
  const std::vector<Case> cases = {
      {"", true, std::nullopt},
      {R"(,"expires_in":null)", true, std::nullopt},
      {R"(,"expires_in":0)", true, 0},
      {R"(,"expires_in":3600)", true, 3600},
      {R"(,"expires_in":-1)", false, std::nullopt},
      {R"(,"expires_in":1.5)", false, std::nullopt},
      {R"(,"expires_in":1e3)", false, std::nullopt},
      {R"(,"expires_in":"60")", false, std::nullopt},
      {R"(,"user":null,"organization":null)", true, std::nullopt},
      {R"(,"user":{})", false, std::nullopt},
      {R"(,"other":{"deep":[1]},"user":{"id":"1","email":"e","x":true})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // extra starts with its own comma, so the empty case still gives valid JSON.
    auto t = read_token_pair(json::parse(R"({"access_token":"a","refresh_token":"r")" + c.extra + "}"));
    EXPECT_EQ(t.ok(), c.ok) << c.extra;
    if (t.ok()) {
      EXPECT_EQ(t->access_token, "a");
      EXPECT_EQ(t->refresh_token, "r");
      EXPECT_EQ(t->expires_in, c.expires) << c.extra;
    }
  }
  auto missing = read_token_pair(json::parse(R"({"access_token":"a"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text, HasSubstr("refresh_token"));
}

TEST(AccountRecordsTest, RefusedRecords) {
  // The fields are checked in order, user first: with both records empty the message is about the
  // id. An array is taken as the fields in order, so the one with three elements is too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"user":{"id":true,"email":"a"},"organization":{"id":"1","name":"N"}})", "expected string or number id"},
      {R"({"user":{"id":"1"},"organization":{"id":"1","name":"N"}})", "email"},
      {R"({"user":{"id":"1","email":"a","email_verified":null},"organization":{"id":"1","name":"N"}})",
       "expected a boolean"},
      {R"({"user":{"id":"1","email":"a"},"organization":{"id":"1"}})", "name"},
      {R"({"user":{"id":"1","email":"a"}})", "organization"},
      {R"({"user":{},"organization":{}})", "id"},  // the first missing field in order
      {"[]", "struct Profile"},
      {R"("x")", "struct Profile"},
      {"null", "struct Profile"},
      {"5", "struct Profile"},
      {R"([{"id":"1","email":"a"},{"id":"1","name":"N"},3])", "invalid length"},
  };
  for (const auto& [text, needle] : cases) {
    auto p = read_profile(json::parse(text));
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_THAT(p.error().text, HasSubstr(needle)) << text;
  }
}

TEST(AccountRecordsTest, ArrayFormHoldsTheFieldsInOrder) {
  // The user's four places are id, email, full_name and email_verified; the organization's two are
  // id and name. The numeric 7 becomes "7" here as well.
  auto p = read_profile(json::parse(R"([["5","e@x",null,true],[7,"Org"]])"));
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_EQ(p->user.id, "5");
  EXPECT_TRUE(p->user.email_verified);
  EXPECT_EQ(p->organization.id, "7");
}

TEST(AccountRecordsTest, ProfileWrittenAndReadBackIsEqual) {
  // The empty name must stay apart from a missing one, and the quotes and Cyrillic letters must
  // survive escaping.
  Profile p{UserInfo{"u-1", "почта@пример.рф", std::string(""), true}, OrganizationInfo{"9", "Клиника \"Н\""}};
  auto text = write_profile(p).dump(2);
  // The indented text begins with the brace and a line break, so the first break is at index 1,
  // and it ends without one.
  EXPECT_EQ(text.find('\n'), 1u);
  EXPECT_NE(text.back(), '\n');
  auto back = read_profile_text(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value(), p);
  EXPECT_EQ(back->user.full_name, "");  // an empty name stays an empty text
}

TEST(AccountRecordsTest, ProfileTextRules) {
  const std::string good = R"({"user":{"id":1,"email":"a"},"organization":{"id":"1","name":"N"}})";
  // Whitespace around the record is allowed, anything else after it is not.
  EXPECT_TRUE(read_profile_text(" \n" + good + "\n ").ok());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "line 1"},
      {good + "x", "line 1"},
      {R"({"user":{"id":1,"email":"a","email":"b"},"organization":{"id":"1","name":"N"}})", "email"},
      {R"({"user":{"id":1,"email":"a"},"organization":{"id":"1","name":"N"},"user":{"id":1,"email":"a"}})", "user"},
      {"{\n  \"user\": \n", "line 3"},
      {"{\n  \"user\": {\"id\": true, \"email\": \"a\"}, \"organization\": {\"id\":\"1\",\"name\":\"N\"}}",
       "expected string or number id at line 2"},
  };
  for (const auto& [text, needle] : bad) {
    auto p = read_profile_text(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_THAT(p.error().text, HasSubstr(needle)) << text;
  }
  // In the array form too, a repeated key inside a record is refused.
  EXPECT_FALSE(read_profile_text(R"([{"id":1,"email":"a","id":2},{"id":"1","name":"N"}])").ok());
}

}  // namespace
}  // namespace talmira
