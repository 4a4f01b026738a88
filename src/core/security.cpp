/*
 * Decides navigations by splitting the URL text into scheme, host and port and comparing those
 * parts, not by matching a prefix of the raw string. parse does the splitting for
 * navigation_allowed and url_origin_text alike; default_port tells it which schemes get a
 * lower-case host and backslashes read as slashes. A refused navigation passes through
 * url_origin_text, so the log gets an origin without path, query or user information. Permission
 * requests take their own short path and touch none of the URL code.
 */
#include "core/security.h"

#include <optional>

#include "base/log.h"

namespace talmira {

namespace {

constexpr const char* kTarget = "talmira_lib::security";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a lower-case scheme. Callers also use the mere presence of a value as the test for a
// network scheme, so adding one here changes its host case, its backslash handling and its origin
// text.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string host;    // lower case for schemes with a default port, else as written
  std::optional<std::string> port;  // digits as written
};

std::optional<ParsedUrl> parse(std::string_view url) {
  ParsedUrl p;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    p.scheme += lower(c);
  }
  std::string_view rest = url.substr(colon + 1);
  bool special = default_port(p.scheme).has_value();
  // Without an authority, as in "data:text/plain", only the scheme is filled in, so callers must
  // check has_authority before they use the host.
  if (rest.substr(0, 2) != "//" && !(special && rest.substr(0, 2) == "\\\\")) return p;
  p.has_authority = true;
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\'))
    ++end;
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only behind the
  // bracket: "[::1]:80" gives host "[::1]" and port "80".
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      p.port = std::string(after.substr(1));
    }
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    p.port = std::string(auth.substr(c + 1));
  }
  if (p.port) {
    for (char c : *p.port)
      if (c < '0' || c > '9') return std::nullopt;
    // A bare colon, as in "host:", counts as no port.
    if (p.port->empty()) p.port.reset();
  }
  for (char c : host) p.host += special ? lower(c) : c;
  return p;
}

}  // namespace

std::string url_origin_text(std::string_view url) {
  auto p = parse(url);
  if (!p || !p->has_authority || p->host.empty()) return "null";
  auto def = default_port(p->scheme);
  if (!def) return "null";  // only network schemes have a tuple origin
  std::string out = p->scheme + "://" + p->host;
  if (p->port) {
    // Drops leading zeros but keeps the last digit: "0080" becomes "80" and "000" becomes "0".
    std::size_t i = 0;
    while (i + 1 < p->port->size() && (*p->port)[i] == '0') ++i;
    std::string digits = p->port->substr(i);
    // The length is tested first, so std::stoi sees at most five digits and cannot overflow; parse
    // has already ruled out anything but digits.
    if (digits.size() > 5 || std::stoi(digits) > 65535) return "null";
    if (std::stoi(digits) != *def) out += ":" + digits;
  }
  return out;
}

bool navigation_allowed(std::string_view url) {
  auto p = parse(url);
  if (p && p->has_authority && p->scheme == kAssetScheme && p->host == kAssetHost && !p->port) return true;
  log::get(kTarget).warn("blocked webview navigation to {}", url_origin_text(url));
  return false;
}

std::string_view permission_kind_name(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone: return "Microphone";
    case PermissionKind::Camera: return "Camera";
    case PermissionKind::Geolocation: return "Geolocation";
    case PermissionKind::Notifications: return "Notifications";
    case PermissionKind::ClipboardRead: return "ClipboardRead";
    case PermissionKind::DisplayCapture: return "DisplayCapture";
    case PermissionKind::Midi: return "Midi";
    case PermissionKind::Sensors: return "Sensors";
    case PermissionKind::MediaKeySystemAccess: return "MediaKeySystemAccess";
    case PermissionKind::LocalFonts: return "LocalFonts";
    case PermissionKind::WindowManagement: return "WindowManagement";
    case PermissionKind::PointerLock: return "PointerLock";
    case PermissionKind::AutomaticDownloads: return "AutomaticDownloads";
    case PermissionKind::FileSystemAccess: return "FileSystemAccess";
    case PermissionKind::Autoplay: return "Autoplay";
    case PermissionKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

bool on_permission_request(std::string_view webview_label, PermissionKind kind) {
  if (webview_label == "main" && kind == PermissionKind::Microphone) return false;
  log::get(kTarget).info("webview permission denied: {}", permission_kind_name(kind));
  return true;
}

}  // namespace talmira
