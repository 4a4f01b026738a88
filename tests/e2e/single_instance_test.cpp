// The product build is one instance per session: a second start hands over
// to the first, which brings its window forward, and leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "e2e/webdriver.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talmira::e2e {
namespace {

using namespace std::chrono_literals;

// The top-level window titled "Тальмира", or 0.
Window find_main(Display* d) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], net_name, 0, 64, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), count) == "Тальмира") found = kids[i];
      XFree(data);
    }
  }
  if (kids) XFree(kids);
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SingleInstance, SecondStartBringsTheFirstWindowForward) {
  testing::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_STATE_HOME", (home / "state").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()}};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const char* bin = std::getenv("TALMIRA_BIN");

  Child first(bin, {}, env);
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = find_main(d)) != 0 && viewable(d, w); }, 60s));

  // Hide it behind the program's back, then start again.
  XUnmapWindow(d, w);
  XSync(d, False);
  ASSERT_TRUE(wait_for([&] { return !viewable(d, w); }, 10s));

  Child second(bin, {}, env);
  auto status = second.wait_for(30s);
  ASSERT_TRUE(status.has_value()) << "the second start did not leave";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_for([&] { return viewable(d, w); }, 10s)) << "the first window was not brought forward";
  EXPECT_TRUE(first.running());
  EXPECT_EQ(find_main(d), w);  // no second window

  // A termination request ends the program cleanly.
  kill(first.pid(), SIGTERM);
  auto code = first.wait_for(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace talmira::e2e
