#include "runtime/task.h"

#include <array>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace talmira::runtime {
namespace {

constexpr auto kIdleLinger = std::chrono::seconds(30);

spdlog::logger& logger() { return log::get("talmira_lib"); }

class Pool {
 public:
  bool submit(std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (idle_ > static_cast<int>(queue_.size())) {
      queue_.push_back(std::move(fn));
      // An idle thread takes it; woken once the lock is free, so it does
      // not wake only to wait for the lock.
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    ++threads_;
    lock.unlock();
    // The new thread starts with this task. Created without the lock: a
    // failed start destroys `fn` here, and what it holds may spawn again.
    try {
      std::thread([this, first = std::move(fn)]() mutable { worker(std::move(first)); }).detach();
      return true;
    } catch (const std::system_error& e) {
      lock.lock();
      --threads_;
      int alive = threads_;
      lock.unlock();
      logger().error("cannot start a task thread ({} running): {}", alive, e.what());
      return false;
    }
  }

  bool submit_command(std::function<void()> fn, std::size_t lane) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      CommandLine& line = lanes_[lane];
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
    if (submit([this, lane, first = std::move(fn)]() mutable { run_commands(std::move(first), lane); }))
      return true;
    MutexLock lock(mu_);
    --lanes_[lane].running;
    return false;
  }

  PoolStats stats() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    PoolStats stats{threads_, threads_ - idle_, 0, 0};
    for (const auto& line : lanes_) {
      stats.commands_running += line.running;
      stats.commands_waiting += line.waiting.size();
    }
    return stats;
  }

 private:
  struct CommandLine {
    int running = 0;
    std::deque<std::function<void()>> waiting;
  };

  // Runs one command, then those waiting in its line, until the line is
  // empty.
  void run_commands(std::function<void()> fn, std::size_t lane) EXCLUDES(mu_) {
    for (;;) {
      run_guarded(fn, "task");
      fn = nullptr;  // destroy captures outside the lock
      MutexLock lock(mu_);
      CommandLine& line = lanes_[lane];
      if (line.waiting.empty()) {
        --line.running;
        return;
      }
      fn = std::move(line.waiting.front());
      line.waiting.pop_front();
    }
  }

  void worker(std::function<void()> fn) EXCLUDES(mu_) {
    run_guarded(fn, "task");
    fn = nullptr;
    MutexLock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleLinger, [this]() REQUIRES(mu_) { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(fn, "task");
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);  // only ever as long as there are idle threads
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  std::array<CommandLine, kLaneCount> lanes_ GUARDED_BY(mu_);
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
  return pool().submit_command(std::move(fn), static_cast<std::size_t>(lane));
}

PoolStats pool_stats() { return pool().stats(); }

}  // namespace talmira::runtime
