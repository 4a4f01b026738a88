// The engine commands through the dispatcher on the shared state, over the
// real engine bridge and the fake engine; the window's close refusal while
// a real generation runs.
#include <gtest/gtest.h>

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

struct StateWithEngine {
  explicit StateWithEngine(const std::string& scenario)
      : engine("ready\n" + scenario),
        state(testing::make_shell_state(engine.dir() / "state", app, engine.dir() / "Тальмира",
                                        std::shared_ptr<EngineShared>(std::shared_ptr<EngineShared>(), &engine.engine()))) {
    EXPECT_TRUE(engine.wait_state(EngineState::Ready));
    std::filesystem::create_directories(engine.dir() / "state");
  }
  testing::EngineHarness engine;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<AppState> state;

  Reply run(const std::string& cmd, json payload) { return run_command(cmd, payload, *state); }
};

TEST(EngineCommands, DispatchedOnTheSharedState) {
  StateWithEngine s("");
  Reply status = s.run("engine_status", json::object());
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value.dump(), R"({"state":"ready","engine_version":"fake-1","message":null})");

  Reply call = s.run("engine_call", json{{"method", "session.create"}, {"params", {{"ai", 1}, {"n", 2}}}});
  ASSERT_TRUE(call.ok) << call.value.dump();
  EXPECT_EQ(json::parse(call.value["line"].get<std::string>())["params"], json({{"n", 2}}));

  Reply refused = s.run("engine_call", json{{"method", "plan.get"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "METHOD_NOT_ALLOWED");
  EXPECT_EQ(refused.value["details"]["method"], "plan.get");

  Reply sync = s.run("memory_sync", json::object());
  ASSERT_FALSE(sync.ok);
  EXPECT_EQ(sync.value["code"], "AUTH_REQUIRED");
}

TEST(EngineCommands, CloseIsRefusedWhileARealRunIsInProgress) {
  StateWithEngine s(
      R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h"}})"
      "\non output.generate hold_signal\non test.release release\n");
  s.state->auth.logged_in.store(true);
  s.state->net.online.store(true);
  const json args = {{"session_id", "s1"}, {"output_dir", (s.engine.dir() / "Тальмира").string()}, {"mode", "full"}};
  testing::JoinedWork work;
  work.on_leave([&] { s.engine.shutdown(); });
  auto running = work.task<Reply>([&] { return s.run("generate_outputs", args); });
  ASSERT_TRUE(s.engine.app().wait_for("engine://progress", 1, runtime::deadline_after(std::chrono::seconds(10))));

  platform::WindowEvent close;
  close.label = "main";
  close.kind = platform::WindowEvent::Kind::CloseRequested;
  on_main_window_event(close, window_event_deps(*s.app, s.state.get()));
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(s.app->count("app://close-blocked"), 1u);
  Reply second = s.run("generate_outputs", args);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value["message"], "Файлы уже формируются. Дождитесь окончания.");

  ASSERT_TRUE(sidecar_request(s.engine.engine(), "test.release", json::object()).ok());
  auto done = running.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done.value->ok) << done.value->value.dump();
  auto it = done.value->value.begin();
  EXPECT_EQ(it.key(), "result");
  EXPECT_EQ((++it).key(), "history_entry");
  EXPECT_EQ(s.run("history_list", json::object()).value.size(), 1u);

  platform::WindowEvent after;
  after.label = "main";
  after.kind = platform::WindowEvent::Kind::CloseRequested;
  on_main_window_event(after, window_event_deps(*s.app, s.state.get()));
  EXPECT_FALSE(after.prevent_close);
  EXPECT_EQ(s.app->count("app://close-blocked"), 1u);
}

}  // namespace
}  // namespace talmira
