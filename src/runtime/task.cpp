#include "runtime/task.h"

#include <array>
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

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // only ever as long as there are idle threads
  int threads = 0;
  int idle = 0;
  struct CommandLine {
    int running = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::array<CommandLine, kLaneCount> lanes;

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

  bool submit_command(std::function<void()> fn, CommandLine& line) {
    {
      std::lock_guard lock(mu);
      if (line.running >= kMaxCommandTasks) {
        if (line.waiting.size() >= kMaxWaitingCommands) {
          logger().error("cannot start a command: {} running, {} waiting", line.running, line.waiting.size());
          return false;
        }
        line.waiting.push_back(std::move(fn));
        return true;
      }
      ++line.running;
    }
    if (submit([this, &line, first = std::move(fn)]() mutable { run_commands(std::move(first), line); }))
      return true;
    std::lock_guard lock(mu);
    --line.running;
    return false;
  }

  // Runs one command, then those waiting in its line, until the line is
  // empty.
  void run_commands(std::function<void()> fn, CommandLine& line) {
    for (;;) {
      run_guarded(fn, "task");
      fn = nullptr;  // destroy captures outside the lock
      std::lock_guard lock(mu);
      if (line.waiting.empty()) {
        --line.running;
        return;
      }
      fn = std::move(line.waiting.front());
      line.waiting.pop_front();
    }
  }

  void worker(std::function<void()> fn) {
    run_guarded(fn, "task");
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
      run_guarded(fn, "task");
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

void run_guarded(std::function<void()>& fn, std::string_view what) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger().error("{} ended with an exception: {}", what, e.what());
  } catch (...) {
    logger().error("{} ended with an unknown exception", what);
  }
}

bool spawn(std::function<void()> fn) { return pool().submit(std::move(fn)); }

bool spawn_command(std::function<void()> fn, Lane lane) {
  Pool& p = pool();
  return p.submit_command(std::move(fn), p.lanes[static_cast<std::size_t>(lane)]);
}

PoolStats pool_stats() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  PoolStats stats{p.threads, p.threads - p.idle, 0, 0};
  for (const auto& line : p.lanes) {
    stats.commands_running += line.running;
    stats.commands_waiting += line.waiting.size();
  }
  return stats;
}

}  // namespace talmira::runtime
