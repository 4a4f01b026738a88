/*
 * Connects the threads that make requests with the supervisor that runs the engine. Commands
 * travel to the supervisor through a mutex-guarded queue whose eventfd lets it wait with poll, and
 * news travels back through the shared status, which is stored before it is emitted. The shared
 * state also holds the input channel of the current run and the map of waiting requests, each
 * under its own lock. The rest prepares the engine's start command, stops the supervisor within a
 * time limit at exit, and formats or checks small values.
 */
#include "engine/sidecar.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/log.h"

namespace talmira {
namespace {

spdlog::logger& logger() { return log::get("talmira_lib::sidecar"); }

// With retry false, an unknown program folder or a missing binary leads to the failed state
// instead of counting as a crash.
EngineStartError reinstall_error() { return EngineStartError{false, kMsgReinstall}; }

}  // namespace

// ---------------------------------------------------------------------------
// Engine process command.

Result<EngineProcessCommand, EngineStartError> engine_command(
    const AppHandle& /*app*/, const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& program_dir) {
  std::filesystem::path dir;
  if (program_dir) {
    dir = *program_dir;
  } else {
    auto exe_dir = platform::executable_dir();
    if (!exe_dir.ok()) {
      logger().error("cannot resolve sidecar: {}", exe_dir.error().describe());
      return reinstall_error();
    }
    dir = exe_dir.value();
  }
  EngineProcessCommand cmd;
  cmd.program = (dir / kEngineProgramName).string();
  cmd.args = {"--data-dir", data_dir.string()};

  // stat follows symbolic links, so a link to a regular file passes, while a folder of that name
  // is refused like a missing file.
  struct stat st {};
  if (::stat(cmd.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logger().error("engine binary not found: {}", cmd.program);
    return reinstall_error();
  }
  cmd.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}, {"PYTHONUNBUFFERED", "1"}};
  return cmd;
}

EngineCommandFactory make_engine_command_factory(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                                                 std::optional<std::filesystem::path> program_dir) {
  struct Captured {
    std::shared_ptr<AppHandle> app;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> program_dir;
  };
  // Copies of the returned function share this one constant object, so calls from several threads
  // at once only read it.
  auto c = std::make_shared<const Captured>(Captured{std::move(app), std::move(data_dir), std::move(program_dir)});
  return [c]() { return engine_command(*c->app, c->data_dir, c->program_dir); };
}

// ---------------------------------------------------------------------------
// Status.

std::string_view engine_state_json_name(EngineState s) {
  switch (s) {
    case EngineState::Starting: return "starting";
    case EngineState::Ready: return "ready";
    case EngineState::Restarting: return "restarting";
    case EngineState::Failed: return "failed";
  }
  return "failed";
}

std::string_view engine_state_name(EngineState s) {
  switch (s) {
    case EngineState::Starting: return "Starting";
    case EngineState::Ready: return "Ready";
    case EngineState::Restarting: return "Restarting";
    case EngineState::Failed: return "Failed";
  }
  return "Failed";
}

nlohmann::ordered_json engine_status_json(const EngineStatus& status) {
  nlohmann::ordered_json j;
  j["state"] = engine_state_json_name(status.state);
  j["engine_version"] = status.engine_version ? nlohmann::ordered_json(*status.engine_version) : nullptr;
  j["message"] = status.message ? nlohmann::ordered_json(*status.message) : nullptr;
  return j;
}

std::string write_engine_status(const EngineStatus& status) {
  return write_json(engine_status_json(status));
}

void set_engine_status(EngineShared& shared, EngineState state, VersionChange version,
                       std::optional<std::string> message) {
  EngineStatus current = shared.status.get();
  EngineStatus next;
  next.state = state;
  // KeepVersion carries the old version over; an empty optional is a different request and clears
  // it.
  if (std::holds_alternative<KeepVersion>(version)) {
    next.engine_version = current.engine_version;
  } else {
    next.engine_version = std::get<std::optional<std::string>>(std::move(version));
  }
  next.message = std::move(message);
  // All three fields are compared, so a new message under the same state still counts as a change
  // and is emitted.
  bool changed = !(next == current);
  shared.status.set(next);  // wakes every waiter, changed or not
  if (!changed) return;
  logger().info("engine status: {}", engine_state_name(state));
  shared.emitter("engine://status", engine_status_json(next));
}

EngineStatus read_engine_status(const EngineShared& shared) { return shared.status.get(); }

// ---------------------------------------------------------------------------
// Supervisor inbox.

namespace detail {

// The inbox shared by senders and receiver. Under mu, efd is readable exactly when the queue holds
// a command or closed is set, so signal and drain must run in the same locked section as the
// change they reflect. The descriptor is non-blocking, so neither can stall while holding mu.
struct CommandQueue {
  Mutex mu;
  std::deque<EngineCommand> queue GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  platform::UniqueFd efd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // Keeps the eventfd readable exactly while something is there to take.
  void signal() REQUIRES(mu) {
    std::uint64_t one = 1;
    ssize_t r = ::write(efd.get(), &one, sizeof one);
    (void)r;
  }
  void drain() REQUIRES(mu) {
    std::uint64_t v = 0;
    ssize_t r = ::read(efd.get(), &v, sizeof v);
    (void)r;
  }
  void close() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (closed) return;
    closed = true;
    // A non-empty queue has made the eventfd readable already. Once closed is set, try_recv no
    // longer drains it, so the closing stays visible to poll for good.
    if (queue.empty()) signal();
  }
};

}  // namespace detail

bool CommandSender::send(EngineCommand cmd) const {
  if (!queue_) return false;
  MutexLock lock(queue_->mu);
  if (queue_->closed) return false;
  bool was_empty = queue_->queue.empty();
  queue_->queue.push_back(std::move(cmd));
  // Only the step from empty to non-empty signals: three sends in a row raise the counter once,
  // and one drain after the last command clears it.
  if (was_empty) queue_->signal();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!queue_) return;
  // The supervisor is gone: later sends fail, queued commands are dropped
  // (a dropped Shutdown closes its reply).
  std::deque<EngineCommand> dropped;
  {
    // The commands are swapped out under the lock but destroyed after it is released, because
    // dropping a Shutdown closes its reply and may wake a waiting thread.
    MutexLock lock(queue_->mu);
    queue_->closed = true;
    dropped.swap(queue_->queue);
  }
}

int CommandReceiver::fd() const { return queue_ ? queue_->efd.get() : -1; }

CommandReceiver::Polled CommandReceiver::try_recv() {
  Polled p;
  if (!queue_) {
    p.kind = Poll::Closed;
    return p;
  }
  MutexLock lock(queue_->mu);
  // Queued commands come before the closing: an inbox closed with two commands left yields
  // Command, Command, then Closed.
  if (!queue_->queue.empty()) {
    p.kind = Poll::Command;
    p.command.emplace(std::move(queue_->queue.front()));
    queue_->queue.pop_front();
    if (queue_->queue.empty() && !queue_->closed) queue_->drain();
    return p;
  }
  p.kind = queue_->closed ? Poll::Closed : Poll::Empty;
  return p;
}

CommandReceiver::Polled CommandReceiver::recv_until(runtime::Deadline deadline) {
  for (;;) {
    Polled p = try_recv();
    if (p.kind != Poll::Empty) return p;
    auto now = runtime::Clock::now();
    if (now >= deadline) return p;
    int timeout = -1;
    if (deadline != runtime::never()) {
      // Rounding up turns 0.4 ms left into a wait of 1 ms; rounding down would give 0 and spin
      // until the deadline. The cap keeps the value within int. A wait that ends early, by the cap
      // or a signal, just goes round the loop again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    pollfd pfd{fd(), POLLIN, 0};
    ::poll(&pfd, 1, timeout);
  }
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto q = std::make_shared<detail::CommandQueue>();
  CommandSender tx;
  tx.queue_ = q;
  // The token's deleter runs when the last copy of the sender goes.
  std::weak_ptr<detail::CommandQueue> weak = q;
  // A shared_ptr runs its deleter even for a null pointer, so the token needs no object. It holds
  // the queue weakly and so does not prolong its life.
  tx.token_ = std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto q = weak.lock()) q->close();
  });
  CommandReceiver rx;
  rx.queue_ = std::move(q);
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// Shared state.

EngineShared::EngineShared(EngineConfig config, EventEmitter emit, EngineCommandFactory factory,
                           CommandSender sender)
    : started_at(runtime::Clock::now()),
      engine_config(std::move(config)),
      emitter(std::move(emit)),
      command_factory(std::move(factory)),
      status(EngineStatus{EngineState::Starting, std::nullopt, std::string(kMsgStarting)}),
      command_sender(std::move(sender)) {}

void EngineShared::open_stdin(LineSender lines, std::uint64_t generation) {
  MutexLock lock(stdin_mu_);
  if (stdin_.sender) stdin_.sender->close();
  stdin_ = StdinSlot{std::move(lines), generation};
}

LineSender EngineShared::close_stdin(const LineSender& lines) {
  LineSender taken;
  MutexLock lock(stdin_mu_);
  // The channel is handed back unclosed, and only if it was the current one; the slot is emptied
  // in either case.
  if (stdin_.sender == lines) taken = std::move(stdin_.sender);
  stdin_.sender = nullptr;
  return taken;
}

std::optional<runtime::Clock::time_point> EngineShared::last_revive() const {
  MutexLock lock(last_revive_mu_);
  return last_revive_;
}

void EngineShared::set_last_revive(runtime::Clock::time_point at) {
  MutexLock lock(last_revive_mu_);
  last_revive_ = at;
}

std::uint64_t EngineShared::now_ms() const {
  auto d = runtime::Clock::now() - started_at;
  // Up, never down: a deadline counted from this stamp is then never due
  // before the same span counted from the moment itself.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::pair<std::shared_ptr<EngineShared>, CommandReceiver> make_engine_shared(EngineConfig config,
                                                                             EventEmitter emitter,
                                                                             EngineCommandFactory factory) {
  auto [tx, rx] = make_command_channel();
  auto shared = std::make_shared<EngineShared>(std::move(config), std::move(emitter), std::move(factory),
                                               std::move(tx));
  return {std::move(shared), std::move(rx)};
}

// ---------------------------------------------------------------------------
// Exit.

void exit_sequence(EngineShared& shared) {
  auto [tx, rx] = runtime::oneshot<std::monostate>();
  // The reply ends the wait early, and so does its closing if the supervisor drops the command
  // unanswered. With the default configuration the wait lasts at most 2 s + 3 s = 5 s.
  if (!shared.command_sender.send(EngineShutdown{std::move(tx)})) return;
  auto limit = runtime::Clock::now() + shared.engine_config.stop_wait + shared.engine_config.exit_wait;
  (void)rx.recv_until(limit);
}

// ---------------------------------------------------------------------------
// Helpers.

std::string format_duration(runtime::Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  // The remainder is padded to full width before trimming, so its leading zeros survive:
  // 1'050'000'000 ns becomes "1.050000000", then "1.05s". For 300 ms, "300.000000" loses its zeros
  // and then the point, giving "300ms".
  if (ns >= 1'000'000'000) {
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    return trim(fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000)) + "s";
  }
  if (ns >= 1'000'000) return trim(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{}.{:03}", ns / 1'000, ns % 1'000)) + "µs";
  return fmt::format("{}ns", ns);
}

std::optional<nlohmann::json> ResultText::member(std::string_view name) const {
  if (!text) return std::nullopt;
  const strict_json::MemberSpan* found = nullptr;
  // No break on a match: the last member of that name wins, as it does in a parsed tree.
  for (const auto& m : members)
    if (m.name == name) found = &m;
  if (!found) return std::nullopt;
  nlohmann::json value = strict_json::parse_bounded(std::string_view(*text).substr(found->offset, found->length));
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::pair<PendingMap::iterator, bool> PendingMap::emplace(std::string id, PendingRequest request) {
  // Copied before id and request are moved from. The caller must make sure, under the same lock,
  // that no waiting request shows this id yet: shown_ is a set, so two entries would share one
  // element and erasing either would remove it for both.
  std::string shown = request.shown_id.empty() ? id : request.shown_id;
  auto placed = map_.emplace(id, std::move(request));
  if (placed.second) {
    shown_.insert(shown);
    shown_by_line_.emplace(std::move(id), std::move(shown));
  }
  return placed;
}

void PendingMap::erase(iterator it) {
  // The entry itself may have been moved from already: its shown id is
  // looked up by the key.
  if (auto s = shown_by_line_.find(it->first); s != shown_by_line_.end()) {
    shown_.erase(s->second);
    shown_by_line_.erase(s);
  }
  map_.erase(it);
}

std::size_t PendingMap::erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return 0;
  erase(it);
  return 1;
}

void PendingMap::clear() {
  map_.clear();
  shown_.clear();
  shown_by_line_.clear();
}

PendingMap::Map PendingMap::take_all() {
  shown_.clear();
  shown_by_line_.clear();
  // The exchange leaves map_ definitely empty, which a plain move would not promise.
  return std::exchange(map_, Map{});
}

bool is_uuid_shaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // The hyphens split the 32 digits into groups of 8-4-4-4-12. Only the shape is tested, so the
    // version and variant digits may have any value.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace talmira
