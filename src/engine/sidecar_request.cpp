// Requests to the engine: the start wait, registration under the two locks,
// and the inactivity time-out.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "base/log.h"
#include "engine/sidecar.h"
#include "engine/sidecar_protocol.h"
#include "runtime/hand_on.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace talmira {
namespace {

using runtime::Clock;

spdlog::logger& logger() { return log::get("talmira_lib::sidecar"); }

AppError engine_error(std::string_view code, std::string message) {
  return AppError::make_owned(ErrorKind::Engine, code, std::move(message));
}

AppError restarted() { return engine_error("ENGINE_RESTARTED", kMsgRestarted); }

// Request ids only correlate a request with its engine lines (and the
// page's progress events): they must not repeat, nothing is protected by
// guessing one. So a generator per thread, seeded once from the system's
// random source, makes them, not a system call per id.
std::mt19937_64 seeded_generator() {
  try {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(seed);
  } catch (const std::exception&) {
    // No system randomness: the clock and the thread still give each
    // thread a sequence of its own.
    std::seed_seq seed{static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()),
                       static_cast<std::uint64_t>(::gettid())};
    return std::mt19937_64(seed);
  }
}

// A version-4 UUID in its hyphenated lower-case form.
std::string new_request_id() {
  thread_local std::mt19937_64 gen = seeded_generator();
  std::uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ull) | 0x4000ull;        // version 4
  lo = (lo & ~(3ull << 62)) | (2ull << 62);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  auto put = [&](std::uint64_t word) {  // 16 hex digits, high first
    for (int i = 0; i < 16; ++i) {
      if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
      out[at++] = kHex[(word >> (4 * (15 - i))) & 0xF];
    }
  };
  put(hi);
  put(lo);
  return out;
}

std::string timeout_message(std::string_view method) {
  if (method == "files.inspect" || method == "files.set_mapping" || method == "analysis.run")
    return "Файл слишком сложный для обработки — сохраните его заново в Excel или упростите.";
  return "Модуль обработки не отвечает и был перезапущен. Начните пересчёт заново — подтверждённые "
         "сопоставления сохранены.";
}

// Waits until the engine is ready; an error when it will not be in time.
Status wait_until_ready(EngineShared& shared) {
  const auto& cfg = shared.engine_config;
  const auto deadline = Clock::now() + cfg.ready_timeout + cfg.start_wait_extra;
  for (;;) {
    auto [status, seen] = shared.status.snapshot();
    switch (status.state) {
      case EngineState::Ready:
        return ok_status();
      case EngineState::Starting:
      case EngineState::Restarting:
        break;
      case EngineState::Failed: {
        std::string message = status.message.value_or(kMsgReinstall);
        if (shared.incompatible.load()) return engine_error("ENGINE_UNAVAILABLE", std::move(message));
        if (!shared.revive_at_most_once_per(cfg.revive_interval,
                                            [&] { return shared.command_sender.send(EngineRevive{}); }))
          return engine_error("ENGINE_UNAVAILABLE", std::move(message));
        break;
      }
    }
    if (shared.status.wait_changed(seen, deadline) == seen && Clock::now() >= deadline)
      return engine_error("ENGINE_UNAVAILABLE",
                          "Модуль обработки запускается слишком долго. Попробуйте ещё раз через минуту.");
  }
}

}  // namespace

namespace {

// A request registered and sent: what its wait needs.
struct Sent {
  runtime::Receiver<EngineReply> reply;
  std::shared_ptr<std::atomic<std::uint64_t>> activity;
  std::shared_ptr<std::vector<std::string>> repeated;
  std::shared_ptr<std::optional<ResultText>> text;
  std::string id;  // of the line
  std::uint64_t generation = 0;
};

// What a caller asks of the result besides the tree.
enum class Wants : std::uint8_t { Tree, TreeAndRepeated, Text };

// Waits while the engine starts, registers the request under the two locks
// and writes its line; nothing after the start wait waits.
Result<Sent> send_request(EngineShared& shared, std::string_view method, const nlohmann::json& params,
                          std::optional<std::string> request_id, Wants wants) {
  TRY_STATUS(wait_until_ready(shared));

  auto reply = runtime::oneshot<EngineReply>();
  runtime::Sender<EngineReply> reply_tx = std::move(reply.first);
  Sent sent;
  sent.reply = std::move(reply.second);
  sent.activity = std::make_shared<std::atomic<std::uint64_t>>(shared.now_ms());
  // Filled by the reader before the reply is sent, read after it arrives.
  if (wants == Wants::TreeAndRepeated) sent.repeated = std::make_shared<std::vector<std::string>>();
  if (wants == Wants::Text) sent.text = std::make_shared<std::optional<ResultText>>();
  auto enter = [&](PendingMap& pending) {
    // The line's id is always a new one of our own: an id that has been on
    // the wire is never sent again, so an answer that comes late or twice
    // cannot settle a later request. The caller's id is what its progress
    // shows, as long as no waiting request shows it.
    do {
      sent.id = new_request_id();
    } while (pending.count(sent.id) || pending.shows(sent.id));
    std::string shown;
    if (request_id && is_uuid_shaped(*request_id) && !pending.shows(*request_id)) shown = std::move(*request_id);
    std::string line = build_request_line(sent.id, method, params);
    std::uint64_t seq = shared.next_seq.fetch_add(1);
    pending.emplace(sent.id, PendingRequest{sent.activity, std::move(reply_tx), seq, sent.repeated,
                                            std::move(shown), sent.text});
    return line;
  };
  auto leave = [&](PendingMap& pending) { pending.erase(sent.id); };
  auto generation = shared.enter_and_send(enter, leave);
  if (!generation) return restarted();
  sent.generation = *generation;
  return sent;
}

// The last sign of life of a request: its own progress, or any output.
std::uint64_t last_sign(const EngineShared& shared, const std::atomic<std::uint64_t>& activity) {
  return std::max(activity.load(), shared.last_output_ms.load());
}

// The end of a request that went quiet for the whole time-out.
AppError timed_out(EngineShared& shared, std::string_view method, std::uint64_t generation) {
  const auto timeout = shared.engine_config.request_timeout;
  logger().warn("engine request {} timed out after {} of inactivity; restarting the engine (pid {})", method,
                format_duration(timeout), shared.pid.load());
  (void)shared.command_sender.send(EngineRestart{generation});
  return engine_error("ENGINE_TIMEOUT", timeout_message(method)).with_detail("method", truncate_chars(method, 64));
}

// A request whose answer nobody blocks on: its time-out is a timer that
// looks at the request's last sign of life when it falls due, and is
// dropped once the request has ended.
struct Watched : std::enable_shared_from_this<Watched> {
  std::weak_ptr<EngineShared> shared;
  std::string method;
  std::string id;
  std::shared_ptr<std::atomic<std::uint64_t>> activity;
  std::uint64_t generation = 0;
  std::atomic<bool> expired{false};   // set before its pending entry goes
  std::atomic<bool> no_timer{false};  // it went because no timer could be had

  Mutex mu;
  std::uint64_t armed GUARDED_BY(mu) = 0;
  std::optional<runtime::TimerHandle> timer GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;

  // Any thread: the request has its answer; its timer goes.
  void end() EXCLUDES(mu) {
    MutexLock lock(mu);
    ended = true;
    if (auto t = std::exchange(timer, std::nullopt)) runtime::cancel_timer(*t);
  }

  // The starting thread, then the timer thread.
  void arm(EngineShared& sh) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (ended) return;
      auto due = sh.started_at + std::chrono::milliseconds(armed) + sh.engine_config.request_timeout;
      timer = runtime::run_at(due, [self = shared_from_this()] { self->fall_due(); });
      if (timer) return;
    }
    // No timer to be had: the request goes now rather than wait for good.
    no_timer.store(true);
    expire(sh);
  }

  void fall_due() EXCLUDES(mu) {
    auto sh = shared.lock();
    if (!sh) return;  // the engine went, and its pending requests with it
    bool quiet;
    {
      MutexLock lock(mu);
      timer.reset();
      if (ended) return;
      std::uint64_t now_sign = last_sign(*sh, *activity);
      quiet = now_sign == armed;
      armed = now_sign;
    }
    if (quiet) return expire(*sh);
    arm(*sh);
  }

  void expire(EngineShared& sh) {
    std::optional<PendingRequest> taken = sh.with_pending([&](PendingMap& pending) {
      std::optional<PendingRequest> entry;
      auto it = pending.find(id);
      // The same request (an id the page gave may come back later).
      if (it == pending.end() || it->second.activity != activity) return entry;  // its reply is on its way
      expired.store(true);
      entry.emplace(std::move(it->second));
      pending.erase(it);
      return entry;
    });
    // Dropping the entry closes its reply: the continuation sees "expired".
    taken.reset();
  }
};

}  // namespace

Result<nlohmann::json> sidecar_request(EngineShared& shared, std::string_view method, nlohmann::json params,
                                       std::optional<std::string> request_id, std::vector<std::string>* repeated) {
  Sent sent = TRY(send_request(shared, method, params, std::move(request_id),
                               repeated != nullptr ? Wants::TreeAndRepeated : Wants::Tree));
  auto hand_back = [&](EngineReply r) -> Result<nlohmann::json> {
    if (repeated && r.ok()) *repeated = std::move(*sent.repeated);
    return r;
  };

  // Wait for the reply; every sign of life pushes the deadline on.
  const auto timeout = shared.engine_config.request_timeout;
  std::uint64_t armed = last_sign(shared, *sent.activity);
  for (;;) {
    auto deadline = shared.started_at + std::chrono::milliseconds(armed) + timeout;
    auto got = sent.reply.recv_until(deadline);
    if (got.ok()) return hand_back(std::move(*got.value));
    if (got.status == runtime::RecvStatus::Closed) return restarted();
    std::uint64_t now_sign = last_sign(shared, *sent.activity);
    if (now_sign != armed) {
      armed = now_sign;
      continue;
    }
    break;
  }

  bool removed = shared.with_pending([&](PendingMap& pending) { return pending.erase(sent.id) > 0; });
  if (!removed) {
    // The reply is already on its way.
    auto got = sent.reply.recv();
    if (got) return hand_back(std::move(*got));
    return restarted();
  }
  return timed_out(shared, method, sent.generation);
}

namespace {

// The body of both sidecar_request_then forms: `done` gets the reply, and
// the slot of a result asked for as text.
using ReplyAndText = std::function<void(EngineReply, std::shared_ptr<std::optional<ResultText>>)>;

void request_then(EngineShared& shared, std::string_view method, const nlohmann::json& params,
                  std::optional<std::string> request_id, Wants wants, ReplyAndText done_with_text) {
  auto sent = send_request(shared, method, params, std::move(request_id), wants);
  if (!sent.ok()) return done_with_text(sent.error(), nullptr);
  auto done = [done_with_text = std::move(done_with_text), text = sent->text](EngineReply r) {
    done_with_text(std::move(r), text);
  };
  auto watched = std::make_shared<Watched>();
  watched->shared = shared.weak_from_this();
  watched->method = std::string(method);
  watched->id = sent->id;
  watched->activity = sent->activity;
  watched->generation = sent->generation;
  {
    MutexLock lock(watched->mu);
    watched->armed = last_sign(shared, *sent->activity);
  }
  // The answer hops to a command thread of the engine lane: the reader,
  // the timer and a restart hand it over and go on at once.
  std::move(sent->reply).then([watched, done = std::move(done)](std::optional<EngineReply> got) mutable {
    watched->end();
    auto finish = [watched, got = std::move(got)](auto& done) mutable {
      if (got) return done(std::move(*got));
      if (!watched->expired.load()) return done(restarted());
      if (watched->no_timer.load()) return done(overloaded_error());
      auto sh = watched->shared.lock();
      if (!sh) return done(restarted());
      done(timed_out(*sh, watched->method, watched->generation));
    };
    // No thread for the answer: the overload error, from here.
    runtime::hand_on(runtime::Lane::Engine, std::move(done), std::move(finish), overloaded_error);
  });
  watched->arm(shared);
}

}  // namespace

// GCC 12's optimiser, inlining the reply's move through the variant it
// lives in, warns of a tree it cannot see set (it always is: the variant
// holds it or the error); no other compiler sees a fault there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void sidecar_request_then(EngineShared& shared, std::string_view method, nlohmann::json params,
                          std::optional<std::string> request_id, EngineReplyHandler done) {
  request_then(shared, method, params, std::move(request_id), Wants::Tree,
               [done = std::move(done)](EngineReply r, const std::shared_ptr<std::optional<ResultText>>&) {
                 done(std::move(r));
               });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void sidecar_request_text_then(EngineShared& shared, std::string_view method, nlohmann::json params,
                               std::optional<std::string> request_id, EngineTextHandler done) {
  request_then(shared, method, params, std::move(request_id), Wants::Text,
               [done = std::move(done)](EngineReply r, const std::shared_ptr<std::optional<ResultText>>& text) {
                 if (!r.ok()) return done(std::move(r).error());
                 // The reader fills the slot before it sends the reply.
                 if (!text || !*text) return done(AppError::make(ErrorKind::Engine, "ENGINE_PROTOCOL", kMsgProtocol));
                 done(std::move(**text));
               });
}

}  // namespace talmira
