// The product build is one instance per session: a second start hands over
// to the first, which brings its window forward, and leaves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x_windows.h"

namespace talmira::e2e {
namespace {

using namespace std::chrono_literals;

// The top-level window titled "Тальмира", or 0.
Window find_main(Display* d) { return testing::find_top_level(d, "Тальмира"); }

bool viewable(Display* d, Window w) { return testing::window_viewable(d, w); }

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A connection to the test's display. On a busy machine, while another
// client makes and destroys windows as fast as the server allows (or just
// after it ended), XOpenDisplay now and then fails at once although the
// server is there and the next try connects; so it is tried again, for a
// while, and the tries it took are told.
Display* open_display() {
  Display* d = nullptr;
  int tries = 0;
  wait_for([&] { return ++tries, (d = XOpenDisplay(nullptr)) != nullptr; }, 30s);
  if (d && tries > 1) std::printf("the display connected at try %d\n", tries);
  return d;
}

// A top-level window titled `title` on `d`, mapped.
Window make_window(Display* d, const std::string& title) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 30, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(d, w);
  return w;
}

TEST(TopLevelWindows, AWindowThatIsGoneReadsAsUntitledAndHidden) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr);
  Display* other = open_display();
  ASSERT_NE(other, nullptr);
  Window w = make_window(other, "Тальмира");
  XSync(other, False);
  EXPECT_EQ(testing::window_title(d, w), std::optional<std::string>("Тальмира"));
  XDestroyWindow(other, w);
  XSync(other, False);
  // Xlib's default handler would end this process on the BadWindow here.
  EXPECT_EQ(testing::window_title(d, w), std::nullopt);
  EXPECT_FALSE(testing::window_viewable(d, w));
  EXPECT_EQ(testing::find_top_level(d, "Тальмира"), 0u);
  // A trap catches only its own connection's errors and is gone afterwards.
  {
    testing::XErrorTrap trap(d);
    XMapWindow(d, w);
    EXPECT_EQ(trap.errors(), 1);
  }
  XCloseDisplay(other);
  XCloseDisplay(d);
}

// Not a test: the other client of the next one, started by it as a
// process of its own. Windows come and go as fast as the server allows
// until the process is ended.
TEST(TopLevelWindows, DISABLED_ComeAndGo) {
  Display* c = open_display();
  ASSERT_NE(c, nullptr);
  for (;;) {
    Window batch[16];
    // Below every other window: a look lists them, bottom first, before the one it looks for.
    for (auto& w : batch) {
      w = make_window(c, "мимолётное");
      XLowerWindow(c, w);
    }
    XSync(c, False);
    for (auto w : batch) XDestroyWindow(c, w);
    XSync(c, False);
  }
}

// While another client's windows come and go, the test looks for one that
// stays: every look finds it, also when a listed window is gone before its
// title is read.
TEST(TopLevelWindows, FindsTheWindowWhileOthersComeAndGo) {
  Child churn("/proc/self/exe",
              {"--gtest_filter=TopLevelWindows.DISABLED_ComeAndGo", "--gtest_also_run_disabled_tests"}, {});
  Display* d = open_display();
  ASSERT_NE(d, nullptr);
  Window stays = make_window(d, "Тальмира");
  XSync(d, False);
  const int before = testing::vanished_windows();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int looks = 0;
  // Until the race was met a number of times, or for long enough that it
  // would have been.
  while (testing::vanished_windows() - before < 50 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(testing::find_top_level(d, "Тальмира"), stays) << "look " << looks;
    ++looks;
  }
  EXPECT_TRUE(churn.running()) << "the other client ended by itself";
  std::printf("%d looks, %d windows gone while read\n", looks, testing::vanished_windows() - before);
  XCloseDisplay(d);
}

TEST(SingleInstance, SecondStartBringsTheFirstWindowForward) {
  testing::TempDir home;
  const std::map<std::string, std::string> env = page_env(home);
  Display* d = open_display();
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
