// The engine commands through the dispatcher on the shared state, over the
// real engine bridge and the fake engine; the window's close refusal while
// a real generation runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "harness.h"
#include "runtime/task.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

using nlohmann::json;

// The echoed request line of an engine call's answer (the page's road hands
// the engine's result on as its text).
json echoed_line(const Reply& r) {
  // A reply carries its result as ready JSON text or as a JSON value; the text is taken when
  // present, so either form gives the same object. Its "line" member is itself a string of JSON,
  // hence the second parse. A result without "line" throws and so fails the test.
  json value = r.value_text ? json::parse(*r.value_text) : json(r.value);
  return json::parse(value.at("line").get<std::string>());
}

using namespace std::chrono_literals;

// Members are built in declaration order, so the engine and the app exist before the state that is
// made from them, and they are destroyed in reverse, so the state goes before the engine it points
// to.
struct StateWithEngine {
  // The state gets the engine through a shared_ptr aliased to an empty one: it has no owner count
  // and deletes nothing, as the harness keeps the engine. "ready" is put before the scenario, so a
  // test passes only its own rules.
  explicit StateWithEngine(const std::string& scenario, EngineConfig config = testing::fast_engine_config())
      : engine("ready\n" + scenario, std::move(config)),
        state(testing::make_shell_state(engine.dir() / "state", app, engine.dir() / "Тальмира",
                                        std::shared_ptr<EngineShared>(std::shared_ptr<EngineShared>(), &engine.engine()))) {
    // EXPECT, because gtest's fatal assertions return from their function and can't be used in a
    // constructor.
    EXPECT_TRUE(engine.wait_state(EngineState::Ready));
    std::filesystem::create_directories(engine.dir() / "state");
  }
  testing::EngineHarness engine;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<AppState> state;

  // Runs the command on the caller's thread and returns with its reply; tests that need several
  // calls open at once use invoke() instead.
  Reply run(const std::string& cmd, json payload) { return run_command(cmd, payload, *state); }
};

TEST(EngineCommands, DispatchedOnTheSharedState) {
  StateWithEngine s("");
  Reply status = s.run("engine_status", json::object());
  ASSERT_TRUE(status.ok);
  // The dumped text is compared so that the order of the keys counts too; it isn't alphabetical.
  EXPECT_EQ(status.value.dump(), R"({"state":"ready","engine_version":"fake-1","message":null})");

  // The page's "ai" parameter must not reach the engine: {"ai":1,"n":2} goes in and the echoed
  // line holds {"n":2}.
  Reply call = s.run("engine_call", json{{"method", "session.create"}, {"params", {{"ai", 1}, {"n", 2}}}});
  ASSERT_TRUE(call.ok) << call.value.dump();
  EXPECT_EQ(echoed_line(call)["params"], json({{"n", 2}}));

  // A page may not call this method, though the next test scripts an answer to it for a generation
  // run. The refusal names the method in its details.
  Reply refused = s.run("engine_call", json{{"method", "plan.get"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "METHOD_NOT_ALLOWED");
  EXPECT_EQ(refused.value["details"]["method"], "plan.get");

  Reply sync = s.run("memory_sync", json::object());
  ASSERT_FALSE(sync.ok);
  EXPECT_EQ(sync.value["code"], "AUTH_REQUIRED");

  // Offline at the last report, a run probes the service (from the service
  // lane) and ends with its word.
  s.state->auth.seed_signed_in(true);
  Reply offline = s.run("generate_outputs", json{{"session_id", "s1"}, {"output_dir", "/tmp"}, {"mode", "full"}});
  ASSERT_FALSE(offline.ok);
  EXPECT_EQ(offline.value["code"], "OFFLINE") << offline.value.dump();
  s.state->auth.seed_signed_in(false);
}

TEST(EngineCommands, CloseIsRefusedWhileARealRunIsInProgress) {
  // plan.get hands the run a plan, output.generate then stays open, and test.release lets it
  // finish, so the test decides how long the run lasts.
  StateWithEngine s(
      R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h"}})"
      "\non output.generate hold_signal\non test.release release\n");
  s.state->auth.seed_signed_in(true);
  // Without this the run would end with OFFLINE, as in the test above, and never reach the engine.
  s.state->net.online.store(true);
  const json args = {{"session_id", "s1"}, {"output_dir", (s.engine.dir() / "Тальмира").string()}, {"mode", "full"}};
  testing::JoinedWork work;
  // A failed ASSERT below leaves the test while the run may still be held; shutting the engine
  // down ends its request, so the running task isn't left waiting.
  work.on_leave([&] { s.engine.shutdown(); });
  auto running = work.task<Reply>([&] { return s.run("generate_outputs", args); });
  // The first progress event shows that the run is under way. A close sent earlier could find
  // nothing running and pass.
  ASSERT_TRUE(s.engine.app().wait_for("engine://progress", 1, runtime::deadline_after(std::chrono::seconds(10))));

  platform::WindowEvent close;
  close.label = "main";
  close.kind = platform::WindowEvent::Kind::CloseRequested;
  on_main_window_event(close, window_event_deps(*s.app, s.state.get()));
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(s.app->count("app://close-blocked"), 1u);
  // This runs on the test's own thread, before the release below, so a second run that queued
  // instead of being refused would hang the test.
  Reply second = s.run("generate_outputs", args);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value["message"], "Файлы уже формируются. Дождитесь окончания.");

  // Sent straight over the bridge, since engine_call doesn't let every method through.
  ASSERT_TRUE(sidecar_request(s.engine.engine(), "test.release", json::object()).ok());
  auto done = running.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done.value->ok) << done.value->value.dump();
  auto it = done.value->value.begin();
  EXPECT_EQ(it.key(), "result");
  EXPECT_EQ((++it).key(), "history_entry");
  Reply listed = s.run("history_list", json::object());
  ASSERT_TRUE(listed.value_text);
  // One entry only: the refused second run left nothing in the history.
  EXPECT_EQ(json::parse(*listed.value_text).size(), 1u);

  // A fresh event, because the first one still carries the prevent_close set by its refusal.
  platform::WindowEvent after;
  after.label = "main";
  after.kind = platform::WindowEvent::Kind::CloseRequested;
  on_main_window_event(after, window_event_deps(*s.app, s.state.get()));
  EXPECT_FALSE(after.prevent_close);
  EXPECT_EQ(s.app->count("app://close-blocked"), 1u);
}

// A page command through the dispatcher as the shell hands it over: the
// answer arrives on a one-shot.
runtime::Receiver<Reply> invoke(const std::shared_ptr<AppState>& state, const std::string& cmd, json payload) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  // The callback shares the sender instead of owning it, so the callback itself can be copied.
  auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Invocation inv;
  inv.command = cmd;
  inv.window_label = "main";
  inv.payload = std::move(payload);
  inv.respond = [stx](Reply r) { stx->send(std::move(r)); };
  // True says only that the command was taken; how it ended comes through the receiver.
  EXPECT_TRUE(invoke_handler(inv, [state] { return state; }));
  return std::move(rx);
}

std::size_t pending_requests(EngineShared& engine) {
  return engine.with_pending([](PendingMap& pending) { return pending.size(); });
}

// The condition is tested before the clock, so one that already holds passes even with no time
// given, and one that comes true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, runtime::Duration within) {
  auto deadline = runtime::deadline_after(within);
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The engine may keep any number of requests open and answer them in any
// order: while it holds hundreds, the quick commands answer, the call that
// makes it answer the held ones still starts, and the held calls keep no
// thread each.
TEST(EngineCommands, HeldEngineCallsKeepNoCommandFromStarting) {
  EngineConfig config = testing::fast_engine_config();
  config.request_timeout = 600s;  // the held calls are quiet for as long as the test takes
  StateWithEngine s("on files.remove hold\non session.close release\n", config);
  constexpr int kHeld = 300;
  std::vector<runtime::Receiver<Reply>> held;
  for (int i = 0; i < kHeld; ++i)
    held.push_back(invoke(s.state, "engine_call", {{"method", "files.remove"}, {"params", {{"n", i}}}}));
  // Each call must be pending in the engine before the pool is measured, or the figures would show
  // calls still starting.
  ASSERT_TRUE(wait_until([&] { return pending_requests(s.engine.engine()) == kHeld; }, 60s))
      << pending_requests(s.engine.engine()) << " of " << kHeld << " calls reached the engine";
  const auto stats = runtime::pool_stats();
  std::printf("%d engine calls held: %d pool threads (%d busy), %d commands running, %zu waiting\n", kHeld,
              stats.threads, stats.busy, stats.commands_running, stats.commands_waiting);
  // Held calls take up no command places: the threads stay within the limit and no command queues
  // for one.
  EXPECT_LE(stats.threads, runtime::kMaxCommandTasks);
  EXPECT_EQ(stats.commands_waiting, 0u);

  for (const char* cmd : {"settings_get", "app_info", "engine_status"}) {
    SCOPED_TRACE(cmd);
    auto started = runtime::Clock::now();
    auto got = invoke(s.state, cmd, json::object()).recv_for(30s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started).count();
    std::printf("%s answered in %lld ms while %d engine calls were held\n", cmd, static_cast<long long>(ms), kHeld);
    ASSERT_TRUE(got.ok()) << "no answer while the engine holds " << kHeld << " calls";
    EXPECT_TRUE(got.value->ok) << got.value->value.dump();
  }
  // No value yet from any of them, so the quick answers above did come while the whole lot was
  // held.
  for (auto& h : held) EXPECT_TRUE(h.try_recv().timed_out()) << "a held call answered before its release";

  // The release takes the same road as the held calls. If those used up the places for commands,
  // it would wait for calls that only it can end.
  auto release = invoke(s.state, "engine_call", {{"method", "session.close"}, {"params", json::object()}}).recv_for(30s);
  ASSERT_TRUE(release.ok()) << "the releasing call did not run";
  EXPECT_TRUE(release.value->ok) << release.value->value.dump();
  for (int i = 0; i < kHeld; ++i) {
    auto got = held[i].recv_for(60s);
    ASSERT_TRUE(got.ok()) << "held call " << i << " never answered";
    ASSERT_TRUE(got.value->ok) << got.value->value.dump();
    // Receiver i must get the answer to request i, which shows that answers are matched to their
    // own requests.
    EXPECT_EQ(echoed_line(*got.value)["params"]["n"], i);
  }
  std::printf("after the release: %d pool threads\n", runtime::pool_stats().threads);
}

// The wait that holds no thread still ends each way a request can end.
TEST(EngineCommands, AnEngineCallWithoutAWaitingThreadEndsEveryWay) {
  EngineConfig config = testing::fast_engine_config();
  // Progress renews the time-out: 8 steps of 150 ms last 1200 ms, three times the limit, yet each
  // gap is under 400 ms, so memory.stats succeeds.
  config.request_timeout = 400ms;
  StateWithEngine s(
      "on files.remove silent\n"
      "on memory.stats progress 8 150\n"  // longer than the time-out, never quiet for as long
      "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"BAD\",\"message\":\"m\"}}\n"
      "on session.close crash 3\n",
      config);
  struct Case {
    const char* method;
    bool ok;
    const char* code;
  };
  // The case that crashes the engine comes last.
  const Case cases[] = {
      {"memory.stats", true, ""},
      {"session.create", false, "BAD"},
      {"files.remove", false, "ENGINE_TIMEOUT"},
      {"session.close", false, "ENGINE_RESTARTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case starts from a ready engine, so that its outcome comes from its own rule and not
    // from what the case before did.
    ASSERT_TRUE(s.engine.wait_state(EngineState::Ready));
    auto got = invoke(s.state, "engine_call", {{"method", c.method}, {"params", json::object()}}).recv_for(30s);
    ASSERT_TRUE(got.ok()) << "no answer";
    EXPECT_EQ(got.value->ok, c.ok) << got.value->value.dump();
    if (!c.ok) {
      // The engine's own refusal, the time-out and the restart share one kind; only the code tells
      // them apart, and the engine's code "BAD" is passed on as it came.
      EXPECT_EQ(got.value->value["kind"], "engine") << got.value->value.dump();
      EXPECT_EQ(got.value->value["code"], c.code) << got.value->value.dump();
    }
  }
}

}  // namespace
}  // namespace talmira
