// Counting semaphore with RAII permits. try_acquire() never waits;
// acquire() waits in FIFO order, so waiters are served as they came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace talmira::runtime {

class Semaphore;

// Gives its permit back when destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  void release();
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* s) : sem_(s) {}
  Semaphore* sem_ = nullptr;
};

// The semaphore must outlive its permits.
class Semaphore {
 public:
  explicit Semaphore(int permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit at once, or nothing. Does not jump the queue of waiters.
  std::optional<Permit> try_acquire();
  // Waits, first come first served.
  Permit acquire();
  // Waits until the deadline; nothing when it passed first.
  std::optional<Permit> acquire_until(Deadline deadline);

  int available() const;

  // For tests: add a permit without a Permit, and count queued waiters.
  void give_back_for_test() { give_back(); }
  std::size_t waiting_for_test() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  friend class Permit;
  void give_back();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int permits_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiters_;
};

}  // namespace talmira::runtime
