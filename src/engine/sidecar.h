// The processing engine bridge: the shared engine state, the supervisor
// that owns the engine process, the engine's status, and requests to it.
//
// How the application uses it:
//   auto [engine, inbox] = make_engine_shared(EngineConfig{}, emitter,
//                                             make_engine_command_factory(app, data_dir));
//   spawn_engine_supervisor(engine, std::move(inbox));   // once, at setup
//   auto r = sidecar_request(*engine, "files.inspect", params, request_id);
//   EngineStatus s = read_engine_status(*engine);
//   exit_sequence(*engine);                               // at exit, bounded
//
// Log target: talmira_lib::sidecar; the engine's standard-error lines go to
// the target "engine" at debug level.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/strict_json.h"
#include "platform/process.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "core/util.h"

namespace talmira {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Engine process command.

// Why no engine process command could be made. `retry` false puts the
// engine into the failed state with `message`; true counts as a crash.
struct EngineStartError {
  bool retry = false;
  std::string message;  // Russian, shown in the engine status
};

// The command that starts one engine run: program, arguments and the
// environment entries that replace inherited ones (all three standard
// streams are always piped; the process gets a group of its own).
using EngineProcessCommand = platform::ProcessCommand;

// Builds the engine process command before each run. Shared, immutable,
// callable from any thread at once.
using EngineCommandFactory = std::function<Result<EngineProcessCommand, EngineStartError>()>;

inline constexpr const char* kEngineProgramName = "ledra-engine";

// The program "ledra-engine" in `program_dir` (default: the folder of the
// running executable), the arguments "--data-dir" and `data_dir`, and
// PYTHONIOENCODING=utf-8, PYTHONUTF8=1, PYTHONUNBUFFERED=1. Examines the
// file only; starts nothing. The application handle is part of the contract
// of the shell's child-process facility and is not needed on Linux.
Result<EngineProcessCommand, EngineStartError> engine_command(
    const AppHandle& app, const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& program_dir = std::nullopt);

EngineCommandFactory make_engine_command_factory(
    std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
    std::optional<std::filesystem::path> program_dir = std::nullopt);

// ---------------------------------------------------------------------------
// Configuration and status.

// Fixed timing and limits. The defaults are the product's values; tests
// shorten them.
struct EngineConfig {
  std::uint64_t crash_limit = 5;
  std::array<runtime::Duration, 3> restart_backoff{1s, 2s, 5s};
  runtime::Duration ready_timeout = 60s;
  runtime::Duration request_timeout = 180s;
  runtime::Duration stop_wait = 2s;
  runtime::Duration crash_window = 120s;
  runtime::Duration revive_interval = 30s;
  // Waits after the engine's output ended, after a termination, and also
  // part of the exit sequence's bound.
  runtime::Duration exit_wait = 3s;
  // Output still read after the engine has exited.
  runtime::Duration final_output_wait = 1s;
  // Added to ready_timeout for a request's start wait.
  runtime::Duration start_wait_extra = 30s;
};

enum class EngineState : std::uint8_t { Starting, Ready, Restarting, Failed };

std::string_view engine_state_json_name(EngineState s);  // "starting", ...
std::string_view engine_state_name(EngineState s);       // "Starting", ...

struct EngineStatus {
  EngineState state = EngineState::Starting;
  std::optional<std::string> engine_version;
  std::optional<std::string> message;
  bool operator==(const EngineStatus&) const = default;
};

// {"state", "engine_version", "message"} in that order; absent texts as null.
nlohmann::ordered_json engine_status_json(const EngineStatus& status);
std::string write_engine_status(const EngineStatus& status);

// Status messages.
inline constexpr const char* kMsgStarting = "Запускаем модуль обработки…";
inline constexpr const char* kMsgRestarting = "Модуль обработки перезапускается…";
inline constexpr const char* kMsgReinstall = "Не удалось запустить модуль обработки. Переустановите программу.";
inline constexpr const char* kMsgRepeatedCrashes =
    "Модуль обработки неоднократно завершался с ошибкой. Перезапустите программу; если ошибка "
    "повторится — переустановите её.";
inline constexpr const char* kMsgAntivirus =
    "Не удалось запустить модуль обработки. Возможно, его блокирует антивирус. Переустановите "
    "программу или добавьте её в исключения антивируса.";
inline constexpr const char* kMsgEngineNoResources =
    "Не удалось запустить модуль обработки: системе не хватает ресурсов. Закройте ненужные программы и "
    "перезапустите «Тальмиру».";
inline constexpr const char* kMsgIncompatible =
    "Версия модуля обработки не подходит к этой версии программы. Переустановите программу.";

// ---------------------------------------------------------------------------
// Supervisor commands.

struct EngineRestart {
  std::uint64_t generation = 0;
};
struct EngineRevive {};
struct EngineShutdown {
  runtime::Sender<std::monostate> reply;
};
using EngineCommand = std::variant<EngineRestart, EngineRevive, EngineShutdown>;

namespace detail {
struct CommandQueue;
}

// Sending end of the supervisor's inbox; unbounded, never waits. Copies
// share the inbox; when the last copy goes, the inbox counts as closed.
class CommandSender {
 public:
  CommandSender() = default;
  // False when the supervisor has gone (the command is dropped).
  bool send(EngineCommand cmd) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel();
  std::shared_ptr<detail::CommandQueue> queue_;
  std::shared_ptr<void> token_;
};

// Receiving end, owned by the supervisor. fd() is readable while a command
// is queued or the inbox is closed.
class CommandReceiver {
 public:
  enum class Poll { Empty, Closed, Command };
  struct Polled {
    Poll kind = Poll::Empty;
    std::optional<EngineCommand> command;
  };

  CommandReceiver() = default;
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  int fd() const;
  Polled try_recv();
  // Waits until a command, the closing or the deadline.
  Polled recv_until(runtime::Deadline deadline);

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel();
  std::shared_ptr<detail::CommandQueue> queue_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel();

// ---------------------------------------------------------------------------
// Shared engine state.

using EngineReply = Result<nlohmann::json>;

// A result handed on as the bytes it came as: the engine's "result",
// checked as the strict reader checks it (json_check::check) and never
// built into a tree, with where its members lie when it is an object.
struct ResultText {
  std::shared_ptr<const std::string> text;
  std::vector<strict_json::MemberSpan> members;  // into *text
  // When the line was read whole, and when it had passed the strict check
  // (steady clock): where the road of a long answer is timed from.
  std::chrono::steady_clock::time_point line_read{}, checked{};

  // The value of the member of that name (the later one when given twice),
  // read from its bytes alone; nothing when there is none.
  std::optional<nlohmann::json> member(std::string_view name) const;
};

struct PendingRequest {
  std::shared_ptr<std::atomic<std::uint64_t>> activity;  // now_ms() of the last sign of life
  runtime::Sender<EngineReply> reply;
  std::uint64_t seq = 0;
  // When set, the response's reader lists here, before the reply is sent,
  // every object of the result in which a member was given twice, as a JSON
  // pointer into the result ("/stats"); the tree keeps the later value.
  std::shared_ptr<std::vector<std::string>> repeated;
  // The id the request's progress events carry to the page (the caller's
  // id); empty: the id of the line. The line always carries an id of the
  // core's own, never given twice, so an answer that comes late or twice
  // finds nobody rather than a later request that reuses the caller's id.
  std::string shown_id;
  // When set, a successful result is not built into a tree: the reader puts
  // its checked bytes here before the reply, which then carries null.
  std::shared_ptr<std::optional<ResultText>> text;
};

// The requests waiting for their answers, by the id of their line, and the
// ids their progress is shown under: an id a caller gave is shown by one
// waiting request at most. Not thread-safe: EngineShared keeps it under its
// lock (EngineShared::with_pending).
class PendingMap {
 public:
  using Map = std::unordered_map<std::string, PendingRequest>;
  using iterator = Map::iterator;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  iterator find(const std::string& id) { return map_.find(id); }
  std::size_t count(const std::string& id) const { return map_.count(id); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  PendingRequest& at(const std::string& id) { return map_.at(id); }

  std::pair<iterator, bool> emplace(std::string id, PendingRequest request);
  void erase(iterator it);
  std::size_t erase(const std::string& id);
  void clear();
  // Every entry, leaving the map empty.
  Map take_all();
  // Whether a waiting request shows its progress under `id`.
  bool shows(const std::string& id) const { return shown_.count(id) > 0; }

 private:
  Map map_;
  std::unordered_set<std::string> shown_;                        // every entry's shown id
  std::unordered_map<std::string, std::string> shown_by_line_;  // line id -> shown id (its own when none)
};

// The run's standard input as requests see it: its line channel. A line is
// written straight into the pipe by the request that sends it (under the
// engine's input lock, EngineShared::enter_and_send; the pipe is
// non-blocking, so this never waits); what does not fit waits in the
// channel for the run's writer thread, and every later line queues behind
// it, so lines reach the engine whole and in the order they were sent.
// Thread-safe.
class StdinPipe {
 public:
  explicit StdinPipe(platform::UniqueFd fd);
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  // Hands one line (ending in a line feed) to the engine. False when the
  // channel is closed: the run is stopping or its writer has ended. A line
  // that the pipe refuses with an error ends the writer as the writer's own
  // failure would (logged, the pipe closed) and still counts as sent.
  bool send(std::string_view line) EXCLUDES(mu_);
  // No further lines; the writer writes what is queued, then ends.
  void close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

  // The writer's side. Waits for queued bytes and takes them all with the
  // pipe to write them to (true), or false once the channel is closed and
  // nothing is queued.
  bool take(std::string& out, int& fd) EXCLUDES(mu_);
  // The bytes taken last are written.
  void taken_written() EXCLUDES(mu_);
  // The writer ends: the channel is closed, what is queued is dropped and
  // the pipe is closed, which the engine reads as the end of its input.
  void finish() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::string queued_ GUARDED_BY(mu_);
  bool writer_busy_ GUARDED_BY(mu_) = false;  // the writer holds bytes not yet written
  bool closed_ GUARDED_BY(mu_) = false;
  platform::UniqueFd fd_ GUARDED_BY(mu_);     // closed by finish() (or by a failed write)
};

using LineSender = std::shared_ptr<StdinPipe>;

// The writer's write: all of `bytes` into the pipe `fd`, waiting for room
// with poll() so that `abort_fd` becoming readable interrupts it. Nothing on
// success, "" when interrupted, else the error's text.
std::optional<std::string> write_waiting(int fd, std::string_view bytes, int abort_fd);

struct StdinSlot {
  LineSender sender;  // empty while no engine runs
  std::uint64_t generation = 0;
};

// Always owned by a shared_ptr (make_engine_shared): requests whose answer
// nobody blocks on keep a weak reference to it. Thread-safe.
class EngineShared : public std::enable_shared_from_this<EngineShared> {
 public:
  EngineShared(EngineConfig config, EventEmitter emitter, EngineCommandFactory factory,
               CommandSender sender);

  const runtime::Clock::time_point started_at;
  const EngineConfig engine_config;
  const EventEmitter emitter;
  const EngineCommandFactory command_factory;
  runtime::Watch<EngineStatus> status;
  const CommandSender command_sender;

  std::atomic<std::uint64_t> last_output_ms{0};
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<std::uint32_t> pid{0};
  std::atomic<bool> incompatible{false};

  // Milliseconds since started_at, rounded up: started_at + now_ms() is never
  // before the moment of the call, so a time-out armed from a stamp (the
  // request's activity, last_output_ms) never falls due early.
  std::uint64_t now_ms() const;

  // --- the waiting requests
  // Runs `fn(PendingMap&)` under the waiting requests' lock and returns
  // what it returns (a value: nothing of the map may leave the lock). `fn`
  // takes no lock of the engine's.
  template <class Fn>
  auto with_pending(Fn&& fn) EXCLUDES(pending_mu_) {
    MutexLock lock(pending_mu_);
    return fn(pending_);
  }

  // --- the run's standard input
  // The supervisor's side. A run takes lines from now on (the previous
  // run's line channel, if one is left, is closed).
  void open_stdin(LineSender lines, std::uint64_t generation) EXCLUDES(stdin_mu_);
  // The run of `lines` takes no more lines: no run does until the next
  // open_stdin. The run's channel when it was still the current one, else
  // nothing.
  LineSender close_stdin(const LineSender& lines) EXCLUDES(stdin_mu_);

  // A request's side: registers it and writes its line to the current run,
  // so that the lines of one run reach the engine in the order of
  // registration. `enter(PendingMap&)` registers the request and returns
  // its line; `leave(PendingMap&)` takes it out again when the line could
  // not be handed over. Both run under the waiting requests' lock, taken
  // inside the input's; the line is written under the input's lock alone:
  // the writing thread may lose its processor to the engine it has just
  // woken, and the supervisor, which completes the reply under the
  // waiting requests' lock, must not wait for it. The generation of the
  // run that took the line; nothing when no run takes lines (`enter` not
  // run) or the line was refused (`leave` run).
  template <class Enter, class Leave>
  std::optional<std::uint64_t> enter_and_send(Enter&& enter, Leave&& leave) EXCLUDES(stdin_mu_, pending_mu_) {
    MutexLock stdin_lock(stdin_mu_);
    if (!stdin_.sender) return std::nullopt;
    std::string line;
    {
      MutexLock pending_lock(pending_mu_);
      line = enter(pending_);
    }
    if (!stdin_.sender->send(line)) {
      MutexLock pending_lock(pending_mu_);
      leave(pending_);
      return std::nullopt;
    }
    return stdin_.generation;
  }

  // --- revivals of a failed engine
  // At most one per `interval`: when none was asked within `interval`
  // before now, notes now as the last and returns what `ask()` returns
  // (under the lock, so two callers never both ask); false otherwise.
  template <class Ask>
  bool revive_at_most_once_per(runtime::Clock::duration interval, Ask&& ask) EXCLUDES(last_revive_mu_) {
    MutexLock lock(last_revive_mu_);
    auto now = runtime::Clock::now();
    if (last_revive_ && now - *last_revive_ < interval) return false;
    last_revive_ = now;
    return ask();
  }
  // When the last revival was asked (nothing: never).
  std::optional<runtime::Clock::time_point> last_revive() const EXCLUDES(last_revive_mu_);
  // For tests: as if the last revival had been asked at `at`.
  void set_last_revive(runtime::Clock::time_point at) EXCLUDES(last_revive_mu_);

 private:
  // Lock order: stdin_mu_ before pending_mu_; never the other way round.
  Mutex stdin_mu_;
  StdinSlot stdin_ GUARDED_BY(stdin_mu_);
  Mutex pending_mu_ ACQUIRED_AFTER(stdin_mu_);
  PendingMap pending_ GUARDED_BY(pending_mu_);

  mutable Mutex last_revive_mu_;
  std::optional<runtime::Clock::time_point> last_revive_ GUARDED_BY(last_revive_mu_);
};

// The shared state with the initial status (Starting, "Запускаем модуль
// обработки…") and the supervisor's inbox.
std::pair<std::shared_ptr<EngineShared>, CommandReceiver> make_engine_shared(
    EngineConfig config, EventEmitter emitter, EngineCommandFactory factory);

// Keeps the engine version of the current status, or sets a new one.
struct KeepVersion {};
using VersionChange = std::variant<KeepVersion, std::optional<std::string>>;

// Publishes a new status: stores it and wakes every waiter; only when it
// differs from the current one logs "engine status: {}" and emits
// "engine://status".
void set_engine_status(EngineShared& shared, EngineState state, VersionChange version,
                       std::optional<std::string> message);

EngineStatus read_engine_status(const EngineShared& shared);

// ---------------------------------------------------------------------------
// Supervisor.

// The supervisor's body: runs the engine until a Shutdown arrives or the
// inbox closes. Forks the engine, so it must run on a thread that lives as
// long as it does (never on a pool thread that may end).
void engine_supervisor(std::shared_ptr<EngineShared> shared, CommandReceiver commands);

// Runs engine_supervisor on a dedicated, detached thread. When no thread can
// be started the engine is set failed (kMsgEngineNoResources) and stays so
// for the life of the program; false then.
bool spawn_engine_supervisor(std::shared_ptr<EngineShared> shared, CommandReceiver commands);

// The engine's part of application exit: asks the supervisor to stop and
// waits for it at most stop_wait + exit_wait. Returns at once when the
// supervisor has already ended.
void exit_sequence(EngineShared& shared);

// ---------------------------------------------------------------------------
// Requests.

// One request to the engine: waits while it starts (bounded), registers,
// sends the line and waits for the reply under an inactivity time-out
// re-armed by the request's progress and by any engine output. Any thread
// except the supervisor's. The engine's errors come back as AppError of kind
// "engine"; the bridge's own codes are ENGINE_UNAVAILABLE, ENGINE_RESTARTED,
// ENGINE_TIMEOUT and ENGINE_PROTOCOL.
// `repeated`, when given, receives the objects of the result that gave a
// member twice (see PendingRequest::repeated).
// `request_id`: the id the request's "engine://progress" events carry, when
// it has the UUID shape and no waiting request shows it already (else one
// of the core's own); the line to the engine carries an id of the core's
// own (see PendingRequest::shown_id).
Result<nlohmann::json> sidecar_request(EngineShared& shared, std::string_view method,
                                       nlohmann::json params,
                                       std::optional<std::string> request_id = std::nullopt,
                                       std::vector<std::string>* repeated = nullptr);

// The same request without a thread waiting for its answer: the start wait
// (bounded) and the sending happen on the calling thread; the answer, the
// engine's error, a restart or the inactivity time-out reach `done` later,
// exactly once, on a command thread of the engine lane (the overload error
// from the thread that had the answer when no thread can be had). An error
// before the line is sent reaches `done` on the calling thread.
using EngineReplyHandler = std::function<void(Result<nlohmann::json>)>;
void sidecar_request_then(EngineShared& shared, std::string_view method, nlohmann::json params,
                          std::optional<std::string> request_id, EngineReplyHandler done);

// The same for a caller that only hands the result on: a successful result
// reaches `done` as the bytes it came as (checked, never built into a tree).
using EngineTextHandler = std::function<void(Result<ResultText>)>;
void sidecar_request_text_then(EngineShared& shared, std::string_view method, nlohmann::json params,
                               std::optional<std::string> request_id, EngineTextHandler done);

// Whether `id` has the hyphenated UUID shape (36 characters, hex digits of
// either case, hyphens at 9, 14, 19 and 24 counting from 1).
bool is_uuid_shaped(std::string_view id);

// "60s", "1.5s", "300ms": a duration as log lines write it.
std::string format_duration(runtime::Duration d);

namespace detail {
// Appends `now` to the crash times and drops the entries more than `window`
// older than it (one exactly `window` old stays). Returns the count.
std::size_t record_crash(std::deque<runtime::Clock::time_point>& crash_times, runtime::Clock::time_point now,
                         runtime::Duration window);
}  // namespace detail

inline constexpr const char* kMsgRestarted =
    "Модуль обработки был перезапущен. Начните пересчёт заново — подтверждённые сопоставления "
    "сохранены.";

}  // namespace talmira
