// Unbounded multi-producer channel. close() wakes every receiver; values
// already queued can still be taken after it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace talmira::runtime {

template <class T>
class Channel {
 public:
  // False when the channel is closed (the value is dropped).
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }

  // The next value; nullopt when closed and empty, or on time-out.
  std::optional<T> recv_until(Deadline deadline = never()) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || closed_; };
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

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace talmira::runtime
