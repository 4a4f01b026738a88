#include "runtime/task.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace talmira::runtime {
namespace {

constexpr auto kIdleLinger = std::chrono::seconds(30);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;

  void submit(std::function<void()> fn) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(fn));
    if (idle > static_cast<int>(queue.size()) - 1) {
      // An idle thread takes it; woken once the lock is free, so it does
      // not wake only to wait for the lock.
      lock.unlock();
      cv.notify_one();
      return;
    }
    ++threads;
    lock.unlock();
    std::thread([this] { worker(); }).detach();
  }

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty()) {
        ++idle;
        bool woke = cv.wait_for(lock, kIdleLinger, [this] { return !queue.empty(); });
        --idle;
        if (!woke) {
          --threads;
          return;
        }
      }
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::get("talmira_lib").error("task ended with an exception: {}", e.what());
      } catch (...) {
        log::get("talmira_lib").error("task ended with an unknown exception");
      }
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }
};

Pool& pool() {
  // Never destroyed: detached workers may outlive static destruction.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void spawn(std::function<void()> fn) { pool().submit(std::move(fn)); }

PoolStats pool_stats() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return PoolStats{p.threads, p.threads - p.idle};
}

}  // namespace talmira::runtime
