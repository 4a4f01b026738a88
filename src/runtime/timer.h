// Timers without a thread each: one long-lived thread runs short functions
// at their time, for waits that hold no thread of their own (a request's
// inactivity time-out while nobody blocks on its answer).
//
// The timer's thread is started on first use and lives as long as the
// program. A function it runs must be short and must never wait: every
// other timer waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/clock.h"

namespace talmira::runtime {

// Names one timer that has not run yet, for cancel_timer().
struct TimerHandle {
  Deadline when;
  std::uint64_t id = 0;
};

// Runs `fn` on the timer's thread once `when` has come (at once when it has
// passed). Any thread, a timer function too. Nothing when the timer's
// thread cannot be started: `fn` is then destroyed unrun on the calling
// thread.
std::optional<TimerHandle> run_at(Deadline when, std::function<void()> fn);

// Drops a timer that has not run yet (its function is destroyed unrun, on
// the calling thread); nothing for one that has run or is running.
void cancel_timer(const TimerHandle& timer);

// The id of the timer the timer's thread is waiting for right now (0 when
// it waits for none): that thread holds no lock meanwhile (for tests).
std::uint64_t timer_waited_for();

}  // namespace talmira::runtime
