/*
 * Builds the JSON answers to net_check and app_info. The second passes its two directories through
 * path_display_text, which walks the raw bytes with utf8_sequence, so a directory name that is not
 * UTF-8 cannot put malformed text into the JSON.
 */
#include "service/commands/net.h"

#include "service/net.h"

namespace talmira {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the
// length of its longest valid prefix as a negative number (at least -1).
int utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unasked, so `s` must not be empty.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  // These bounds hold for the second byte only: E0 and F0 raise the lower one against overlong
  // forms, ED lowers the upper one against surrogates, F4 against values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  for (int i = 1; i <= need; ++i) {
    // Byte `i` is missing or wrong and is not counted: E2 82 41 gives -2, and the 41 is then read
    // afresh as `A`.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char x = b(static_cast<std::size_t>(i));
    if (x < lo || x > hi) return -i;
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string path_display_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest(raw);
  while (!rest.empty()) {
    int n = utf8_sequence(rest);
    if (n > 0) {
      out.append(rest.substr(0, static_cast<std::size_t>(n)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

Result<nlohmann::ordered_json> net_check(const ApiContext& ctx) { return write_net_status(check_connectivity(ctx)); }

Result<nlohmann::ordered_json> app_info(const AppInfoSources& s) {
  nlohmann::ordered_json j;
  j["app_version"] = s.app_version;
  j["windows_version"] = s.windows_version;
  j["data_dir"] = path_display_text(s.data_dir);
  j["api_base_url"] = s.api.base_text();
  j["online"] = s.net.online.load();
  j["default_output_dir"] = path_display_text(s.default_output_dir);
  j["engine"] = s.engine_status;
  return j;
}

}  // namespace talmira
