// The app scheme of the page origin: the embedded assets, and how its
// responses are made. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/shell_types.h"

namespace talmira::platform {

void finish_not_found(WebKitURISchemeRequest* req);

// Answers `req` (of the page origin) with what `serve` has for its
// unescaped path, or not found.
void serve_asset(WebKitURISchemeRequest* req, const std::function<std::optional<ServedAsset>(std::string_view)>& serve);

}  // namespace talmira::platform
