/*
 * Builds the version text from two independent sources, an os-release file and uname, either of
 * which may give nothing. The file's text goes line by line through the parser, which strips
 * quotes and blanks, and the composer joins what came back. Text that is not valid UTF-8 counts as
 * absent, so it does not reach the result.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace talmira::platform {

namespace {

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      char c = v[i];
      // Only these four characters lose their backslash; before others it stays. The bound keeps
      // the closing quote from being taken as escaped.
      if (c == '\\' && i + 2 < v.size()) {
        char n = v[i + 1];
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out += n;
          ++i;
          continue;
        }
      }
      out += c;
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 65536) s.resize(65536);
  return s;
}

}  // namespace

std::optional<std::string> os_release_pretty_name(std::string_view text) {
  std::optional<std::string> found;
  std::size_t pos = 0;
  // With <= an empty text still gives one empty line; the last line needs no newline.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim_unicode(text.substr(pos, end - pos));
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.rfind(key, 0) == 0) {
      std::string value = trim_unicode(unquote(trim_unicode(std::string_view(line).substr(key.size()))));
      // The last assignment wins, even a blank or invalid one, which clears an earlier name.
      found = value.empty() || !utf8_valid(value) ? std::nullopt : std::optional<std::string>(value);
    }
    pos = end + 1;
  }
  return found;
}

std::string compose_version_text(const std::optional<std::string>& pretty_name,
                                 const std::optional<std::string>& kernel_release) {
  std::string text = pretty_name.value_or("Linux");
  if (kernel_release && !kernel_release->empty()) text += " (ядро " + *kernel_release + ")";
  return text;
}

std::string os_version_text() {
  std::optional<std::string> name;
  auto text = read_text("/etc/os-release");
  // Tried only when the first file cannot be opened, not when it lacks a name.
  if (!text) text = read_text("/usr/lib/os-release");
  if (text) name = os_release_pretty_name(*text);
  std::optional<std::string> kernel;
  struct utsname u {};
  if (uname(&u) == 0) {
    std::string r = trim_unicode(u.release);
    if (!r.empty() && utf8_valid(r)) kernel = r;
  }
  return compose_version_text(name, kernel);
}

}  // namespace talmira::platform
