// Time points used by every wait in the program.
#pragma once

#include <chrono>

namespace talmira::runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Duration = Clock::duration;

inline Deadline deadline_after(Duration d) { return Clock::now() + d; }
inline constexpr Deadline never() { return Deadline::max(); }

}  // namespace talmira::runtime
