/*
 * Keeps the functions to run in a map sorted by time and lets one detached thread work through it
 * from the front. run_at() files an entry and wakes the thread when that entry becomes the first;
 * cancel_timer() takes one out again. One lock covers the map and the counters, and the thread
 * lets go of it while it sleeps and while a function runs, so a timer function may itself arm or
 * cancel timers.
 */
#include "runtime/timer.h"

#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "runtime/task.h"

namespace talmira::runtime {
namespace {

spdlog::logger& logger() { return log::get("talmira_lib"); }

class Timers {
 public:
  // `fn` is moved from on success only; after a failed start run_at() still owns it and destroys
  // it without the lock.
  std::optional<TimerHandle> add(Deadline when, std::function<void()>& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!started_) {
      try {
        // The new thread blocks on the lock until the entry is filed, so it cannot miss it.
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        lock.unlock();
        logger().error("cannot start the timer thread: {}", e.what());
        return std::nullopt;
      }
      started_ = true;
    }
    TimerHandle handle{when, ++next_id_};
    bool earliest = due_.empty() || Key{when, handle.id} < due_.begin()->first;
    due_.emplace(Key{when, handle.id}, std::move(fn));
    lock.unlock();
    if (earliest) cv_.notify_one();
    return handle;
  }

  void cancel(const TimerHandle& timer) EXCLUDES(mu_) {
    std::function<void()> dropped;  // destroyed outside the lock
    MutexLock lock(mu_);
    auto it = due_.find(Key{timer.when, timer.id});
    if (it == due_.end()) return;
    dropped = std::move(it->second);
    // No wake-up is needed: at the old time the thread looks at the map afresh.
    due_.erase(it);
  }

  std::uint64_t waited_for() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waited_for_;
  }

 private:
  using Key = std::pair<Deadline, std::uint64_t>;  // by time, then in order of arming

  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be cancelled while this waits.
      const Deadline when = first->first.first;
      if (Clock::now() < when) {
        waited_for_ = first->first.second;
        // May end early, for a new first entry or for no reason, so the time is checked again
        // before anything runs.
        cv_.wait_until(lock, when);
        waited_for_ = 0;
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      run_guarded(fn, "timer");
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::function<void()>> due_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  std::uint64_t waited_for_ GUARDED_BY(mu_) = 0;
};

Timers& timers() {
  // Never destroyed: the detached thread may outlive static destruction.
  static Timers* t = new Timers;
  return *t;
}

}  // namespace

std::optional<TimerHandle> run_at(Deadline when, std::function<void()> fn) {
  if (auto handle = timers().add(when, fn)) return handle;
  fn = nullptr;
  return std::nullopt;
}

void cancel_timer(const TimerHandle& timer) { timers().cancel(timer); }

std::uint64_t timer_waited_for() { return timers().waited_for(); }

}  // namespace talmira::runtime
