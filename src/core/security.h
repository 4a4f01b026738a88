// Web-view policy: where the page may navigate and which web-view
// permissions it gets. Both hooks run on the GTK main thread, keep no state
// and never wait; each refusal is logged with the target talmira_lib::security.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/shell_types.h"

namespace talmira {

using platform::kAssetHost;
using platform::kAssetScheme;

// The origin of a URL as the log shows it: "scheme://host[:port]" with the
// port only when it is not the scheme's default; "null" for an opaque
// origin (data:, about:, file:, blob:, schemes without a network host).
std::string url_origin_text(std::string_view url);

// True only for app://localhost/... (exact host). Otherwise logs the warning
// "blocked webview navigation to {origin}" and returns false.
bool navigation_allowed(std::string_view url);

using platform::PermissionKind;

std::string_view permission_kind_name(PermissionKind kind);

// True when refused. Only the microphone of the web view labelled "main" is
// granted; every other request logs "webview permission denied: {kind}" (info).
bool on_permission_request(std::string_view webview_label, PermissionKind kind);

}  // namespace talmira
