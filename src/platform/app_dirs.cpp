/*
 * Builds the application's paths from the base folders GLib reports, letting through absolute ones
 * only. Nothing here creates a folder or checks that it exists.
 */
#include "platform/app_dirs.h"

#include <glib.h>

#include <string>

namespace talmira::platform {

namespace {
// A relative path would depend on the working directory, so it counts as unknown, like null or
// empty.
std::optional<std::filesystem::path> nonempty(const char* p) {
  if (p == nullptr || p[0] == '\0' || p[0] != '/') return std::nullopt;
  return std::filesystem::path(p);
}
}  // namespace

std::optional<std::filesystem::path> data_dir_for(std::string_view identifier) {
  auto base = nonempty(g_get_user_data_dir());
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

std::filesystem::path log_file_for(std::string_view identifier) {
  auto base = nonempty(g_get_user_state_dir());
  // Logging needs some path, so an unknown state folder falls back to the temporary one instead of
  // nullopt.
  std::filesystem::path root = base ? *base : std::filesystem::path(g_get_tmp_dir());
  return root / std::string(identifier) / "logs" / "talmira.log";
}

std::optional<std::filesystem::path> documents_dir() {
  return nonempty(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
}

std::optional<std::filesystem::path> home_documents_dir() {
  auto home = nonempty(g_get_home_dir());
  if (!home) return std::nullopt;
  return *home / "Documents";
}

}  // namespace talmira::platform
