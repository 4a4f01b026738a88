/*
 * Builds one context holding the package data, the permission manifests and the grant list, then
 * turns it into the configuration the platform shell runs on. The command list feeds both the
 * manifests and the grants, but command_admitted decides from the grants alone. The shell gets
 * callbacks that point back into the context, so the context must be built first and stay in place
 * while they are in use.
 */
#include "core/app_context.h"

namespace talmira {

namespace {

// Manifest keys use hyphens where commands use underscores: "auth_login" becomes "auth-login",
// giving "allow-auth-login" and "deny-auth-login".
std::string permission_name(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

// A name added here also gets its permission pair and a grant to the window "main".
const std::vector<std::string>& program_commands() {
  static const std::vector<std::string> names = {
      "api_request",   "app_info",        "auth_login",       "auth_logout",      "auth_register",
      "auth_resend_code", "auth_status",  "auth_verify_email", "engine_call",     "engine_status",
      "feedback_submit", "generate_outputs", "history_list",  "memory_sync",      "net_check",
      "open_external", "open_path",       "pick_files",       "pick_folder",      "pick_save_path",
      "reveal_path",   "settings_get",    "settings_set",     "speech_transcribe",
  };
  return names;
}

AppContext build_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.package.name = "Тальмира";
  ctx.package.short_name = "talmira";
  ctx.package.version = TALMIRA_VERSION;
  ctx.package.identifier = TALMIRA_APP_ID;
  ctx.package.description = "Тальмира — пересчёт себестоимости после изменения закупочных цен";
  ctx.package.authors = ctx.package.name;
  ctx.window.title = ctx.package.name;
  ctx.csp_untouched_directives = {"style-src"};
  ctx.assets = &assets;

  // The program's own manifest: an allow and a deny permission per command,
  // including one command that no window is granted and nothing serves.
  auto& own = ctx.manifests["__app-acl__"];
  // A copy, so the extra name below stays out of the list that the grants are built from.
  std::vector<std::string> manifest_commands = program_commands();
  manifest_commands.push_back("history_append");
  for (const std::string& cmd : manifest_commands) {
    own["allow-" + permission_name(cmd)] = Permission{{cmd}, {}};
    own["deny-" + permission_name(cmd)] = Permission{{}, {cmd}};
  }
  auto& event = ctx.manifests["core:event"];
  event["allow-listen"] = Permission{{"listen"}, {}};
  event["allow-unlisten"] = Permission{{"unlisten"}, {}};
  event["allow-emit"] = Permission{{"emit"}, {}};
  event["allow-emit-to"] = Permission{{"emit_to"}, {}};

  // The resolved grant list of the window "main".
  Grant main_grant{{"main"}, true};
  for (const std::string& cmd : program_commands()) ctx.grants[cmd] = {main_grant};
  // Event grants carry the full "plugin:event|" key because lookup is by exact name; emit and
  // emit_to have permissions above but no grant, so they are refused.
  ctx.grants["plugin:event|listen"] = {main_grant};
  ctx.grants["plugin:event|unlisten"] = {main_grant};
  return ctx;
}

bool command_admitted(const GrantList& grants, std::string_view command, std::string_view window_label,
                      bool local_page) {
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  for (const Grant& g : it->second) {
    // One grant must match both the page's origin and the window label; a half match in each of
    // two grants admits nothing.
    if (g.local != local_page) continue;
    for (const std::string& w : g.windows)
      if (w == window_label) return true;
  }
  return false;
}

platform::ShellConfig shell_config(const AppContext& ctx) {
  platform::ShellConfig c;
  c.identifier = ctx.package.identifier;
  c.short_name = ctx.package.short_name;
  c.window = ctx.window;
  const AssetTable* assets = ctx.assets;
  c.serve = [assets](std::string_view path) -> std::optional<ServedAsset> {
    if (assets == nullptr) return std::nullopt;
    return serve_asset(*assets, path);
  };
  // Points into ctx itself, so ctx must not be moved or destroyed while the callback lives.
  const GrantList* grants = &ctx.grants;
  c.admitted = [grants](std::string_view command, std::string_view window_label) {
    return command_admitted(*grants, command, window_label, true);
  };
  c.names = platform::BridgeNames{{"engine://status", "net://status", "auth://changed"},
                                  "engine://progress", "id", "engine_call", "request_id"};
  return c;
}

}  // namespace talmira
