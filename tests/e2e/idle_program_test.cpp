// The program left alone: once its window is up and the page has settled,
// it stays alive through a long idle stretch (the main loop's timers, the
// web view's collection of its JavaScript contexts) and ends cleanly when
// asked.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

#include "support/x_windows.h"

namespace talmira::e2e {
namespace {

using namespace std::chrono_literals;

TEST(IdleProgram, StaysAliveTwoMinutesWithItsWindowUp) {
  testing::TempDir home;
  const std::map<std::string, std::string> env = page_env(home);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Child program(std::getenv("TALMIRA_BIN"), {}, env);

  Window w = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!((w = testing::find_top_level(d, "Тальмира")) != 0 && testing::window_viewable(d, w))) {
    ASSERT_TRUE(program.running()) << "the program ended before its window showed";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window";
    std::this_thread::sleep_for(50ms);
  }

  const auto idle = 120s;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < idle) {
    auto status = program.wait_for(1s);
    ASSERT_FALSE(status.has_value()) << "the idle program ended with status " << *status << " after "
                                     << std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()
                                     << " s";
  }
  EXPECT_TRUE(testing::window_viewable(d, w));

  kill(program.pid(), SIGTERM);
  auto code = program.wait_for(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace talmira::e2e
