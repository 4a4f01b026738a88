// The parts of the background task that belong to the account side: the
// session restore at start, the reading of "profile.json", the
// connectivity loop and the profile refresh when the service becomes
// reachable. Log targets: talmira_lib::auth (restore, refresh) and
// talmira_lib::storage (the profile file).
//
// Everything here blocks: run it on a task thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "runtime/clock.h"
#include "runtime/watch.h"
#include "service/account.h"
#include "service/api.h"

namespace talmira {

struct Storage;

// "profile.json" as a Profile: nothing when it is missing (silently),
// unreadable (a warning) or not a Profile (a warning, and the file moved to
// "profile.json.corrupt"). Takes the data-folder file lock. Never fails.
std::optional<Profile> load_profile(Storage& storage);

// Restores the session that the previous run left: the stored refresh
// token sets the signed-in flag and "profile.json" becomes the unconfirmed
// cached profile; no token removes "profile.json"; an unreadable store is
// logged and leaves everything as it is. Sends nothing. Announces
// "auth://changed" exactly once. A sign-in or sign-out that changed the
// session while the restore ran wins: the restore then changes nothing.
void restore_session(const ServiceContext& ctx);

// GET "/v1/me" while signed in and online; a failure is logged at Info.
void background_profile_refresh(const ServiceContext& ctx);

// The interval timer of the connectivity loop: the first tick is due at
// the start; a tick taken more than `late` after it was due makes the next
// one due a full period after it was taken (missed ticks are not made up).
class IntervalTimer {
 public:
  IntervalTimer(runtime::Clock::time_point start, runtime::Clock::duration period,
                runtime::Clock::duration late = std::chrono::milliseconds(5))
      : due_(start), period_(period), late_(late) {}
  runtime::Clock::time_point due() const { return due_; }
  // The tick due at due() was taken at `at`.
  void taken(runtime::Clock::time_point at);

 private:
  runtime::Clock::time_point due_;
  runtime::Clock::duration period_;
  runtime::Clock::duration late_;
};

// The clock and the waits of the connectivity loop (tests drive their own).
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual runtime::Clock::time_point now() = 0;
  // Waits until now() reaches `until` or the notifier's version differs
  // from `seen`. Returning false ends the loop (only a test clock does).
  virtual bool wait(const runtime::Watch<bool>& notifier, std::uint64_t seen, runtime::Clock::time_point until) = 0;
};

// The monotonic clock of the program.
class SteadyLoopClock : public LoopClock {
 public:
  runtime::Clock::time_point now() override { return runtime::Clock::now(); }
  bool wait(const runtime::Watch<bool>& notifier, std::uint64_t seen, runtime::Clock::time_point until) override {
    notifier.wait_changed(seen, until);
    return true;
  }
};

// One probe now (and, when it found the service, one profile refresh,
// waited for); then a probe at every tick of the interval (the net
// configuration's probe_interval), each awaited before the next, and
// `start_refresh` (which must not wait for the refresh) whenever the online
// flag turns on. Returns only when the clock ends the loop.
void connectivity_loop(const ServiceContext& ctx, LoopClock& clock, const std::function<void()>& start_refresh);

}  // namespace talmira
