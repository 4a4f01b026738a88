/*
 * Checks account input locally and reports the first broken rule as a validation error. White
 * space is judged by whole Unicode characters, which next_scalar decodes while moving the index
 * on, whereas length limits count bytes. Only normalize_code changes its input; the other checks
 * just accept or refuse it.
 */
#include "service/validate.h"

#include "base/text.h"

namespace talmira {
namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxPasswordBytes = 1024;

AppError invalid(std::string_view message) {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT", message);
}

// Decodes the scalar value at `i` (valid UTF-8 assumed; a bad byte counts
// as itself) and advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  std::size_t len = utf8_prefix_bytes(s.substr(i), 1);
  // At least one byte is consumed each time, otherwise the callers' loops would never end.
  if (len == 0) len = 1;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp = 0;
  if (len == 1) cp = b(0);
  else if (len == 2) cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  else if (len == 3) cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  else cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  i += len;
  return cp;
}

}  // namespace

Status check_email(std::string_view email) {
  const AppError bad = invalid("Проверьте адрес электронной почты.");
  if (email.size() > kMaxEmailBytes) return bad;
  if (email.find('@') == std::string_view::npos) return bad;
  // front() and back() need a non-empty string; the search for "@" above has already refused an
  // empty one.
  if (email.front() == '@' || email.back() == '@') return bad;
  for (std::size_t i = 0; i < email.size();)
    if (is_unicode_white_space(next_scalar(email, i))) return bad;
  return {};
}

Status check_credentials(std::string_view email, std::string_view password) {
  TRY_STATUS(check_email(email));
  if (password.empty() || password.size() > kMaxPasswordBytes) return invalid("Введите пароль.");
  return {};
}

Result<std::string> normalize_code(std::string_view code) {
  std::string digits;
  for (std::size_t i = 0; i < code.size();) {
    std::size_t start = i;
    char32_t cp = next_scalar(code, i);
    if (cp == U'-' || is_unicode_white_space(cp)) continue;
    // Anything that is not a separator is kept, so a stray letter makes the code fail instead of
    // vanishing: "12-34 56" gives "123456", but "12a3456" is refused.
    digits.append(code.substr(start, i - start));
  }
  bool six_digits = digits.size() == 6;
  // Six bytes need not be six digits: three two-byte characters also have size 6, so each byte is
  // tested as well.
  for (char c : digits) six_digits = six_digits && c >= '0' && c <= '9';
  if (!six_digits) return invalid("Введите 6 цифр кода из письма.");
  return digits;
}

}  // namespace talmira
