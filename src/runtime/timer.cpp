#include "runtime/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "runtime/task.h"

namespace talmira::runtime {
namespace {

spdlog::logger& logger() { return log::get("talmira_lib"); }

struct Timers {
  using Key = std::pair<Deadline, std::uint64_t>;  // by time, then in order of arming
  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::function<void()>> due;  // REQUIRES: mu held
  std::uint64_t next_id = 0;                 // REQUIRES: mu held
  bool started = false;                      // REQUIRES: mu held
  std::uint64_t waited_for = 0;              // REQUIRES: mu held

  std::optional<TimerHandle> add(Deadline when, std::function<void()>& fn) {
    std::unique_lock lock(mu);
    if (!started) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        lock.unlock();
        logger().error("cannot start the timer thread: {}", e.what());
        return std::nullopt;
      }
      started = true;
    }
    TimerHandle handle{when, ++next_id};
    bool earliest = due.empty() || Key{when, handle.id} < due.begin()->first;
    due.emplace(Key{when, handle.id}, std::move(fn));
    lock.unlock();
    if (earliest) cv.notify_one();
    return handle;
  }

  void cancel(const TimerHandle& timer) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto it = due.find(Key{timer.when, timer.id});
    if (it == due.end()) return;
    dropped = std::move(it->second);
    due.erase(it);
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = due.begin();
      // A copy: the entry may be cancelled while this waits.
      const Deadline when = first->first.first;
      if (Clock::now() < when) {
        waited_for = first->first.second;
        cv.wait_until(lock, when);
        waited_for = 0;
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due.erase(first);
      lock.unlock();
      run_guarded(fn, "timer");
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }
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

std::uint64_t timer_waited_for() {
  Timers& t = timers();
  std::lock_guard lock(t.mu);
  return t.waited_for;
}

}  // namespace talmira::runtime
