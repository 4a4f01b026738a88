// The application's windows as a window test finds them: the web view of
// the main window, a shown dialog among the toplevels, and the HOME (with
// its XDG folders) the program under test runs in.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace talmira::testing {

// The web view among the toplevel windows (the last one found), and its
// window in *window_out when that is given; nullptr when there is none.
WebKitWebView* find_web_view(GtkWindow** window_out = nullptr);

// The shown (mapped) toplevel window of `type`, if any.
GtkWidget* shown_toplevel(GType type);

// Waits (up to `limit`) until the file chooser dialog's path bar shows its
// current folder and has the icons of its home and desktop buttons. Call it
// before each change of folder a test makes, and after it (the dialog may
// change folders again by itself). GTK 3.24's path bar lets go of
// a home or desktop button whose icon it is still looking up when the
// folder changes again, and the lookup's answer then aborts the process on
// GTK's own assertion (set_button_image_get_info_cb). A path bar looks the
// icons up once, for the first buttons it makes; a person's clicks come
// long after that lookup, a test's changes of folder in the same breath.
bool wait_for_settled_chooser(GtkWidget* dialog, std::chrono::seconds limit = std::chrono::seconds(30));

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
