// The application context: the build-time configuration the shell is built
// from (package, the one window, permission tables, embedded front end).
// Built once at start and never changed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets.h"
#include "platform/shell/shell_types.h"

namespace talmira {

struct PackageInfo {
  std::string name;         // "Тальмира"
  std::string short_name;   // "talmira"
  std::string version;      // TALMIRA_VERSION
  std::string identifier;   // TALMIRA_APP_ID
  std::string description;
  std::string authors;
};

using platform::Rgba;
using platform::WindowConfig;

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

// What the shell is built from: the context's package, window, page origin
// over its asset table, and the grant check for the shell's own page. The
// context must outlive the shell.
platform::ShellConfig shell_config(const AppContext& ctx);

}  // namespace talmira
