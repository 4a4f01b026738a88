// Small text helpers on UTF-8 strings: counting and cutting by Unicode
// scalar values, UTF-16 lengths, and trimming of Unicode White_Space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmira {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool utf8_valid(std::string_view text);

// Number of bytes taken by the first n scalar values (all of the text when
// it has fewer). Never splits a character.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n);

// Number of Unicode scalar values.
std::size_t utf8_length(std::string_view text);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view text);

// The text without Unicode White_Space at both ends.
std::string trim_unicode(std::string_view text);
// The same, as a view into the text (no copy).
std::string_view trim_unicode_view(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

}  // namespace talmira
