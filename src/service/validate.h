// Input rules of the account commands. Each runs before any request, so a
// bad input is refused even while the service is unreachable. Texts are
// trimmed of Unicode White_Space by the callers (passwords never).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talmira {

// An already trimmed address: at most 254 bytes of UTF-8, an "@" that is
// neither its first nor its last character, no White_Space anywhere.
// "validation" "INVALID_INPUT" "Проверьте адрес электронной почты.".
Status check_email(std::string_view email);

// check_email, then a password of 1 to 1024 bytes ("Введите пароль.").
Status check_credentials(std::string_view email, std::string_view password);

// The six digits of a confirmation code typed with blanks or hyphen-minus
// between (or around) its groups; "Введите 6 цифр кода из письма." when
// what remains is not exactly six ASCII digits.
Result<std::string> normalize_code(std::string_view code);

// Limit of the organization's and the person's name, in characters.
inline constexpr std::size_t kMaxNameChars = 200;

}  // namespace talmira
