// Watch: the latest value of something plus a change counter. Writers set
// it; readers look at the latest value or wait for a change newer than the
// one they saw last.
#pragma once

#include <cstdint>
#include <functional>

#include "base/mutex.h"
#include "runtime/clock.h"

namespace talmira::runtime {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  T get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }

  std::uint64_t version() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return version_;
  }

  // The value and its version, read together.
  std::pair<T, std::uint64_t> snapshot() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return {value_, version_};
  }

  void set(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = std::move(value);
    ++version_;
    cv_.notify_all();
  }

  // Runs `fn` on the value under the lock; counts a change (and wakes the
  // waiters) only when it returns true.
  bool modify(const std::function<bool(T&)>& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool changed = fn(value_);
    if (changed) {
      ++version_;
      cv_.notify_all();
    }
    return changed;
  }

  // Waits until the version differs from `seen` or the deadline passes.
  // Returns the new version, or `seen` on time-out.
  std::uint64_t wait_changed(std::uint64_t seen, Deadline deadline = never()) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto changed = [&]() REQUIRES(mu_) { return version_ != seen; };
    if (deadline == never()) {
      cv_.wait(lock, changed);
    } else {
      cv_.wait_until(lock, deadline, changed);
    }
    return version_;
  }

  // Waits until `pred(value)` holds or the deadline passes; returns whether
  // it holds.
  bool wait_for_value(const std::function<bool(const T&)>& pred, Deadline deadline = never()) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto ok = [&]() REQUIRES(mu_) { return pred(value_); };
    if (deadline == never()) {
      cv_.wait(lock, ok);
      return true;
    }
    return cv_.wait_until(lock, deadline, ok);
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  T value_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
};

}  // namespace talmira::runtime
