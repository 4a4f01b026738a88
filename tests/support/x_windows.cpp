/*
 * Reads window titles and map states under an error trap, so a window that disappears mid-read
 * gives no title or false and raises a process-wide count. Traps form a stack through active and
 * outer_, and the one Xlib handler charges the innermost trap on the failing display. They must
 * end in reverse order of creation, since each destructor restores what it found.
 */
#include "support/x_windows.h"

#include <X11/Xatom.h>

namespace talmira::testing {

namespace {
XErrorTrap* active = nullptr;
int vanished = 0;
}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active) {
  XSync(display_, False);  // errors of earlier requests are not ours
  active = this;
  previous_ = XSetErrorHandler(&XErrorTrap::handle);
}

XErrorTrap::~XErrorTrap() {
  // Errors still in flight must arrive before the old handler returns.
  XSync(display_, False);
  XSetErrorHandler(previous_);
  active = outer_;
}

int XErrorTrap::errors() {
  XSync(display_, False);
  return errors_;
}

int XErrorTrap::handle(Display* display, XErrorEvent* event) {
  for (XErrorTrap* t = active; t; t = t->outer_) {
    if (t->display_ == display) {
      ++t->errors_;
      return 0;
    }
  }
  // Not a connection of ours: the handler from before the first trap decides.
  XErrorTrap* first = active;
  while (first && first->outer_) first = first->outer_;
  // An inner trap's previous_ is handle itself, so calling that would recurse without end.
  return first && first->previous_ ? first->previous_(display, event) : 0;
}

std::optional<std::string> window_title(Display* display, Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XErrorTrap trap(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Length counts 32-bit units: at most 256 * 4 = 1024 bytes are read, and a longer title comes
  // back cut.
  int status = XGetWindowProperty(display, window, net_name, 0, 256, False, utf8, &type, &format, &count, &after, &data);
  std::optional<std::string> title;
  if (status == Success && data && format == 8) title = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (trap.errors() > 0) {
    ++vanished;
    return std::nullopt;
  }
  return title;
}

bool window_viewable(Display* display, Window window) {
  XErrorTrap trap(display);
  XWindowAttributes a{};
  bool viewable = XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable;
  if (trap.errors() > 0) {
    ++vanished;
    return false;
  }
  return viewable;
}

Window find_top_level(Display* display, std::string_view title) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    // A vanished window gives nullopt, which equals no title, not even an empty one.
    if (window_title(display, kids[i]) == title) found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

int vanished_windows() { return vanished; }

}  // namespace talmira::testing
