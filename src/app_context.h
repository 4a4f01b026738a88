// The application context: the build-time configuration the shell is built
// from (package, the one window, permission tables, embedded front end).
// Built once at start and never changed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"

namespace talmira {

struct PackageInfo {
  std::string name;         // "Тальмира"
  std::string short_name;   // "talmira"
  std::string version;      // TALMIRA_VERSION
  std::string identifier;   // TALMIRA_APP_ID
  std::string description;
  std::string authors;
};

struct Rgba {
  unsigned char r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 1280, height = 800;
  double min_width = 960, min_height = 560;
  bool center = true;
  bool zoom_hotkeys = true;
  bool drag_drop = true;
  Rgba background{246, 247, 249, 255};
};

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Manifest key -> permission identifier -> permission.
using PermissionManifests = std::map<std::string, std::map<std::string, Permission>>;

struct Grant {
  std::vector<std::string> windows;  // label patterns ("main")
  bool local = true;                 // pages served by the shell itself
};

// Command name -> grants.
using GrantList = std::map<std::string, std::vector<Grant>>;

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  PermissionManifests manifests;
  GrantList grants;
  std::vector<std::string> csp_untouched_directives;  // {"style-src"}
  const AssetTable* assets = nullptr;
};

// The 24 commands the page may call, in name order.
const std::vector<std::string>& program_commands();

// Builds the context over the given asset table.
AppContext build_context(const AssetTable& assets);

// The shell's admission of a call: the name is in the grant list with a grant
// whose window pattern equals the calling window's label and whose context is
// local when the page is the shell's own. Byte-exact, case-sensitive.
bool command_admitted(const GrantList& grants, std::string_view command, std::string_view window_label,
                      bool local_page);

}  // namespace talmira
