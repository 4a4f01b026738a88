/*
 * Follows errors from construction to their JSON text, and checks the mapping between kinds and
 * names, the wording of I/O failures and the cutting of text by characters. The last part chains
 * small functions that return Result or Status to show how an error travels up through the TRY
 * macros.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace talmira {
namespace {

TEST(AppErrorTest, JsonFormHasOnlyPresentMembersInByteOrder) {
  auto plain = AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Неверно.");
  EXPECT_EQ(plain.serialize().dump(),
            R"({"code":"INVALID_INPUT","kind":"validation","message":"Неверно."})");

  auto http = AppError::make(ErrorKind::Http, "UNAUTHORIZED", "Нет.");
  http.status = 401;
  EXPECT_EQ(http.serialize().dump(),
            R"({"code":"UNAUTHORIZED","kind":"http","message":"Нет.","status":401})");
  // The text 401 looks the same for a signed and an unsigned number, so the stored type is checked
  // apart.
  EXPECT_TRUE(http.serialize()["status"].is_number_unsigned());
}

TEST(AppErrorTest, DetailsAreSortedAndLastWriteWins) {
  // "method" is set after "path" and twice: it still comes first in the text, with "y" in place of
  // "x".
  auto e = AppError::make(ErrorKind::NotAllowed, "METHOD_NOT_ALLOWED", "Нельзя.")
               .with_detail("path", "/a")
               .with_detail("method", "x")
               .with_detail("method", "y");
  EXPECT_EQ(e.serialize().dump(),
            R"({"code":"METHOD_NOT_ALLOWED","details":{"method":"y","path":"/a"},)"
            R"("kind":"not_allowed","message":"Нельзя."})");
}

TEST(AppErrorTest, KindNamesRoundTrip) {
  // The list is written by hand, so a new kind is not covered until it is added here.
  for (auto k : {ErrorKind::Engine, ErrorKind::Network, ErrorKind::Http, ErrorKind::Auth,
                 ErrorKind::Validation, ErrorKind::NotAllowed, ErrorKind::Internal}) {
    EXPECT_EQ(error_kind_from_name(error_kind_name(k)), k);
  }
  EXPECT_EQ(error_kind_name(ErrorKind::NotAllowed), "not_allowed");
  EXPECT_FALSE(error_kind_from_name("NotAllowed").has_value());
}

TEST(AppErrorTest, IoErrorMessages) {
  auto own = io_error("Не удалось сохранить данные программы", IoFailure::custom("no parent dir"));
  EXPECT_EQ(own.kind, ErrorKind::Internal);
  EXPECT_EQ(own.code, "IO_ERROR");
  EXPECT_EQ(own.message, "Не удалось сохранить данные программы: no parent dir");

  // The text is the C library's for ENOENT, which is 2 on Linux.
  auto os = io_error("ctx", IoFailure::from_errno(ENOENT));
  EXPECT_EQ(os.message, "ctx: No such file or directory (os error 2)");
}

// `n` counts characters. `truncated` has "…" on top of the `n` kept when something was cut;
// `taken` has no mark.
struct CutCase {
  std::string text;
  std::size_t n;
  std::string truncated;
  std::string taken;
};

TEST(TextCutTest, CountsCharactersNotBytes) {
  const CutCase cases[] = {
      {"привет", 3, "при…", "при"},
      {"привет", 6, "привет", "привет"},
      {"привет", 10, "привет", "привет"},
      {"", 0, "", ""},
      {"abc", 0, "…", ""},
      {"a😀b", 2, "a😀…", "a😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.n), c.truncated) << c.text << " " << c.n;
    EXPECT_EQ(take_chars(c.text, c.n), c.taken) << c.text << " " << c.n;
  }
  EXPECT_EQ(truncate_chars("привет", 3).size(), 9u);  // six bytes of letters, three of "…"
}

Result<int> half(int x) {
  if (x % 2) return AppError::make(ErrorKind::Validation, "ODD", "Нечётное.");
  return x / 2;
}

// For 6 the first half gives 3 and the second fails with "ODD", so the error comes from the inner
// step; for 8 the steps are 4 and 2.
Result<int> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

// The halved value is dropped: just the error passes from a Result<int> into a Status.
Status check_even(int x) {
  TRY_STATUS(half(x));
  return {};
}

TEST(ResultTest, TryPassesTheFirstErrorUpward) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "ODD");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
}

}  // namespace
}  // namespace talmira
