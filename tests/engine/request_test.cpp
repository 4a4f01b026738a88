// Requests through the real supervisor and the fake engine: correlation,
// progress, time-outs, unreadable output and the engine going away.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "base/log.h"
#include "runtime/task.h"
#include "engine/sidecar.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineHarness;

std::string error_code(const Result<json>& r) { return r.ok() ? "<ok>" : r.error().code; }

// The request line the fake received, from its echo.
json echoed(const Result<json>& r) {
  if (!r.ok()) return json();
  return json::parse(r.value().at("line").get<std::string>());
}

runtime::Receiver<Result<json>> request_async(testing::JoinedWork& work, EngineShared& engine, std::string method,
                                              std::optional<std::string> id = std::nullopt) {
  return work.task<Result<json>>(
      [&engine, method = std::move(method), id] { return sidecar_request(engine, method, json::object(), id); });
}

bool wait_pending(EngineShared& engine, std::size_t n) {
  auto deadline = runtime::deadline_after(10s);
  for (;;) {
    if (engine.with_pending([](PendingMap& pending) { return pending.size(); }) >= n) return true;
    if (runtime::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The ids of the progress events so far, in order.
std::vector<std::string> progress_ids(EngineHarness& h) {
  std::vector<std::string> out;
  for (const auto& ev : h.app().events_named("engine://progress")) out.push_back(ev.payload["id"].get<std::string>());
  return out;
}

TEST(RequestTest, TheLineOnTheWireAndTheCallersId) {
  // The line carries an id of the core's own; the caller's id, when it is
  // well formed, is the one its progress shows, letter case and all.
  EngineHarness h("ready\non files.inspect progress 1 0\non m progress 1 0\n");
  json params = {{"session_id", "s1"}, {"path", "/tmp/Прайс 1.xlsx"}, {"nested", {{"b", 2}, {"a", 1}}}};
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  auto r = sidecar_request(h.engine(), "files.inspect", params, upper);
  ASSERT_EQ(error_code(r), "<ok>");
  const std::string wire = echoed(r)["id"].get<std::string>();
  EXPECT_TRUE(is_uuid_shaped(wire));
  EXPECT_NE(testing::lower(wire), testing::lower(upper));
  EXPECT_EQ(r->at("line").get<std::string>(),
            "{\"id\":\"" + wire +
                "\",\"method\":\"files.inspect\",\"params\":{\"nested\":{\"a\":1,\"b\":2},\"path\":\"/tmp/Прайс "
                "1.xlsx\",\"session_id\":\"s1\"},\"v\":1}");
  EXPECT_EQ(progress_ids(h), std::vector<std::string>{upper});

  // A malformed id is not shown: the progress carries the line's id.
  for (const std::string& bad : std::vector<std::string>{upper.substr(1), upper + "0", "0F8FAD5BD-9CB-469F-A165-70867728950E",
                          "0F8FAD5B-D9CB-469F-A165-70867728950G"}) {
    SCOPED_TRACE(bad);
    auto id = echoed(sidecar_request(h.engine(), "m", json::object(), bad))["id"].get<std::string>();
    EXPECT_TRUE(is_uuid_shaped(id));
    EXPECT_NE(id, bad);
    EXPECT_EQ(id, testing::lower(id));
    EXPECT_EQ(progress_ids(h).back(), id);
  }
  auto generated = echoed(sidecar_request(h.engine(), "m", json::object()))["id"].get<std::string>();
  EXPECT_TRUE(is_uuid_shaped(generated));
  EXPECT_EQ(generated[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(generated[19]), std::string::npos) << generated;  // RFC 4122 variant
  EXPECT_EQ(generated, testing::lower(generated));
  // The same caller's id again: shown again, and the line has a new id.
  auto again = sidecar_request(h.engine(), "files.inspect", params, upper);
  EXPECT_NE(echoed(again)["id"], wire);
  EXPECT_EQ(progress_ids(h).back(), upper);
}

TEST(RequestTest, ConcurrentRequestsAreAnsweredById) {
  EngineHarness h("ready\non first hold_signal\non second hold_signal\non third release\non odd unknown_id\n"
                  "on other progress_other\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  const std::string taken = "11111111-2222-4333-8444-555555555555";
  testing::JoinedWork work;
  work.on_leave([&] { h.shutdown(); });
  auto first = request_async(work, h.engine(), "first", taken);
  ASSERT_TRUE(wait_pending(h.engine(), 1));
  // The same id while it is shown by a waiting request is replaced.
  auto second = request_async(work, h.engine(), "second", taken);
  ASSERT_TRUE(wait_pending(h.engine(), 2));
  auto third = sidecar_request(h.engine(), "third", json::object());  // answers second, first, then itself
  auto r1 = first.recv();
  auto r2 = second.recv();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(echoed(*r1)["method"], "first");
  EXPECT_EQ(echoed(*r2)["method"], "second");
  EXPECT_NE(echoed(*r1)["id"], echoed(*r2)["id"]);
  EXPECT_EQ(echoed(third)["method"], "third");
  // Each held request's one progress line: the first under the caller's
  // id, the second under its line's own.
  EXPECT_EQ(progress_ids(h), (std::vector<std::string>{taken, echoed(*r2)["id"].get<std::string>()}));

  // A reply for an id nobody sent is dropped; the real one still arrives.
  EXPECT_EQ(echoed(sidecar_request(h.engine(), "odd", json::object()))["method"], "odd");
  // Progress for an id nobody waits for still reaches the page.
  EXPECT_EQ(error_code(sidecar_request(h.engine(), "other", json::object())), "<ok>");
  EXPECT_EQ(progress_ids(h).back(), "someone-else");
}

TEST(RequestTest, AnAnswerThatComesLateOrTwiceNeverSettlesALaterCallWithTheSameId) {
  // The engine answers the first call twice, or late (after an unreadable
  // line has failed the call), and that answer, with a progress line before
  // it, comes while the caller's next call with the same id waits. It must
  // reach nobody: the next call gets its own answer, and the stray progress
  // does not show under the caller's id.
  struct Case {
    const char* action;
    const char* first_code;
  };
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  for (const Case& c : {Case{"twice", "<ok>"}, Case{"late", "ENGINE_PROTOCOL"}}) {
    SCOPED_TRACE(c.action);
    log::Capture capture;
    log::set_level(spdlog::level::debug);
    EngineHarness h(std::string("ready\non first ") + c.action + "\n");
    ASSERT_TRUE(h.wait_state(EngineState::Ready));
    auto first = sidecar_request(h.engine(), "first", json{{"call", 1}}, id);
    EXPECT_EQ(error_code(first), c.first_code);
    auto second = sidecar_request(h.engine(), "second", json{{"call", 2}}, id);
    log::set_level(spdlog::level::info);
    ASSERT_EQ(error_code(second), "<ok>");
    EXPECT_EQ(echoed(second)["method"], "second");
    EXPECT_EQ(echoed(second)["params"]["call"], 2);
    for (const auto& ev : h.app().events_named("engine://progress"))
      EXPECT_FALSE(ev.payload["id"] == id) << ev.payload.dump();
    // The stray answer came before the second call's own, and was dropped.
    EXPECT_TRUE(capture.contains("engine: response for unknown request id"));
    h.engine().with_pending([&](PendingMap& pending) {
      EXPECT_TRUE(pending.empty());
      EXPECT_FALSE(pending.shows(id));
    });
  }
}

TEST(RequestTest, ManyRequestsAtOnceEachGetTheirOwnReply) {
  // Quick answers, answers after progress, and lines larger than the pipe
  // holds (which have to wait for room), all sent at once: every line
  // reaches the engine whole (a torn one would never be answered), every
  // reply comes back to the request that sent it, and a request's progress
  // carries its own id.
  auto cfg = testing::fast_engine_config();
  cfg.request_timeout = 60s;
  EngineHarness h("ready\non slow progress 2 3\n", cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  constexpr int kRequests = 300;
  testing::JoinedWork work;
  work.on_leave([&] { h.shutdown(); });
  struct Sent {
    std::string id, method;
    std::size_t filler = 0;
    runtime::Receiver<Result<json>> reply;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kRequests; ++i) {
    Sent s;
    s.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    s.method = i % 3 == 0 ? "slow" : "quick";
    s.filler = i % 10 == 0 ? 100'000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i);
    json params = {{"token", i}, {"filler", std::string(s.filler, 'x')}};
    s.reply = work.task<Result<json>>(
        [&engine = h.engine(), method = s.method, params = std::move(params), id = s.id]() mutable {
          return sidecar_request(engine, method, std::move(params), id);
        });
    sent.push_back(std::move(s));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto& s = sent[static_cast<std::size_t>(i)];
    auto r = s.reply.recv();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(error_code(*r), "<ok>") << i;
    json line = echoed(*r);
    EXPECT_NE(line["id"], s.id) << i;  // the line's id is the core's own
    EXPECT_EQ(line["method"], s.method) << i;
    EXPECT_EQ(line["params"]["token"], i) << i;
    EXPECT_EQ(line["params"]["filler"].get<std::string>().size(), s.filler) << i;
  }
  std::map<std::string, int> progress_by_id;
  for (const auto& ev : h.app().events_named("engine://progress")) ++progress_by_id[ev.payload["id"].get<std::string>()];
  EXPECT_EQ(progress_by_id.size(), static_cast<std::size_t>((kRequests + 2) / 3));
  for (int i = 0; i < kRequests; i += 3) EXPECT_EQ(progress_by_id[sent[static_cast<std::size_t>(i)].id], 2) << i;
  EXPECT_TRUE(h.engine().with_pending([](PendingMap& pending) { return pending.empty(); }));
}

TEST(RequestTest, ProgressAndAnyOutputKeepARequestAlive) {
  auto cfg = testing::fast_engine_config();
  // Each gap well under the limit, with room for a busy machine's delays.
  cfg.request_timeout = 1500ms;
  EngineHarness h("ready\non work progress 5 400\non chatty noise 5 400\n", cfg);
  const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  auto r = sidecar_request(h.engine(), "analysis.run", json::object(), id);
  // 2 s of work against a 1.5 s inactivity limit.
  EXPECT_EQ(error_code(r), "<ok>") << r.error().code;
  r = sidecar_request(h.engine(), "work", json::object(), id);
  ASSERT_EQ(error_code(r), "<ok>");
  auto progress = h.app().events_named("engine://progress");
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[4].payload, json({{"id", id}, {"stage", "work"}, {"message", "step"}, {"current", 5},
                                       {"total", 5}}));
  EXPECT_EQ(error_code(sidecar_request(h.engine(), "chatty", json::object())), "<ok>");
}

TEST(RequestTest, SilenceTimesOutAndRestartsTheEngine) {
  auto cfg = testing::fast_engine_config();
  cfg.request_timeout = 400ms;
  log::Capture capture;
  const std::string long_method(70, 'm');
  EngineHarness h("startlog $DIR/starts\nready\non files.inspect silent\non " + long_method + " silent\n", cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  auto pid = h.engine().pid.load();

  // Never before the time-out: the request's silence began after t0.
  auto t0 = runtime::Clock::now();
  auto r = sidecar_request(h.engine(), "files.inspect", json::object());
  auto waited = runtime::Clock::now() - t0;
  EXPECT_GE(waited, cfg.request_timeout)
      << "timed out after " << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " us";
  ASSERT_EQ(error_code(r), "ENGINE_TIMEOUT");
  EXPECT_EQ(r.error().kind, ErrorKind::Engine);
  EXPECT_EQ(r.error().message, "Файл слишком сложный для обработки — сохраните его заново в Excel или упростите.");
  EXPECT_EQ(json(*r.error().details), json({{"method", "files.inspect"}}));
  EXPECT_TRUE(capture.contains(fmt::format(
      "engine request files.inspect timed out after 400ms of inactivity; restarting the engine (pid {})", pid)));
  ASSERT_TRUE(h.wait_starts(2));

  r = sidecar_request(h.engine(), long_method, json::object());  // waits for the new run to be ready
  ASSERT_EQ(error_code(r), "ENGINE_TIMEOUT");
  EXPECT_EQ(r.error().message,
            "Модуль обработки не отвечает и был перезапущен. Начните пересчёт заново — подтверждённые "
            "сопоставления сохранены.");
  EXPECT_EQ(json(*r.error().details), json({{"method", std::string(64, 'm') + "…"}}));
  ASSERT_TRUE(h.wait_starts(3));
}

TEST(RequestTest, UnreadableOutputFailsTheOldestRequests) {
  log::Capture capture;
  // Four unreadable lines fail the four older requests in the order they
  // were sent; blank lines count for nothing; the CRLF reply completes its own.
  // Moving a 64 MiB line through a loaded sanitizer build can take longer
  // than the usual short time-out, and only whole lines count as a sign of life.
  auto cfg = testing::fast_engine_config();
  cfg.request_timeout = 60s;
  EngineHarness h(
      "ready\non old silent\n"
      "on garbage raw not json\\n[1,2]\\n{\"v\":1.0}\\n{\"v\":1,\"id\":\"\\xff\",\"ok\":true}\\n\\n \\t\\r\\n"
      "{\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":\"after\"}\\r\\n\n"
      "on big overlong 67108865\n",
      cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  std::vector<runtime::Receiver<Result<json>>> old;
  testing::JoinedWork work;
  work.on_leave([&] { h.shutdown(); });
  for (int i = 0; i < 5; ++i) {
    old.push_back(request_async(work, h.engine(), "old"));
    ASSERT_TRUE(wait_pending(h.engine(), static_cast<std::size_t>(i + 1)));
  }
  auto r = sidecar_request(h.engine(), "garbage", json::object());
  ASSERT_EQ(error_code(r), "<ok>");
  EXPECT_EQ(r.value(), "after");
  for (int i = 0; i < 4; ++i) {
    auto got = old[static_cast<std::size_t>(i)].recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(error_code(*got), "ENGINE_PROTOCOL") << i;
    EXPECT_EQ(got->error().message,
              "Модуль обработки вернул некорректный ответ. Попробуйте ещё раз — если повторится, напишите нам "
              "через «Обратную связь».");
  }
  // A line over 64 MiB followed by a reply in the same write: the last old
  // request fails first, then the reply completes its own request.
  auto big = sidecar_request(h.engine(), "big", json::object());
  EXPECT_EQ(echoed(big)["method"], "big");
  auto last = old[4].recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(error_code(*last), "ENGINE_PROTOCOL");
  EXPECT_TRUE(capture.contains("engine: output line of 67108865 bytes exceeds the limit; failing the oldest "
                               "pending request"));
}

TEST(RequestTest, DeeplyNestedErrorDetailsFailTheRequestAndTheEngineGoesOn) {
  // 200,000 nested arrays (about 400 KB) in error.details once overflowed
  // the supervisor thread's stack: the whole program went down.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EngineHarness h("ready\non deep reply {\"v\":1,\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"X\","
                  "\"details\":{\"d\":" + deep + "}}}\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  auto r = sidecar_request(h.engine(), "deep", json::object());
  EXPECT_EQ(error_code(r), "ENGINE_PROTOCOL");
  auto after = sidecar_request(h.engine(), "plain", json::object());
  EXPECT_EQ(echoed(after)["method"], "plain");
  EXPECT_EQ(read_engine_status(h.engine()).state, EngineState::Ready);
}

TEST(RequestTest, TheEngineGoingAwayFailsWaitingRequests) {
  log::Capture capture;
  auto cfg = testing::fast_engine_config();
  cfg.restart_backoff = {100ms, 3s, 3s};
  EngineHarness h("startlog $DIR/starts\nready\non boom crash 3\non kill sigkill\n"
                  "on last raw_exit {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":42}\n",
                  cfg);
  // Until the supervisor has seen the run end the status still reads ready;
  // each step waits for the next run's start and readiness.
  auto next_run = [&](std::size_t n) { return h.wait_starts(n) && h.wait_state(EngineState::Ready); };
  ASSERT_TRUE(next_run(1));
  auto r = sidecar_request(h.engine(), "boom", json::object());
  EXPECT_EQ(error_code(r), "ENGINE_RESTARTED");
  ASSERT_TRUE(next_run(2));
  EXPECT_EQ(error_code(sidecar_request(h.engine(), "kill", json::object())), "ENGINE_RESTARTED");
  ASSERT_TRUE(next_run(3));
  EXPECT_TRUE(capture.contains("exit code 3)"));
  EXPECT_TRUE(capture.contains("exit code -9)"));
  // A last reply without a line feed, written just before the exit, counts.
  r = sidecar_request(h.engine(), "last", json::object());
  ASSERT_EQ(error_code(r), "<ok>");
  EXPECT_EQ(r.value(), 42);
  ASSERT_TRUE(next_run(4));
  // Every run had been ready, so every pause was the first one.
  auto starts = h.starts();
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(std::chrono::nanoseconds(starts[i] - starts[i - 1]), 100ms);
    EXPECT_LT(std::chrono::nanoseconds(starts[i] - starts[i - 1]), 2500ms);
  }
}

TEST(RequestTest, StartWait) {
  // A late engine: the request waits and is sent once it is ready.
  {
    EngineHarness h("sleep 400\nready\n");
    EXPECT_EQ(error_code(sidecar_request(h.engine(), "m", json::object())), "<ok>");
  }
  // One that never gets ready in time.
  auto cfg = testing::fast_engine_config();
  cfg.ready_timeout = 300ms;
  cfg.start_wait_extra = 200ms;
  EngineHarness h("hang\n", cfg);
  auto t0 = runtime::Clock::now();
  auto r = sidecar_request(h.engine(), "m", json::object());
  EXPECT_GE(runtime::Clock::now() - t0, 500ms);
  ASSERT_EQ(error_code(r), "ENGINE_UNAVAILABLE");
  EXPECT_EQ(r.error().message, "Модуль обработки запускается слишком долго. Попробуйте ещё раз через минуту.");
}

}  // namespace
}  // namespace talmira
