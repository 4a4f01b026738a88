/*
 * Checks, with times passed in so that nothing waits, when a page whose web process ended is
 * loaded again. Two ends within a minute each reload it, a further one stops until restart(), and
 * an end asked for through the API neither reloads nor counts.
 */
#include "platform/shell/page_recovery.h"

#include <gtest/gtest.h>

namespace talmira::platform {
namespace {

using namespace std::chrono_literals;
using Next = PageRecovery::Next;

constexpr auto kCrash = WEBKIT_WEB_PROCESS_CRASHED;

TEST(PageRecovery, ThePageComesBackUntilItKeepsEnding) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + 1000s;
  EXPECT_EQ(r.ended(kCrash, t0), Next::Reload);
  EXPECT_EQ(r.ended(WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, t0 + 10s), Next::Reload);
  // The third end within the minute: no load of its own.
  EXPECT_EQ(r.ended(kCrash, t0 + 59s), Next::Stop);
  EXPECT_EQ(r.ended(kCrash, t0 + 60s), Next::Stop);
  // The user asked for the page again: the count starts afresh.
  r.restart();
  EXPECT_EQ(r.ended(kCrash, t0 + 61s), Next::Reload);
}

TEST(PageRecovery, EndsOlderThanTheWindowDoNotCount) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + 1000s;
  // At 31 s apart the end before last is already 62 s old, so each end finds at most one other
  // within the minute.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.ended(kCrash, t0 + i * 31s), Next::Reload) << i;
}

TEST(PageRecovery, EndedByTheProgramItStaysEndedAndCountsNothing) {
  PageRecovery r;
  const auto t0 = PageRecovery::Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.ended(WEBKIT_WEB_PROCESS_TERMINATED_BY_API, t0 + i * 1s), Next::Stay);
  EXPECT_EQ(r.ended(kCrash, t0 + 6s), Next::Reload);
  EXPECT_EQ(r.ended(kCrash, t0 + 7s), Next::Reload);
}

}  // namespace
}  // namespace talmira::platform
