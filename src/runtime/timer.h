// Timers without a thread each: one long-lived thread runs short functions
// at their time, for waits that hold no thread of their own (a request's
// inactivity time-out while nobody blocks on its answer).
//
// The timer's thread is started on first use and lives as long as the
// program. A function it runs must be short and must never wait: every
// other timer waits for it.
#pragma once

#include <functional>

#include "runtime/clock.h"

namespace talmira::runtime {

// Runs `fn` on the timer's thread once `when` has come (at once when it has
// passed). Any thread, a timer function too. False when the timer's thread
// cannot be started: `fn` is then destroyed unrun on the calling thread.
bool run_at(Deadline when, std::function<void()> fn);

}  // namespace talmira::runtime
