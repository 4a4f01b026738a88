// The task pool: what the rest of the program calls the async run time.
//
// spawn() runs a function on a pool thread. The pool grows whenever every
// thread is busy, so a task that blocks (on a lock held across a request, on
// the credential store, on a file system walk) never starves another; idle
// threads linger for a while and then leave. The GTK main thread never runs
// tasks.
#pragma once

#include <functional>
#include <memory>

#include "runtime/oneshot.h"

namespace talmira::runtime {

// Runs `fn` on a pool thread, detached. Exceptions escaping `fn` are logged
// and swallowed.
void spawn(std::function<void()> fn);

// Blocking work: the same pool; kept as its own name so call sites say what
// they do.
inline void spawn_blocking(std::function<void()> fn) { spawn(std::move(fn)); }

// Runs `fn` on the pool and hands its result back through a one-shot.
template <class T, class Fn>
Receiver<T> spawn_with_result(Fn fn) {
  auto [tx, rx] = oneshot<T>();
  auto shared_tx = std::make_shared<Sender<T>>(std::move(tx));
  spawn([shared_tx, fn = std::move(fn)]() mutable { shared_tx->send(fn()); });
  return std::move(rx);
}

// Number of pool threads alive and busy (for tests).
struct PoolStats {
  int threads = 0;
  int busy = 0;
};
PoolStats pool_stats();

}  // namespace talmira::runtime
