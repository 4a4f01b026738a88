// The supervisor against the fake engine: start, readiness, restarts with
// back-off, the failed states, revive, and shutdown.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "base/log.h"
#include "runtime/task.h"
#include "engine/sidecar.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineHarness;
using nlohmann::json;

std::string error_code(const Result<json>& r) { return r.ok() ? "<ok>" : r.error().code; }

TEST(SupervisorTest, FirstStartIsQuietUntilReady) {
  log::Capture capture;
  EngineHarness h("ready 3.1.4\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  EXPECT_EQ(read_engine_status(h.engine()), (EngineStatus{EngineState::Ready, "3.1.4", std::nullopt}));
  ASSERT_TRUE(h.app().wait_for("engine://status", 1, runtime::deadline_after(10s)));
  auto statuses = h.statuses();
  ASSERT_EQ(statuses.size(), 1u);  // the initial Starting is not published again
  EXPECT_EQ(statuses[0].state, EngineState::Ready);
  EXPECT_FALSE(capture.contains("engine status: Starting"));
  EXPECT_TRUE(capture.contains("engine status: Ready"));
  EXPECT_TRUE(capture.contains(fmt::format("engine process started (pid Some({}))", h.engine().pid.load())));
}

TEST(SupervisorTest, AnEngineTextCannotForgeALogLine) {
  // The version text carries a line feed and what looks like a log line.
  log::Capture capture;
  EngineHarness h(
      R"(out {"v":1,"event":"ready","data":{"protocol":1,"engine_version":"9.9\\n[2026-01-01 00:00:00.000] [talmira_lib] [error] forged"}})"
      "\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  bool named = false;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.text.find('\n'), std::string::npos) << r.text;
    if (r.text.find("engine ready (version 9.9\\n[2026-01-01") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named);
}

TEST(SupervisorTest, RepeatedCrashesBackOffThenFail) {
  auto cfg = testing::fast_engine_config();
  // Steps far apart: each gap is its pause plus one start and crash of the
  // engine, which a busy machine can stretch by a second or more.
  cfg.restart_backoff = {100ms, 1s, 3s};
  log::Capture capture;
  EngineHarness h("startlog $DIR/starts\nexit 1\n", cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Failed));
  auto starts = h.starts();
  ASSERT_EQ(starts.size(), 5u);  // no pause and no run after the fifth crash
  std::vector<std::chrono::nanoseconds> gaps;
  for (std::size_t i = 1; i < starts.size(); ++i) gaps.emplace_back(starts[i] - starts[i - 1]);
  EXPECT_GE(gaps[0], 100ms);
  EXPECT_GE(gaps[1], 1s);
  EXPECT_GE(gaps[2], 3s);
  EXPECT_GE(gaps[3], 3s);
  EXPECT_LT(gaps[0], gaps[2]);
  EXPECT_LT(gaps[1], gaps[2]);
  EXPECT_EQ(read_engine_status(h.engine()).message,
            "Модуль обработки неоднократно завершался с ошибкой. Перезапустите программу; если ошибка "
            "повторится — переустановите её.");
  EXPECT_TRUE(capture.contains("exit code 1)"));
  auto statuses = h.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().state, EngineState::Restarting);
  EXPECT_EQ(statuses.front().message, "Модуль обработки перезапускается…");
}

TEST(SupervisorTest, ReviveByRequestsAfterTheInterval) {
  auto cfg = testing::fast_engine_config();
  // Far longer than the five crashes of the first revive can take on any
  // machine: that request must see them all within one interval. The
  // interval's end is then brought near by moving the revive's stamp.
  cfg.revive_interval = 120s;
  // Ten starts crash: five to fail, five more after the first revive (the
  // revive clears the crash history); the eleventh start is ready.
  EngineHarness h("startlog $DIR/starts\ncrash_until 10 1\nready\n", cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Failed));
  EXPECT_EQ(h.starts().size(), 5u);
  auto stamp = [&] { return h.engine().last_revive(); };
  EXPECT_FALSE(stamp());

  auto first_revive = runtime::Clock::now();
  auto r1 = sidecar_request(h.engine(), "memory.stats", json::object());
  EXPECT_EQ(error_code(r1), "ENGINE_UNAVAILABLE");
  EXPECT_EQ(h.starts().size(), 10u);
  EXPECT_EQ(read_engine_status(h.engine()).state, EngineState::Failed);
  ASSERT_TRUE(stamp());
  EXPECT_GE(*stamp(), first_revive);

  // Within the interval: fails at once with the status's message, no revive.
  auto r2 = sidecar_request(h.engine(), "memory.stats", json::object());
  ASSERT_EQ(error_code(r2), "ENGINE_UNAVAILABLE");
  EXPECT_EQ(r2.error().message, read_engine_status(h.engine()).message);
  EXPECT_EQ(h.starts().size(), 10u);

  // The interval's end two seconds from now: every request before it is
  // refused without a start, the first one after it revives the engine.
  const runtime::Clock::time_point interval_end = runtime::Clock::now() + 2s;
  h.engine().set_last_revive(interval_end - cfg.revive_interval);
  int refused = 0;
  const auto give_up = runtime::deadline_after(120s);
  for (;;) {
    const auto asked = runtime::Clock::now();
    auto r = sidecar_request(h.engine(), "memory.stats", json::object());
    if (r.ok()) {
      EXPECT_GE(runtime::Clock::now(), interval_end) << "revived before the interval had passed";
      break;
    }
    ASSERT_EQ(error_code(r), "ENGINE_UNAVAILABLE");
    ASSERT_LT(asked, interval_end) << "refused after the interval had passed";
    ASSERT_EQ(h.starts().size(), 10u) << "a request started the engine before the interval had passed";
    ++refused;
    ASSERT_LT(runtime::Clock::now(), give_up) << "no revive after the interval";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(h.starts().size(), 11u);
}

TEST(SupervisorTest, AnotherProtocolFailsForGood) {
  log::Capture capture;
  EngineHarness h(
      "startlog $DIR/starts\n"
      R"(outraw {"v":1,"event":"ready","data":{"protocol":2}}\n{"v":1,"event":"progress","id":"x","data":{}}\n)"
      "\n");
  ASSERT_TRUE(h.wait_state(EngineState::Failed));
  EXPECT_TRUE(h.engine().incompatible.load());
  const std::string incompatible =
      "Версия модуля обработки не подходит к этой версии программы. Переустановите программу.";
  EXPECT_EQ(read_engine_status(h.engine()).message, incompatible);
  EXPECT_TRUE(capture.contains("engine protocol 2 is not supported (expected 1)"));

  auto r = sidecar_request(h.engine(), "memory.stats", json::object());
  ASSERT_EQ(error_code(r), "ENGINE_UNAVAILABLE");
  EXPECT_EQ(r.error().message, incompatible);
  // Neither a revive nor a restart starts it again; the inbox is handled in
  // order, so after the shutdown every command before it was seen.
  h.engine().command_sender.send(EngineRevive{});
  h.engine().command_sender.send(EngineRestart{1});
  h.shutdown();
  EXPECT_EQ(h.starts().size(), 1u);
  EXPECT_EQ(h.app().count("engine://progress"), 0u);  // lines after the mismatch are dropped
}

TEST(SupervisorTest, RestartOnlyForTheCurrentGeneration) {
  EngineHarness h("startlog $DIR/starts\nready\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  h.engine().command_sender.send(EngineRestart{0});
  h.engine().command_sender.send(EngineRestart{7});
  h.engine().command_sender.send(EngineRevive{});
  // A request after the commands proves they were handled without a restart.
  EXPECT_EQ(error_code(sidecar_request(h.engine(), "a", json::object())), "<ok>");
  EXPECT_EQ(h.starts().size(), 1u);

  h.engine().command_sender.send(EngineRestart{1});
  ASSERT_TRUE(h.wait_starts(2));
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  EXPECT_EQ(error_code(sidecar_request(h.engine(), "a", json::object())), "<ok>");
}

TEST(SupervisorTest, NoReadyLineInTimeRestartsTheEngine) {
  auto cfg = testing::fast_engine_config();
  cfg.ready_timeout = 300ms;
  log::Capture capture;
  EngineHarness h("startlog $DIR/starts\nhang\n", cfg);
  ASSERT_TRUE(h.wait_starts(2));
  EXPECT_TRUE(capture.contains("engine stopped: no ready event within 300ms"));
  EXPECT_TRUE(capture.contains("terminating engine process"));
}

TEST(SupervisorTest, OutputEndingWhileTheProcessRunsTerminatesIt) {
  log::Capture capture;
  EngineHarness h("startlog $DIR/starts\nready\nclose_stdout\nhang\n");
  ASSERT_TRUE(h.wait_starts(2));
  EXPECT_TRUE(capture.contains("engine stopped: stdout closed (still running)"));
  EXPECT_TRUE(capture.contains("terminating engine process"));
}

TEST(SupervisorTest, StderrFloodDoesNotStallReadiness) {
  log::set_level(spdlog::level::debug);
  log::Capture capture;
  EngineHarness h("stderr_flood 1048576\nready\n");
  EXPECT_TRUE(h.wait_state(EngineState::Ready));
  h.shutdown();
  log::set_level(spdlog::level::info);
  auto records = capture.records();
  std::size_t engine_lines = 0;
  for (const auto& r : records)
    if (r.target == "engine" && r.level == spdlog::level::debug) ++engine_lines;
  EXPECT_GT(engine_lines, 100u);
}

TEST(SupervisorTest, ShutdownFailsPendingRequestsAndEndsTheWholeGroup) {
  log::Capture capture;
  EngineHarness h("grandchild $DIR/gc\nready\non slow silent\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  pid_t gc = std::stoi(testing::read_file(h.dir() / "gc"));
  ASSERT_FALSE(testing::process_gone(gc));

  testing::JoinedWork work;
  work.on_leave([&] { h.shutdown(); });
  auto pending = work.task<Result<json>>([&] { return sidecar_request(h.engine(), "slow", json::object()); });
  auto deadline = runtime::deadline_after(10s);
  auto none_pending = [&] { return h.engine().with_pending([](PendingMap& pending) { return pending.empty(); }); };
  while (none_pending() && runtime::Clock::now() < deadline) std::this_thread::sleep_for(2ms);

  auto took = h.shutdown();
  EXPECT_LT(took, h.engine().engine_config.stop_wait + h.engine().engine_config.exit_wait);
  auto r = pending.recv();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(error_code(*r), "ENGINE_RESTARTED");
  EXPECT_EQ(r->error().message,
            "Модуль обработки был перезапущен. Начните пересчёт заново — подтверждённые сопоставления сохранены.");
  EXPECT_TRUE(capture.contains("1 engine request(s) aborted by restart"));
  EXPECT_FALSE(capture.contains("terminating engine process"));  // it left when its input ended
  deadline = runtime::deadline_after(10s);
  while (!testing::process_gone(gc) && runtime::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(testing::process_gone(gc));

  // The supervisor has ended: the exit sequence returns at once.
  auto t0 = runtime::Clock::now();
  exit_sequence(h.engine());
  // Waiting for the supervisor would cost the stop wait and more.
  EXPECT_LT(runtime::Clock::now() - t0, h.engine().engine_config.stop_wait / 2);
}

TEST(SupervisorTest, ShutdownDuringTheBackOffAnswersAtOnce) {
  auto cfg = testing::fast_engine_config();
  cfg.restart_backoff = {10s, 10s, 10s};
  EngineHarness h("exit 1\n", cfg);
  ASSERT_TRUE(h.wait_state(EngineState::Restarting));
  EXPECT_LT(h.shutdown(), 1s);
}

TEST(SupervisorTest, ShutdownOfAnEngineThatIgnoresTheEndOfInputIsBounded) {
  log::Capture capture;
  EngineHarness h("ready\nignore_eof\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  auto took = h.shutdown();
  const auto& cfg = h.engine().engine_config;
  EXPECT_GE(took, cfg.stop_wait);
  EXPECT_LT(took, cfg.stop_wait + cfg.exit_wait + 500ms);
  EXPECT_TRUE(capture.contains("terminating engine process"));
}

TEST(SupervisorTest, StartFailures) {
  // The engine file replaced by one with these contents and mode; no
  // contents: no file at all.
  struct Case {
    const char* name;
    const char* contents;
    fs::perms mode;
    const char* message;
    std::size_t failed_log;  // "failed to start engine" lines
  } cases[] = {
      {"missing", nullptr, fs::perms::none, "Не удалось запустить модуль обработки. Переустановите программу.", 0},
      {"not_an_executable_format", "\x7f\x02junk", fs::perms(0755),
       "Не удалось запустить модуль обработки. Переустановите программу.", 1},
      {"not_permitted_is_retried", "#!/bin/sh\n", fs::perms(0644),
       "Не удалось запустить модуль обработки. Возможно, его блокирует антивирус. Переустановите программу или "
       "добавьте её в исключения антивируса.",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    EngineHarness h("ready\n", testing::fast_engine_config(), EngineHarness::Deferred{});
    auto engine_file = h.program_dir() / "ledra-engine";
    fs::remove(engine_file);
    if (c.contents) {
      testing::write_file(engine_file, c.contents);
      fs::permissions(engine_file, c.mode);
    }
    h.start();
    ASSERT_TRUE(h.wait_state(EngineState::Failed));
    EXPECT_EQ(read_engine_status(h.engine()).message, c.message);
    std::size_t failed_lines = 0;
    for (const auto& r : capture.records())
      if (r.text.rfind("failed to start engine: ", 0) == 0) ++failed_lines;
    EXPECT_EQ(failed_lines, c.failed_log);
    EXPECT_EQ(h.engine().pid.load(), 0u);
    EXPECT_LT(h.shutdown(), 500ms);  // a failed engine answers the shutdown at once
  }
}

}  // namespace
}  // namespace talmira
