// The app scheme of the page origin: the embedded assets, and how its
// responses are made (the page bridge's long answers are read through it
// too; see answer_road.h). Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/shell/shell_types.h"

namespace talmira::platform {

void finish_not_found(WebKitURISchemeRequest* req);

// Answers `req` with `size` bytes of `stream` (a reference is taken) as
// `content_type`; `no_store`: the response says it is not to be kept.
void finish_with_stream(WebKitURISchemeRequest* req, GInputStream* stream, std::size_t size, const char* content_type,
                        bool no_store);

// Answers `req` (of the page origin) with what `serve` has for its
// unescaped path, or not found.
void serve_asset(WebKitURISchemeRequest* req, const std::function<std::optional<ServedAsset>(std::string_view)>& serve);

}  // namespace talmira::platform
