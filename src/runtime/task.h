// The task pool: what the rest of the program calls the async run time.
//
// spawn() runs a function on a pool thread: an idle one, or a new one, so a
// task that blocks (on a lock held across a request, on the credential
// store, on a file system walk) never starves another; idle threads linger
// for a while and then leave. The GTK main thread never runs tasks.
//
// Commands of the page go through spawn_command(), in the lane of what they
// wait for: in each lane at most kMaxCommandTasks of them hold a thread at
// once, the others wait their turn in order, so a page that keeps hundreds
// of slow commands open does not cost a thread each, and commands that wait
// for the service (or queue for the memory synchronisation) never stand in
// front of the quick local ones or of the engine's. Work a task hands on
// and waits for (spawn(), spawn_with_result()) is never queued behind
// commands, so a task waiting for another cannot wait for a thread that
// only its own end would free.
//
// A thread that cannot be created is a refusal, never an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime/oneshot.h"

namespace talmira::runtime {

// Commands that run at once in one lane; more wait in line.
inline constexpr int kMaxCommandTasks = 128;

// Where a command waits, if it waits at all. Local: answered from memory
// or by short local work (settings, dialogs, the opener). Files: reads of
// the run history, which may take as long as parsing a file of up to
// kMaxDataFile bytes. Engine: the engine's requests, which hold their
// thread only until the request is sent, their answers, and the
// generation; nothing in it waits for the service. Service: the web
// service's requests, and whatever waits for the access-token lock that a
// renewal holds across one. MemorySync: synchronisations, which queue for
// one permit. A command that finds it must wait for something else than
// its lane's kind hands the rest of its work on to that kind's lane.
enum class Lane { Local, Files, Engine, Service, MemorySync };
inline constexpr int kLaneCount = 5;
// Commands that may wait in line in one lane; more are refused.
inline constexpr std::size_t kMaxWaitingCommands = 10000;

// Runs `fn` on a pool thread, detached. Exceptions escaping `fn` are logged
// and swallowed. False when no thread could be had: `fn` is then destroyed
// unrun on the calling thread (a one-shot sender it holds closes, so whoever
// waits for its answer hears that it is lost).
bool spawn(std::function<void()> fn);

// Runs `fn` on the calling thread, logging and swallowing an exception that
// escapes it ("<what> ended with an exception: ..."): for the run time's
// own long-lived threads.
void run_guarded(std::function<void()>& fn, std::string_view what);

// Blocking work: the same pool; kept as its own name so call sites say what
// they do.
inline bool spawn_blocking(std::function<void()> fn) { return spawn(std::move(fn)); }

// A command task: runs at once while fewer than kMaxCommandTasks commands
// of its lane run, else waits in that lane's line (first come, first
// served). False when the line is full or no thread could be started; `fn`
// is then destroyed unrun.
bool spawn_command(std::function<void()> fn, Lane lane = Lane::Local);

// Runs `fn` on the pool and hands its result back through a one-shot; the
// receiver sees "closed" when no thread could be had.
template <class T, class Fn>
Receiver<T> spawn_with_result(Fn fn) {
  auto [tx, rx] = oneshot<T>();
  auto shared_tx = std::make_shared<Sender<T>>(std::move(tx));
  (void)spawn([shared_tx, fn = std::move(fn)]() mutable { shared_tx->send(fn()); });
  return std::move(rx);
}

// Pool threads alive and busy, and commands running and waiting in all
// lanes together (for tests).
struct PoolStats {
  int threads = 0;
  int busy = 0;
  int commands_running = 0;
  std::size_t commands_waiting = 0;
};
PoolStats pool_stats();

}  // namespace talmira::runtime
