// Work a test starts on other threads that refers to the test's locals (a
// harness, a result slot) by reference: declared after what the work uses,
// a JoinedWork waits for every piece of it on every way out of the test, an
// ASSERT's early return included, so none of it outlives what it captured.
//
// What the work may still be waiting for when the test leaves early (a
// request the fake engine holds, a gate) is let go first by the releases
// given to on_leave(). A wait that lasts says so on standard error now and
// then, and goes on waiting: ending the test under live work would be the
// use after free this guards against.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace talmira::testing {

class JoinedWork {
 public:
  JoinedWork() = default;
  JoinedWork(const JoinedWork&) = delete;
  JoinedWork& operator=(const JoinedWork&) = delete;
  ~JoinedWork() { join(); }

  // `fn` on a thread of its own.
  void thread(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }

  // `fn` on the task pool, as runtime::spawn_with_result does it; its
  // result through the one-shot.
  template <class T, class Fn>
  runtime::Receiver<T> task(Fn fn) {
    auto [tx, rx] = runtime::oneshot<T>();
    auto ticket = std::make_shared<Ticket>(state_);
    auto shared_tx = std::make_shared<runtime::Sender<T>>(std::move(tx));
    // Unrun (no thread could be had), the ticket ends with the function.
    // Run, the function and what it holds go before the ticket does.
    (void)runtime::spawn([shared_tx, ticket, fn = std::optional<Fn>(std::move(fn))]() mutable {
      shared_tx->send((*fn)());
      fn.reset();
      ticket.reset();
    });
    return std::move(rx);
  }

  // Run by join() before it waits, newest first.
  void on_leave(std::function<void()> release) { releases_.push_back(std::move(release)); }

  // Lets go what the work waits for, then waits for all of it. Again later:
  // nothing more to do.
  void join() {
    for (auto r = releases_.rbegin(); r != releases_.rend(); ++r) (*r)();
    releases_.clear();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    std::unique_lock lock(state_->mu);
    while (!state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->running == 0; }))
      std::fprintf(stderr, "still waiting for %d task(s) the test started\n", state_->running);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  // One per task: counts it as running until it is destroyed.
  struct Ticket {
    explicit Ticket(std::shared_ptr<State> s) : state(std::move(s)) {
      std::lock_guard lock(state->mu);
      ++state->running;
    }
    ~Ticket() {
      std::lock_guard lock(state->mu);
      --state->running;
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> releases_;
};

}  // namespace talmira::testing
