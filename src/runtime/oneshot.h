// One-shot channel: one value from one sender to one receiver.
//
// A receiver sees "closed" when the sender is destroyed without sending, so
// an answer that is lost is never waited for forever. A sender learns from
// send() whether the receiver is still there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "runtime/clock.h"

namespace talmira::runtime {

enum class RecvStatus { Ok, Closed, Timeout };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
  bool timed_out() const { return status == RecvStatus::Timeout; }
};

namespace detail {
template <class T>
struct OneShotState {
  Mutex mu;
  CondVar cv;
  std::optional<T> value GUARDED_BY(mu);
  bool sender_gone GUARDED_BY(mu) = false;
  bool receiver_gone GUARDED_BY(mu) = false;
  // Set by Receiver::then: takes the value (or none) in place of recv().
  std::function<void(std::optional<T>)> then GUARDED_BY(mu);
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Delivers the value; false when the receiver is gone (the value is
  // dropped) or the value was already sent.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    MutexLock lock(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    if (auto then = std::exchange(s->then, nullptr)) {
      lock.unlock();
      then(std::optional<T>(std::move(value)));
      return true;
    }
    s->value.emplace(std::move(value));
    // Woken after the lock is released, so the receiver does not wake only
    // to wait for the lock.
    lock.unlock();
    s->cv.notify_all();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    MutexLock lock(s_->mu);
    return !s_->receiver_gone;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    MutexLock lock(s->mu);
    s->sender_gone = true;
    auto then = std::exchange(s->then, nullptr);
    lock.unlock();
    s->cv.notify_all();
    if (then) then(std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the value; nullopt when the sender went away without sending.
  std::optional<T> recv() { return recv_until(never()).value; }

  Received<T> recv_until(Deadline deadline) {
    Received<T> r;
    if (!s_) return r;
    MutexLock lock(s_->mu);
    auto ready = [&]() REQUIRES(s_->mu) { return s_->value.has_value() || s_->sender_gone; };
    if (deadline == never()) {
      s_->cv.wait(lock, ready);
    } else if (!s_->cv.wait_until(lock, deadline, ready)) {
      r.status = RecvStatus::Timeout;
      return r;
    }
    if (s_->value) {
      r.status = RecvStatus::Ok;
      r.value = std::move(s_->value);
      s_->value.reset();
    }
    return r;
  }

  Received<T> recv_for(Duration d) { return recv_until(deadline_after(d)); }

  // Hands the value (none when the sender went away without sending) to
  // `fn` instead of waiting for it: at once on this thread when it is there
  // already, else on the sender's thread when it sends or goes. No thread
  // waits meanwhile. Consumes the receiver.
  void then(std::function<void(std::optional<T>)> fn) && {
    if (!s_) return fn(std::nullopt);
    auto s = std::move(s_);
    MutexLock lock(s->mu);
    if (s->value || s->sender_gone) {
      std::optional<T> v = std::move(s->value);
      s->value.reset();
      lock.unlock();
      return fn(std::move(v));
    }
    s->then = std::move(fn);
  }

  // Non-blocking look: Ok with the value, Closed, or Timeout meaning "not yet".
  Received<T> try_recv() { return recv_until(Clock::now()); }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    MutexLock lock(s->mu);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace talmira::runtime
