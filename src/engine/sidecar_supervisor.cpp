// The engine supervisor: one long-lived thread that starts the engine,
// watches its output, its exit and the inbox in one poll() loop, restarts it
// with back-off, and stops it. Per run it has two helper threads: the
// standard-input writer and the standard-error reader; both are joined when
// the run stops.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "runtime/task.h"
#include "engine/sidecar.h"
#include "engine/sidecar_protocol.h"

namespace talmira {
namespace {

using runtime::Clock;
using platform::UniqueFd;

spdlog::logger& logger() { return log::get("talmira_lib::sidecar"); }

// Rounds up, so 0.3 ms becomes 1: rounding down to 0 would make poll() return at once and spin
// until the deadline. A deadline already passed gives 0, and the cap keeps the count within an
// int; callers loop and work out the time left again.
int timeout_ms(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Bytes read as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    // `min` is the smallest code point that needs `len` bytes. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80, and is refused.
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A stray continuation byte or a lead of F8 and above leaves `len` at 0 and fails here, as
    // does a sequence cut off by the end of the input.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogates and values beyond U+10FFFF are invalid in UTF-8 even when the bytes are well
    // formed.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Steps over one byte, not `len`, so a good character after a broken lead survives: E2 41
      // gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// Writes what the requests could not write themselves (the pipe was full),
// in order, until the run's channel closes.
void stdin_writer(LineSender lines, int abort_fd, std::shared_ptr<std::atomic<bool>> aborted) {
  std::string bytes;
  int fd = -1;
  // Blocks until bytes are queued or the pipe is closed. Bytes queued before close() are still
  // handed out. While a batch is out, send() appends to the queue instead of writing, so it can
  // neither overtake the batch nor close `fd` under it.
  while (lines->take(bytes, fd)) {
    // write_waiting() tries to write before it looks at the abort descriptor, so the flag is what
    // stops a batch taken after the abort.
    if (aborted->load()) break;
    auto err = write_waiting(fd, bytes, abort_fd);
    if (err) {
      // An empty text means the wait was aborted, which is no failure to report.
      if (!err->empty()) logger().warn("engine stdin write failed: {}", *err);
      break;
    }
    // Pipes have no buffer of ours to flush: a written line is delivered.
    lines->taken_written();
  }
  // Refuse further lines at once; the engine sees the end of its input
  // when the pipe closes here.
  lines->finish();
}

// Owns the descriptor and logs finished lines at debug level until the stream ends or the run is
// aborted. Before the abort it sleeps in poll(); afterwards it skips poll() and reads until
// nothing is left.
void stderr_reader(UniqueFd fd, int abort_fd) {
  LineBuffer lb(kStderrLineLimit);
  std::vector<LineItem> items;
  char buf[8192];
  auto& engine_log = log::get("engine");
  auto take = [&](std::string_view chunk) {
    split_output_lines(lb, chunk, items);
    for (auto& item : items)
      if (!item.overlong) engine_log.debug("{}", utf8_lossy(item.bytes));
    items.clear();
  };
  bool aborting = false;
  std::size_t drained = 0;
  for (;;) {
    if (!aborting) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {abort_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // When both are ready, the output is read first; the abort is taken up on a pass where the
      // pipe has nothing to report.
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (p[1].revents & POLLIN) aborting = true;
        continue;
      }
    }
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      take(std::string_view(buf, static_cast<std::size_t>(n)));
      drained += static_cast<std::size_t>(n);
      // After the run has stopped, what is left is read once, not forever.
      if (aborting && drained > (1u << 20)) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Before the abort, an empty pipe just means going back to poll(); after it, everything left
    // has been read.
    if (n < 0 && errno == EAGAIN) {
      if (aborting) return;
      continue;
    }
    return;  // end of stream or error; an unfinished last line is not logged
  }
}

// Carries the reason a run ended from watch() through stop_run() to after_run(). `reason`,
// `reached_ready` and `start_failure` have meaning for Stopped, `reply` for Shutdown.
struct RunOutcome {
  enum class Kind { Stopped, RestartRequested, ProtocolMismatch, Shutdown };
  Kind kind = Kind::Stopped;
  std::string reason;
  bool reached_ready = false;
  bool start_failure = false;  // the engine could not be started (retry allowed)
  // Empty when the shutdown came from a closed inbox, where nobody waits for an answer.
  std::optional<runtime::Sender<std::monostate>> reply;

  static RunOutcome stopped(std::string reason, bool reached_ready, bool start_failure = false) {
    RunOutcome o;
    o.reason = std::move(reason);
    o.reached_ready = reached_ready;
    o.start_failure = start_failure;
    return o;
  }
  static RunOutcome of(Kind k) {
    RunOutcome o;
    o.kind = k;
    return o;
  }
  static RunOutcome shutdown(std::optional<runtime::Sender<std::monostate>> reply) {
    RunOutcome o;
    o.kind = Kind::Shutdown;
    o.reply = std::move(reply);
    return o;
  }
};

// Runs the engine again and again until a shutdown or a closed inbox. Its own counters and crash
// times have no lock because the thread inside run() is their sole user; the helper threads get
// just the pipe, the descriptors and the abort flag.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<EngineShared> shared, CommandReceiver commands)
      : keep_(std::move(shared)), sh_(*keep_), rx_(std::move(commands)), rng_(std::random_device{}()) {}

  // Goes round once per start attempt. Failures that a retry cannot cure go straight to the failed
  // state without counting as a crash; the others become a Stopped outcome and pass through the
  // crash count and back-off in after_run().
  void run() {
    for (;;) {
      ++runs_started_;
      // Failed attempts use up a number too, so a number never names two runs. watch() compares it
      // with the one in a restart command.
      const std::uint64_t generation = runs_started_;
      if (generation == 1) {
        set_engine_status(sh_, EngineState::Starting, KeepVersion{}, std::string(kMsgStarting));
      } else {
        set_engine_status(sh_, EngineState::Restarting, KeepVersion{}, std::string(kMsgRestarting));
      }

      RunOutcome outcome;
      auto command = sh_.command_factory();
      if (!command.ok()) {
        if (!command.error().retry) {
          set_engine_status(sh_, EngineState::Failed, KeepVersion{}, command.error().message);
          if (!revivable_failed()) return;
          continue;
        }
        outcome = RunOutcome::stopped(command.error().message, false, true);
        // No run was opened on this path, so stop_run() will not do this.
        fail_all_pending();
      } else {
        auto child = platform::spawn_process(command.value());
        if (!child.ok()) {
          logger().error("failed to start engine: {}", child.error().text);
          if (child.error().permanent()) {
            set_engine_status(sh_, EngineState::Failed, KeepVersion{}, std::string(kMsgReinstall));
            if (!revivable_failed()) return;
            continue;
          }
          outcome = RunOutcome::stopped("spawn failed: " + child.error().text, false, true);
          fail_all_pending();
        } else {
          outcome = watch_run(std::move(child.value()), generation);
        }
      }
      if (!after_run(std::move(outcome))) return;
    }
  }

 private:
  // Handles how a run ended; true to start the next run.
  bool after_run(RunOutcome outcome) {
    switch (outcome.kind) {
      case RunOutcome::Kind::Stopped: {
        logger().warn("engine stopped: {}", outcome.reason);
        // Start failures count here as well as crashes. At the limit the supervisor stops retrying
        // and waits for a Revive.
        auto count = detail::record_crash(crash_times_, Clock::now(), sh_.engine_config.crash_window);
        if (count >= sh_.engine_config.crash_limit) {
          set_engine_status(sh_, EngineState::Failed, KeepVersion{},
                            std::string(outcome.start_failure ? kMsgAntivirus : kMsgRepeatedCrashes));
          return revivable_failed();
        }
        // The first stop waits restart_backoff[0], the next [1], the third and later ones [2]. A
        // run that became ready sets the count back first, so its stop waits [0] again. The crash
        // times are kept, so ready runs that keep dying can still reach the limit.
        if (outcome.reached_ready) consecutive_restarts_ = 0;
        auto pause = sh_.engine_config.restart_backoff[std::min<std::uint64_t>(consecutive_restarts_, 2)];
        ++consecutive_restarts_;
        set_engine_status(sh_, EngineState::Restarting, KeepVersion{}, std::string(kMsgRestarting));
        return backoff_wait(pause);
      }
      case RunOutcome::Kind::RestartRequested:
        // A requested restart is not recorded as a crash and starts without a pause.
        consecutive_restarts_ = 0;
        return true;
      case RunOutcome::Kind::ProtocolMismatch:
        sh_.incompatible.exchange(true);
        set_engine_status(sh_, EngineState::Failed, KeepVersion{}, std::string(kMsgIncompatible));
        return incompatible_failed();
      case RunOutcome::Kind::Shutdown:
        // By now watch_run() has been through stop_run(), so the sender hears back after the
        // engine was told to stop and the waiting requests were failed.
        if (outcome.reply) outcome.reply->send(std::monostate{});
        return false;
    }
    return false;
  }

  // True starts the next run, false ends the supervisor. A command cuts the pause short.
  bool backoff_wait(runtime::Duration pause) {
    auto until = Clock::now() + pause;
    for (;;) {
      auto p = rx_.recv_until(until);
      if (p.kind == CommandReceiver::Poll::Closed) return false;
      if (p.kind == CommandReceiver::Poll::Empty) {
        // An empty result does not prove the pause is over, so the clock decides.
        if (Clock::now() >= until) return true;
        continue;
      }
      if (auto* s = std::get_if<EngineShutdown>(&*p.command)) {
        s->reply.send(std::monostate{});
        return false;
      }
      return true;  // Restart of any generation, or Revive: start at once
    }
  }

  // The failed states: only commands are handled. A revivable one leaves on
  // Revive (true: start the next run); the incompatible one never does.
  bool failed_state(bool revivable) {
    // There is no deadline here. A Restart is read and dropped in both failed states, and so is a
    // Revive in the incompatible one.
    for (;;) {
      auto p = rx_.recv_until(runtime::never());
      if (p.kind == CommandReceiver::Poll::Closed) return false;
      if (p.kind == CommandReceiver::Poll::Empty) continue;
      if (auto* s = std::get_if<EngineShutdown>(&*p.command)) {
        s->reply.send(std::monostate{});
        return false;
      }
      if (revivable && std::holds_alternative<EngineRevive>(*p.command)) {
        // Without this the old crashes would still count: with a limit of 3 and three recent ones,
        // the first stop after a Revive would be the fourth and fail at once.
        crash_times_.clear();
        consecutive_restarts_ = 0;
        return true;
      }
    }
  }
  bool revivable_failed() { return failed_state(true); }
  bool incompatible_failed() { return failed_state(false); }

  void fail_all_pending() {
    // The map is emptied inside with_pending() and the replies go out after it returns, so no
    // reply is sent from within that call. A second call finds nothing and logs nothing.
    PendingMap::Map drained = sh_.with_pending([](PendingMap& pending) { return pending.take_all(); });
    if (drained.empty()) return;
    logger().warn("{} engine request(s) aborted by restart", drained.size());
    for (auto& [id, req] : drained)
      req.reply.send(AppError::make(ErrorKind::Engine, "ENGINE_RESTARTED", kMsgRestarted));
  }

  // Hands completed items to the line handler. False on a protocol mismatch
  // (the items after it are dropped).
  bool handle_items(std::vector<LineItem>& items, bool& ready) {
    // An overlong item never reaches the line handler, so a waiting request is failed in its
    // place. The vector is cleared on both ways out because watch() reuses it for the next read.
    for (auto& item : items) {
      if (item.overlong) {
        fail_oldest_pending(sh_, fmt::format("output line of {} bytes exceeds the limit", item.overflow));
      } else if (!handle_engine_line(sh_, item.bytes, ready)) {
        items.clear();
        return false;
      }
    }
    items.clear();
    return true;
  }

  // Sets up the pipe and the two helpers, watches the run, then tears it down. It returns after
  // both helpers are joined, which matters because they hold the bare number of `abort_fd`, closed
  // when this function ends.
  RunOutcome watch_run(platform::ChildProcess child, std::uint64_t generation) {
    if (!child.own_group()) logger().warn("could not put the engine into a job object");
    logger().info("engine process started (pid Some({}))", child.pid());
    sh_.pid.store(static_cast<std::uint32_t>(child.pid()));

    auto lines = std::make_shared<StdinPipe>(std::move(child.stdin_fd()));
    UniqueFd abort_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    std::thread writer, reader;
    try {
      writer = std::thread(stdin_writer, lines, abort_fd.get(), aborted);
      reader = std::thread(stderr_reader, std::move(child.stderr_fd()), abort_fd.get());
    } catch (const std::system_error& e) {
      // Closing the pipe wakes a writer blocked in take(), which then returns false. The writer
      // has to be joined before the handler returns, as destroying a joinable std::thread ends the
      // program.
      lines->finish();
      if (writer.joinable()) {
        aborted->store(true);
        writer.join();
      }
      child.kill_group();
      fail_all_pending();
      return RunOutcome::stopped(fmt::format("spawn failed: {}", e.what()), false, true);
    }
    // Opened to requests once both threads exist, so a line that does not fit in the pipe has a
    // writer to finish it.
    sh_.open_stdin(lines, generation);

    RunOutcome outcome = watch(child, generation);
    stop_run(child, outcome, lines, abort_fd, *aborted, writer, reader);
    return outcome;
  }

  // Decides why the run ends but does not end it: the engine may still be alive on return, and
  // stop_run() deals with that.
  RunOutcome watch(platform::ChildProcess& child, std::uint64_t generation) {
    const auto& cfg = sh_.engine_config;
    bool ready = false;
    const auto ready_deadline = Clock::now() + cfg.ready_timeout;
    LineBuffer lb(kStdoutLineLimit);
    std::vector<char> buf(65536);
    std::vector<LineItem> items;
    const int out_fd = child.stdout_fd().get();

    for (;;) {
      pollfd fds[3] = {{out_fd, POLLIN, 0}, {child.pidfd(), POLLIN, 0}, {rx_.fd(), POLLIN, 0}};
      // The deadline counts until the ready event; after that poll() waits without limit.
      int timeout = ready ? -1 : timeout_ms(ready_deadline - Clock::now());
      int r = ::poll(fds, 3, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return RunOutcome::stopped("stdout error: " + IoFailure::from_errno(errno).describe(), ready);
      }
      // The ready sources in order: output, process exit, ready deadline, inbox. A hang-up counts
      // as readable output so that read() gets to report the end of the stream.
      bool arm[4] = {
          (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0,
          (fds[1].revents & POLLIN) != 0,
          !ready && Clock::now() >= ready_deadline,
          (fds[2].revents & POLLIN) != 0,
      };
      // One source is served per pass, searched from a random start so that constant output cannot
      // starve an exit or a command. With output (0) and inbox (3) ready, starts 1, 2 and 3 pick
      // the inbox and start 0 picks the output.
      int first = static_cast<int>(rng_() % 4);
      int chosen = -1;
      for (int k = 0; k < 4 && chosen < 0; ++k)
        if (arm[(first + k) % 4]) chosen = (first + k) % 4;

      switch (chosen) {
        case 0: {  // standard output
          ssize_t n = ::read(out_fd, buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return RunOutcome::stopped("stdout error: " + IoFailure::from_errno(errno).describe(), ready);
          }
          if (n > 0) {
            split_output_lines(lb, std::string_view(buf.data(), static_cast<std::size_t>(n)), items);
            if (!handle_items(items, ready)) return RunOutcome::of(RunOutcome::Kind::ProtocolMismatch);
            continue;
          }
          // The stream ended without a final newline; the rest is still handled as a line.
          if (lb.has_partial()) finish_partial_line(lb, items);
          if (!handle_items(items, ready)) return RunOutcome::of(RunOutcome::Kind::ProtocolMismatch);
          // The output can close before the process is gone, so give it a moment to leave and
          // yield an exit status for the reason.
          auto st = child.wait_exit(cfg.exit_wait);
          return RunOutcome::stopped("stdout closed (" + platform::describe_exit(st) + ")", ready);
        }
        case 1: {  // the process ended
          // The pidfd has already signalled the exit, so there is nothing to wait for.
          auto st = child.wait_exit(std::chrono::nanoseconds::zero());
          drain_final_output(out_fd, lb, buf, items);
          // A mismatch found this late is ignored and the run counts as stopped. Overlong lines
          // are skipped, since stop_run() fails all waiting requests anyway. `ready` may still
          // turn true here and reset the back-off.
          for (auto& item : items)
            if (!item.overlong) (void)handle_engine_line(sh_, item.bytes, ready);
          items.clear();
          return RunOutcome::stopped("process exited (" + platform::describe_exit(st) + ")", ready);
        }
        case 2:
          return RunOutcome::stopped("no ready event within " + format_duration(cfg.ready_timeout), false);
        case 3: {
          auto p = rx_.try_recv();
          if (p.kind == CommandReceiver::Poll::Closed) return RunOutcome::shutdown(std::nullopt);
          if (p.kind == CommandReceiver::Poll::Empty) continue;
          if (auto* restart = std::get_if<EngineRestart>(&*p.command)) {
            // A restart meant for run 3 that arrives during run 4 is dropped, so the new run is
            // not stopped for the old one's trouble.
            if (restart->generation == generation) return RunOutcome::of(RunOutcome::Kind::RestartRequested);
            continue;
          }
          if (auto* s = std::get_if<EngineShutdown>(&*p.command)) return RunOutcome::shutdown(std::move(s->reply));
          continue;  // Revive while running changes nothing
        }
        default:
          continue;
      }
    }
  }

  // Output written just before the exit: read until it ends, fails or the
  // final-output wait has passed; then the unfinished line.
  void drain_final_output(int out_fd, LineBuffer& lb, std::vector<char>& buf, std::vector<LineItem>& items) {
    // A descendant of the engine may hold the pipe open after the exit, so the end of the stream
    // may never come; the deadline bounds the wait on an empty pipe.
    const auto until = Clock::now() + sh_.engine_config.final_output_wait;
    for (;;) {
      ssize_t n = ::read(out_fd, buf.data(), buf.size());
      if (n > 0) {
        split_output_lines(lb, std::string_view(buf.data(), static_cast<std::size_t>(n)), items);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms(left)) == 0) break;
    }
    if (lb.has_partial()) finish_partial_line(lb, items);
  }

  void stop_run(platform::ChildProcess& child, const RunOutcome& outcome, const LineSender& lines,
                const UniqueFd& abort_fd, std::atomic<bool>& aborted, std::thread& writer, std::thread& reader) {
    // The order matters: end the input, let the engine leave or kill it, stop the helpers, reap,
    // and fail the waiting requests last, when no more answers can be read.
    const auto& cfg = sh_.engine_config;
    // 1. No more lines for this run; the writer sends what is queued, then
    //    the engine sees the end of its input.
    LineSender taken = sh_.close_stdin(lines);
    lines->close();
    taken.reset();

    // 2. Has it left already?
    bool left;
    // A shutdown gives the engine `stop_wait` to finish after its input ends. For the other
    // outcomes it is just asked whether it has already gone.
    if (outcome.kind == RunOutcome::Kind::Shutdown) {
      left = child.wait_exit(cfg.stop_wait).kind == platform::ExitStatus::Kind::Exited;
    } else {
      left = child.exited() ||
             child.wait_exit(std::chrono::nanoseconds::zero()).kind == platform::ExitStatus::Kind::Exited;
    }
    // 3. Terminate.
    if (!left) {
      logger().info("terminating engine process");
      child.kill_group();
      (void)child.wait_exit(cfg.exit_wait);
    }
    // 4. End the helpers and whatever is left of the process group.
    child.kill_group();
    // The flag stops a writer between batches, the eventfd wakes helpers sleeping in poll().
    // Neither helper reads the eventfd, so it stays readable and one write serves both.
    aborted.store(true);
    std::uint64_t one = 1;
    if (abort_fd.valid()) (void)!::write(abort_fd.get(), &one, sizeof one);
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    if (!child.reap(cfg.exit_wait)) {
      // Unkillable for now (stuck in the kernel): collect it off this thread.
      auto rest = std::make_shared<platform::ChildProcess>(std::move(child));
      runtime::spawn_blocking([rest] { rest->reap(std::chrono::hours(24)); });
    }
    // 5. Every request still waiting learns that the run is gone.
    fail_all_pending();
  }

  // Declared before `sh_`, which refers to its target: members are initialised in this order.
  std::shared_ptr<EngineShared> keep_;
  EngineShared& sh_;
  CommandReceiver rx_;
  std::minstd_rand rng_;
  // Oldest first; record_crash() trims it from the front.
  std::deque<Clock::time_point> crash_times_;
  std::uint64_t runs_started_ = 0;
  std::uint64_t consecutive_restarts_ = 0;
};

}  // namespace

namespace detail {
std::size_t record_crash(std::deque<runtime::Clock::time_point>& crash_times, runtime::Clock::time_point now,
                         runtime::Duration window) {
  // The new crash is added before trimming, so the result is at least 1. With a 60 s window and
  // crashes at 0, 50 and 70 s, the last call drops the one at 0 and returns 2; one exactly 60 s
  // old would stay.
  crash_times.push_back(now);
  while (crash_times.size() > 1 && now - crash_times.front() > window) crash_times.pop_front();
  return crash_times.size();
}
}  // namespace detail

// Blocks the calling thread until the supervisor ends.
void engine_supervisor(std::shared_ptr<EngineShared> shared, CommandReceiver commands) {
  Supervisor(std::move(shared), std::move(commands)).run();
}

bool spawn_engine_supervisor(std::shared_ptr<EngineShared> shared, CommandReceiver commands) {
  try {
    // `shared` is copied into the thread so that the handler below can still use it, while the
    // inbox is moved. The thread is detached: its end shows through the reply to a shutdown
    // command, not through a join.
    std::thread([shared, commands = std::move(commands)]() mutable {
      ::pthread_setname_np(::pthread_self(), "engine-super");
      engine_supervisor(std::move(shared), std::move(commands));
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // The inbox went with the thread that never ran: requests find the
    // engine failed and cannot revive it, the exit sequence does not wait.
    logger().error("cannot start the engine supervisor: {}", e.what());
    set_engine_status(*shared, EngineState::Failed, KeepVersion{}, std::string(kMsgEngineNoResources));
    return false;
  }
}

}  // namespace talmira
