// Running short of threads on purpose: the kernel's own refusal of a new
// thread, on one thread of a test, and a pool with no idle thread left, so
// that the next task needs a new one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace talmira::testing {

// From now on, on the calling thread only, every clone fails as when the
// system is out of threads (EAGAIN), which a limit on processes cannot give
// a test that runs as root. False when the filter cannot be set.
bool forbid_new_threads_here();

// Runs `fn` on a thread of its own on which no thread can be started, and
// waits for it. False (and `fn` not run) when the filter cannot be set.
bool run_without_new_threads(const std::function<void()>& fn);

// Keeps every thread of the task pool busy while it lives, so that a task
// spawned meanwhile needs a thread of its own.
class PoolThreadsHeld {
 public:
  PoolThreadsHeld();
  ~PoolThreadsHeld();
  PoolThreadsHeld(const PoolThreadsHeld&) = delete;
  PoolThreadsHeld& operator=(const PoolThreadsHeld&) = delete;

  // False when idle threads were still left after a while.
  bool held() const { return held_; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool held_ = false;
};

}  // namespace talmira::testing
