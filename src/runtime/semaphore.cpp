/*
 * Counts permits and hands them out in order of arrival. A caller that cannot have one at once
 * queues a ticket and sleeps until a permit is free and its ticket is in front. A Permit that is
 * released or destroyed raises the count and wakes every sleeper, because the waiters share one
 * condition variable and each must check its own turn.
 */
#include "runtime/semaphore.h"

#include <algorithm>

namespace talmira::runtime {

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    o.sem_ = nullptr;
  }
  return *this;
}

void Permit::release() {
  if (sem_) {
    sem_->give_back();
    sem_ = nullptr;
  }
}

std::optional<Permit> Semaphore::try_acquire() {
  MutexLock lock(mu_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Permit(this);
  }
  return std::nullopt;
}

Permit Semaphore::acquire() { return *acquire_until(never()); }

std::optional<Permit> Semaphore::acquire_until(Deadline deadline) {
  MutexLock lock(mu_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Permit(this);
  }
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto my_turn = [&]() REQUIRES(mu_) { return permits_ > 0 && waiters_.front() == ticket; };
  bool got;
  if (deadline == never()) {
    cv_.wait(lock, my_turn);
    got = true;
  } else {
    got = cv_.wait_until(lock, deadline, my_turn);
  }
  if (!got) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    cv_.notify_all();  // the next in line may now be first
    return std::nullopt;
  }
  waiters_.pop_front();
  --permits_;
  // With two permits free, the second waiter may have woken first, found itself not in front and
  // slept again.
  if (permits_ > 0) cv_.notify_all();
  return Permit(this);
}

int Semaphore::available() const {
  MutexLock lock(mu_);
  return permits_;
}

void Semaphore::give_back() {
  // Notified under the lock: a waiter that wakes may destroy the semaphore.
  MutexLock lock(mu_);
  ++permits_;
  cv_.notify_all();
}

}  // namespace talmira::runtime
