// Unbounded multi-producer channel. close() wakes every receiver; values
// already queued can still be taken after it.
#pragma once

#include <deque>
#include <optional>

#include "base/mutex.h"
#include "runtime/clock.h"

namespace talmira::runtime {

template <class T>
class Channel {
 public:
  // False when the channel is closed (the value is dropped).
  bool send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }

  // The next value; nullopt when closed and empty, or on time-out.
  std::optional<T> recv_until(Deadline deadline = never()) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return !queue_.empty() || closed_; };
    if (deadline == never()) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  std::optional<T> try_recv() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace talmira::runtime
