// The application's windows as a window test finds them: the web view of
// the main window, a shown dialog among the toplevels, and the HOME (with
// its XDG folders) the program under test runs in.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

namespace talmira::testing {

// The web view among the toplevel windows (the last one found), and its
// window in *window_out when that is given; nullptr when there is none.
WebKitWebView* find_web_view(GtkWindow** window_out = nullptr);

// The shown (mapped) toplevel window of `type`, if any.
GtkWidget* shown_toplevel(GType type);

// Points HOME and XDG_{DATA,CACHE,CONFIG,STATE}_HOME at `home` and its
// data, cache, config and state folders (it does not create them).
void use_home(const std::filesystem::path& home);

// Sets `flag` from the main loop once it is idle again (so after whatever
// runs now, such as the shell's setup, has returned); `flag` must outlive
// the loop.
void set_when_idle(bool& flag);

// Runs `body` once from the main loop, as soon as `ready` holds (looked at
// every 20 ms); `ready` must outlive the loop.
void run_when_ready(const bool& ready, std::function<void()> body);

}  // namespace talmira::testing
