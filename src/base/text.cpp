#include "base/text.h"

#include <unicode/uchar.h>

namespace talmira {
namespace {

// Decodes one scalar value at text[i]; returns its byte length, or 0 when
// the sequence there is malformed.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the sequence starting at i, tolerating malformed input (a bad
// byte counts as one character of its own).
std::size_t step(std::string_view text, std::size_t i) {
  char32_t cp;
  std::size_t n = decode(text, i, cp);
  return n == 0 ? 1 : n;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) i += step(text, i);
  return i;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += step(text, i);
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      ++units;  // a replacement character
      ++i;
      continue;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

bool is_unicode_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }

std::string_view trim_unicode_view(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  char32_t cp;
  while (begin < end) {
    std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  // Walk back to the start of the last character each time.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = decode(text, start, cp);
    if (n == 0 || start + n != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace talmira
