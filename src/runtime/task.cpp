#include "runtime/task.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace talmira::runtime {
namespace {

constexpr auto kIdleLinger = std::chrono::seconds(30);

spdlog::logger& logger() { return log::get("talmira_lib"); }

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger().error("task ended with an exception: {}", e.what());
  } catch (...) {
    logger().error("task ended with an unknown exception");
  }
}

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // only ever as long as there are idle threads
  int threads = 0;
  int idle = 0;
  int commands_running = 0;
  std::deque<std::function<void()>> commands_waiting;

  bool submit(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (idle > static_cast<int>(queue.size())) {
      queue.push_back(std::move(fn));
      // An idle thread takes it; woken once the lock is free, so it does
      // not wake only to wait for the lock.
      lock.unlock();
      cv.notify_one();
      return true;
    }
    ++threads;
    lock.unlock();
    // The new thread starts with this task. Created without the lock: a
    // failed start destroys `fn` here, and what it holds may spawn again.
    try {
      std::thread([this, first = std::move(fn)]() mutable { worker(std::move(first)); }).detach();
      return true;
    } catch (const std::system_error& e) {
      lock.lock();
      --threads;
      int alive = threads;
      lock.unlock();
      logger().error("cannot start a task thread ({} running): {}", alive, e.what());
      return false;
    }
  }

  bool submit_command(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (commands_running >= kMaxCommandTasks) {
        if (commands_waiting.size() >= kMaxWaitingCommands) {
          logger().error("cannot start a command: {} running, {} waiting", commands_running,
                         commands_waiting.size());
          return false;
        }
        commands_waiting.push_back(std::move(fn));
        return true;
      }
      ++commands_running;
    }
    if (submit([this, first = std::move(fn)]() mutable { run_commands(std::move(first)); })) return true;
    std::lock_guard lock(mu);
    --commands_running;
    return false;
  }

  // Runs one command, then those waiting in line, until the line is empty.
  void run_commands(std::function<void()> fn) {
    for (;;) {
      run_guarded(fn);
      fn = nullptr;  // destroy captures outside the lock
      std::lock_guard lock(mu);
      if (commands_waiting.empty()) {
        --commands_running;
        return;
      }
      fn = std::move(commands_waiting.front());
      commands_waiting.pop_front();
    }
  }

  void worker(std::function<void()> fn) {
    run_guarded(fn);
    fn = nullptr;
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
      fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_guarded(fn);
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

bool spawn(std::function<void()> fn) { return pool().submit(std::move(fn)); }

bool spawn_command(std::function<void()> fn) { return pool().submit_command(std::move(fn)); }

PoolStats pool_stats() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return PoolStats{p.threads, p.threads - p.idle, p.commands_running, p.commands_waiting.size()};
}

}  // namespace talmira::runtime
