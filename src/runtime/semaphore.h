// Counting semaphore with RAII permits. try_acquire() never waits;
// acquire() waits in FIFO order, so waiters are served as they came.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/mutex.h"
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
  std::optional<Permit> try_acquire() EXCLUDES(mu_);
  // Waits, first come first served.
  Permit acquire() EXCLUDES(mu_);
  // Waits until the deadline; nothing when it passed first.
  std::optional<Permit> acquire_until(Deadline deadline) EXCLUDES(mu_);

  int available() const EXCLUDES(mu_);

  // For tests: add a permit without a Permit, and count queued waiters.
  void give_back_for_test() EXCLUDES(mu_) { give_back(); }
  std::size_t waiting_for_test() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waiters_.size();
  }

 private:
  friend class Permit;
  void give_back() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  int permits_ GUARDED_BY(mu_);
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::deque<std::uint64_t> waiters_ GUARDED_BY(mu_);
};

}  // namespace talmira::runtime
