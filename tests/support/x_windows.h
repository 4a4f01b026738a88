// Reading the top-level windows of an X display from a test. Any window can
// vanish between listing it and reading from it (a short-lived popup of the
// program, a window being destroyed): the reads here trap the X error that
// raises instead of letting Xlib's default handler end the test process.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace talmira::testing {

// While it lives, X protocol errors on `display` are counted instead of
// ending the process; errors on other connections go to the handler that
// was there before. One thread, one trap at a time.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Errors caught so far, counting those of requests still in flight.
  int errors();

 private:
  static int handle(Display* display, XErrorEvent* event);
  Display* display_;
  XErrorHandler previous_;
  XErrorTrap* outer_;
  int errors_ = 0;
};

// The window's _NET_WM_NAME; nothing when it has none or no longer exists.
std::optional<std::string> window_title(Display* display, Window window);

// Whether the window exists and is mapped and viewable.
bool window_viewable(Display* display, Window window);

// The first top-level window titled `title`, or 0.
Window find_top_level(Display* display, std::string_view title);

// How many reads of top-level windows met a window that had gone, over the
// life of the process.
int vanished_windows();

}  // namespace talmira::testing
