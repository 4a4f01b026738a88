/*
 * Turns path texts into keys, and grants or checks access by those keys. Both sides go through
 * path_key, so two spellings of one path meet at the same entry, and a text without a key is
 * neither recorded nor allowed. A grant covers one exact path: "/a" does not allow "/a/b".
 */
#include "core/paths.h"


namespace talmira {

std::optional<std::string> normalize_path(std::string_view text) {
  // White space belongs to Linux file names ("/tmp/x " and "/tmp/x" are two
  // files), so nothing is trimmed.
  std::string_view path = text;
  if (path.empty()) return std::nullopt;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (path.front() != '/') return std::nullopt;

  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  // Each round skips slashes and takes one segment: "//a/./b/" gives "a", ".", "b" and an empty
  // last one, so the result is "/a/b".
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view name(path.data() + i, end - i);
    i = end;
    if (name.empty() || name == ".") continue;
    // With a link at "/a/l", the folder "/a/l/.." need not be "/a", and the text alone cannot
    // tell.
    if (name == "..") return std::nullopt;
    out += '/';
    out += name;
  }
  if (out.empty()) out.push_back('/');  // the root itself
  return out;
}

std::optional<std::string> path_key(std::string_view text) { return normalize_path(text); }

// Two refused texts are not the same path, even when equal byte for byte.
bool same_path(std::string_view a, std::string_view b) {
  auto ka = path_key(a);
  if (!ka) return false;
  auto kb = path_key(b);
  return kb && *ka == *kb;
}

void PathGrants::Set::insert(std::string key) {
  MutexLock lock(mu_);
  keys_.insert(std::move(key));
}

bool PathGrants::Set::contains(const std::string& key) const {
  MutexLock lock(mu_);
  return keys_.count(key) != 0;
}

void PathGrants::insert(PathKind kind, std::string key) {
  // The kind's number is the index, so a new kind needs kPathKindCount raised with it.
  sets_[static_cast<std::size_t>(kind)].insert(std::move(key));
}

bool PathGrants::contains(PathKind kind, const std::string& key) const {
  return sets_[static_cast<std::size_t>(kind)].contains(key);
}

void grant_path(PathGrants& grants, PathKind kind, std::string_view text) {
  if (auto key = path_key(text)) grants.insert(kind, std::move(*key));
}

bool is_path_allowed(const PathGrants& grants, PathKind kind, std::string_view text) {
  auto key = path_key(text);
  return key && grants.contains(kind, *key);
}

AppError path_not_allowed() {
  return AppError::make(ErrorKind::NotAllowed, "PATH_NOT_ALLOWED",
                        "Нет доступа к этому файлу или папке. Выберите его через окно выбора "
                        "или перетащите в окно программы.");
}

Status require_allowed_path(const PathGrants& grants, PathKind kind, std::string_view text) {
  if (is_path_allowed(grants, kind, text)) return ok_status();
  return path_not_allowed();
}

bool is_valid_id(std::string_view text) {
  for (char c : text) {
    // ASCII ranges, so the bytes of other UTF-8 letters fail whatever the locale.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace talmira
