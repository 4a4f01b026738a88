// The window "main" and what belongs to the window rather than to the page:
// its size, icon and background, the zoom keys, and the kinds of the web
// view's permission requests. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell/shell_types.h"

namespace talmira::platform {

// A new application window of `w`'s title, size, minimum size, position and
// background, with the program's icon (looked up beside the executable,
// then in the installed icon theme by `identifier`). Empty: no child yet.
GtkWindow* new_main_window(GtkApplication* app, const WindowConfig& w, const std::string& identifier);

// Ctrl with +, - and 0, and Ctrl with the wheel, zoom the page (30%..500%).
void connect_zoom_keys(WebKitWebView* view);

PermissionKind permission_kind(WebKitPermissionRequest* req);

}  // namespace talmira::platform
