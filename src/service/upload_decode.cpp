/*
 * Turns uploaded text into bytes under a limit and builds checked file parts. decode_upload strips
 * the wrapping, estimates the size, then relies on decode_base64_strict for the exact bytes;
 * decode_audio adds a header check on top. Separately, is_media_type walks its text with small
 * readers that share one index, and file_part uses it to refuse a malformed content type before a
 * part exists. A part gets its field name only in add_file_part.
 */
#include "service/upload_decode.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace talmira {
namespace {

// A decoder of our own rather than OpenSSL's: EVP_DecodeBlock and
// EVP_DecodeUpdate accept non-zero unused bits in the last symbol and are
// lax about where padding may stand, and both hand back buffers that need a
// second pass to drop the padding bytes.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Every byte outside the alphabet stays at -1, "=" included, so misplaced padding fails the same
  // sign test as a foreign character.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr std::array<std::int8_t, 256> kSymbols = make_table();

// The ASCII white space dropped from anywhere in an upload. Vertical tab is
// not among it.
constexpr bool skipped(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Counts what the decoder will really consume, so line breaks in the text neither upset the
// multiple-of-4 test nor inflate the size estimate.
std::size_t significant_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += skipped(c) ? 0 : 1;
  return n;
}

AppError invalid_data() {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Некорректные данные файла.");
}

constexpr std::size_t kMiB = 1'048'576;

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Reads a token at text[i]; false when there is none.
bool read_token(std::string_view text, std::size_t& i) {
  std::size_t start = i;
  while (i < text.size() && is_tchar(static_cast<unsigned char>(text[i]))) ++i;
  return i > start;
}

void skip_ows(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// A quoted string at text[i] (opening quote included).
bool read_quoted(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      // The escaped character is stepped over here, so an escaped quote does not end the string;
      // it must still pass the control-character test below. A backslash at the very end is
      // refused.
      if (++i >= text.size()) return false;
      c = static_cast<unsigned char>(text[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  const std::size_t n = significant_length(text);
  if (n % 4 != 0) return std::nullopt;
  std::string out;
  // This is the upper bound, 3 bytes for each group of 4 symbols; padding makes the result
  // shorter, and the final resize cuts it to what was written. As n is a multiple of 4, no partial
  // group is left when the loop ends.
  out.resize(n / 4 * 3);
  char* w = out.data();
  unsigned char quad[4];
  std::size_t filled = 0, seen = 0;
  for (unsigned char c : text) {
    if (skipped(c)) continue;
    quad[filled++] = c;
    ++seen;
    if (filled < 4) continue;
    filled = 0;
    int v0 = kSymbols[quad[0]], v1 = kSymbols[quad[1]], v2 = kSymbols[quad[2]], v3 = kSymbols[quad[3]];
    if (v0 < 0 || v1 < 0) return std::nullopt;
    // Comparing seen with n allows padding in the final group only, even when white space follows
    // it.
    if (seen == n && quad[3] == '=') {  // the last group may carry padding
      if (quad[2] == '=') {
        // One byte needs 8 of the 12 bits in two symbols, so the low 4 must be zero. "TQ==" has
        // values 19 and 16 and gives 77, "M"; "TR==" has 17 as its second value and is refused, so
        // each byte has a single spelling.
        if ((v1 & 0x0F) != 0) return std::nullopt;
        *w++ = static_cast<char>((v0 << 2) | (v1 >> 4));
      } else {
        // Two bytes need 16 of 18 bits, so here the low 2 bits of the third symbol must be zero.
        if (v2 < 0 || (v2 & 0x03) != 0) return std::nullopt;
        *w++ = static_cast<char>((v0 << 2) | (v1 >> 4));
        *w++ = static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2));
      }
      break;
    }
    if (v2 < 0 || v3 < 0) return std::nullopt;
    *w++ = static_cast<char>((v0 << 2) | (v1 >> 4));
    *w++ = static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2));
    *w++ = static_cast<char>(((v2 & 0x03) << 6) | v3);
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

Result<std::string> decode_upload(std::string_view text, std::string_view file_name, std::uint64_t limit) {
  std::string_view data = trim_unicode_view(text);
  // A colon is not a Base64 symbol, so plain Base64 cannot be mistaken for a data URL.
  if (data.starts_with("data:")) {
    auto comma = data.find(',');
    if (comma == std::string_view::npos) return invalid_data();
    data.remove_prefix(comma + 1);  // media type and encoding marker are not examined
  }
  // Refuse an oversized upload from its length alone, before any allocation.
  const std::uint64_t n = significant_length(data);
  // The estimate counts padding as data and may be up to 2 bytes too high, hence the slack of 3.
  // With a limit of 10, 20 symbols give 15 > 13 and are refused here, while 16 give 12 and go on
  // to the exact test. The first condition keeps limit + 3 from wrapping around.
  if (limit <= std::numeric_limits<std::uint64_t>::max() - 3 && n / 4 * 3 > limit + 3)
    return file_too_large(file_name, limit);
  auto bytes = decode_base64_strict(data);
  if (!bytes) return invalid_data();
  if (bytes->size() > limit) return file_too_large(file_name, limit);
  return std::move(*bytes);
}

AppError file_too_large(std::string_view file_name, std::uint64_t limit) {
  std::uint64_t whole = limit / kMiB;
  // Only the remainder is multiplied, so the product stays small for any limit. For 2,097,151
  // bytes whole is 1 and tenth is 9, shown as "1,9" and not rounded up to 2.
  std::uint64_t tenth = (limit % kMiB) * 10 / kMiB;
  std::string shown = tenth == 0 ? fmt::format("{}", whole) : fmt::format("{},{}", whole, tenth);
  AppError e = AppError::make_owned(
      ErrorKind::Validation, "FILE_TOO_LARGE",
      fmt::format("Файл «{}» слишком большой: допускается не более {} МБ.", truncate_chars(file_name, 120), shown));
  e.add_detail("limit_bytes", limit);
  return e;
}

Result<std::string> decode_audio(std::string_view text) {
  Result<std::string> decoded = decode_upload(text, kAudioFileName, kAudioLimit);
  if (!decoded.ok()) return decoded;
  std::string_view b(decoded.value());
  // The length test must come first: substr(8, 4) throws when the text is shorter than 8 bytes.
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
    return AppError::make(ErrorKind::Validation, "INVALID_INPUT",
                          "Запись голоса повреждена или имеет неподдерживаемый формат. Запишите сообщение ещё раз.");
  return decoded;
}

bool is_media_type(std::string_view text) {
  std::size_t i = 0;
  if (!read_token(text, i) || i >= text.size() || text[i] != '/') return false;
  ++i;
  if (!read_token(text, i)) return false;
  // Each turn reads one parameter or ends. Trailing blanks are accepted, but "audio/wav;" is
  // refused because a semicolon must be followed by a name and "=".
  for (;;) {
    skip_ows(text, i);
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
    skip_ows(text, i);
    if (!read_token(text, i) || i >= text.size() || text[i] != '=') return false;
    ++i;
    if (i < text.size() && text[i] == '"') {
      if (!read_quoted(text, i)) return false;
    } else if (!read_token(text, i)) {
      return false;
    }
  }
}

Result<FormPart> file_part(std::string bytes, std::string file_name, std::string_view content_type) {
  if (!is_media_type(content_type))
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Не удалось подготовить файл к отправке.");
  return FormPart{std::string(), std::move(bytes), std::move(file_name), std::string(content_type)};
}

void add_file_part(MultipartForm& form, std::string name, FormPart part) {
  part.name = std::move(name);
  form.parts.push_back(std::move(part));
}

}  // namespace talmira
