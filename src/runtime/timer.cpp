#include "runtime/timer.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace talmira::runtime {
namespace {

spdlog::logger& logger() { return log::get("talmira_lib"); }

struct Timers {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Deadline, std::function<void()>> due;  // REQUIRES: mu held
  bool started = false;                                 // REQUIRES: mu held

  bool add(Deadline when, std::function<void()>& fn) {
    std::unique_lock lock(mu);
    if (!started) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        lock.unlock();
        logger().error("cannot start the timer thread: {}", e.what());
        return false;
      }
      started = true;
    }
    bool earliest = due.empty() || when < due.begin()->first;
    due.emplace(when, std::move(fn));
    lock.unlock();
    if (earliest) cv.notify_one();
    return true;
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = due.begin();
      if (Clock::now() < first->first) {
        cv.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        logger().error("timer ended with an exception: {}", e.what());
      } catch (...) {
        logger().error("timer ended with an unknown exception");
      }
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

bool run_at(Deadline when, std::function<void()> fn) {
  if (timers().add(when, fn)) return true;
  fn = nullptr;
  return false;
}

}  // namespace talmira::runtime
