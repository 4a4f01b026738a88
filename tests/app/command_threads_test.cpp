// Running short of threads: a command for which no thread can be started
// answers an error record and the program goes on; commands that wait do
// not take a thread each without limit, and work they hand on still runs
// while they wait; a dialog whose answer finds no thread answers the same
// error; start-up without a thread for the engine's supervisor goes on with
// the engine reported as failed.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "engine/sidecar.h"
#include "support/fake_credential_store.h"
#include "support/no_threads.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  runtime::Receiver<Reply> rx;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
};

Answer invoke(const std::string& cmd, std::shared_ptr<AppState> state, json payload = json::object()) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Answer a{std::move(rx)};
  Invocation inv;
  inv.command = cmd;
  inv.window_label = "main";
  inv.payload = std::move(payload);
  inv.respond = [stx, count = a.count](Reply r) {
    ++*count;
    stx->send(std::move(r));
  };
  EXPECT_TRUE(invoke_handler(inv, [state] { return state; }));
  return a;
}

bool wait_until(const std::function<bool()>& done, runtime::Duration within = 20s) {
  auto deadline = runtime::deadline_after(within);
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(CommandThreads, ACommandWithoutAThreadAnswersAnErrorAndTheProgramGoesOn) {
  // First in this process: the pool has no idle thread, so the command needs
  // a new one.
  ASSERT_EQ(runtime::pool_stats().threads, 0);
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");

  std::optional<Answer> refused;
  bool filtered = false;
  std::thread starved([&] {
    filtered = testing::forbid_new_threads_here();
    if (filtered) refused = invoke("settings_get", state);
  });
  starved.join();
  ASSERT_TRUE(filtered) << "seccomp: " << std::strerror(errno);
  ASSERT_TRUE(refused);
  auto got = refused->rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value->ok);
  const auto& err = got.value->value;
  ASSERT_TRUE(err.is_object()) << err.dump();
  EXPECT_EQ(err["kind"], "internal");
  EXPECT_EQ(err["code"], "INTERNAL");
  EXPECT_EQ(err["message"], command_not_started().message);
  EXPECT_EQ(refused->count->load(), 1);

  // Threads can be had again: the same command is served.
  auto again = invoke("settings_get", state);
  auto served = again.rx.recv_for(10s);
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(served.value->ok) << served.value->value.dump();
}

TEST(CommandThreads, WaitingCommandsShareABoundedNumberOfThreadsAndAllAnswer) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
  // Every memory_sync waits for this permit.
  std::optional<runtime::Permit> held = state->jobs.memory_sync_lock.acquire();

  constexpr int kCalls = 300;
  std::vector<Answer> answers;
  for (int i = 0; i < kCalls; ++i) answers.push_back(invoke("memory_sync", state));
  ASSERT_TRUE(wait_until([&] { return state->jobs.memory_sync_lock.waiting_for_test() >= std::size_t{runtime::kMaxCommandTasks}; }));
  std::this_thread::sleep_for(50ms);  // room for more to start, were they allowed to
  auto stats = runtime::pool_stats();
  EXPECT_LE(stats.threads, runtime::kMaxCommandTasks + 8) << "threads for " << kCalls << " waiting commands";
  EXPECT_EQ(stats.commands_running, runtime::kMaxCommandTasks);
  EXPECT_EQ(stats.commands_waiting, std::size_t{kCalls - runtime::kMaxCommandTasks});

  // Commands that wait for nothing do not wait behind them.
  for (const char* quick : {"settings_get", "history_list", "engine_status"}) {
    SCOPED_TRACE(quick);
    auto got = invoke(quick, state).rx.recv_for(10s);
    ASSERT_TRUE(got.ok()) << "waits behind the synchronisations";
    EXPECT_TRUE(got.value->ok) << got.value->value.dump();
  }

  // Work a waiting task hands on is not queued behind the commands.
  auto inner = runtime::spawn_with_result<int>([] { return 7; });
  auto inner_got = inner.recv_for(10s);
  ASSERT_TRUE(inner_got.ok());
  EXPECT_EQ(*inner_got.value, 7);

  // Once the permit goes, every command runs in turn and answers once.
  held.reset();
  for (auto& a : answers) {
    auto got = a.rx.recv_for(60s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value->ok);  // not signed in
    EXPECT_EQ(got.value->value["code"], "AUTH_REQUIRED") << got.value->value.dump();
  }
  for (auto& a : answers) EXPECT_EQ(a.count->load(), 1);
  EXPECT_TRUE(wait_until([] { return runtime::pool_stats().commands_running == 0; }));
}

// A dialog facility whose answers the test gives.
struct HeldDialogs final : platform::DialogFacility {
  std::mutex mu;
  std::vector<runtime::Sender<platform::DialogAnswer>> shown;
  runtime::Receiver<platform::DialogAnswer> show(platform::DialogRequest) override {
    auto [tx, rx] = runtime::oneshot<platform::DialogAnswer>();
    std::lock_guard lock(mu);
    shown.push_back(std::move(tx));
    return std::move(rx);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return shown.size();
  }
  runtime::Sender<platform::DialogAnswer> take() {
    std::lock_guard lock(mu);
    auto tx = std::move(shown.back());
    shown.clear();
    return tx;
  }
};

void expect_not_started(const json& err) {
  ASSERT_TRUE(err.is_object()) << err.dump();
  EXPECT_EQ(err["kind"], "internal");
  EXPECT_EQ(err["code"], "INTERNAL");
  EXPECT_EQ(err["message"], command_not_started().message);
}

TEST(CommandThreads, ADialogWhoseAnswerFindsNoThreadAnswersTheError) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
  auto dialogs = std::make_shared<HeldDialogs>();
  state->dialogs = dialogs;
  const std::string file = (tmp / "Цены.xlsx").string();
  testing::write_file(file, "x");
  const std::string folder = tmp.path().string();

  struct Case {
    const char* command;
    json payload;
    std::string chosen;
    PathKind kind;
  };
  const Case cases[] = {
      {"pick_files", {{"role", "prices"}}, file, PathKind::Input},
      {"pick_folder", json::object(), folder, PathKind::OutputFolder},
      {"pick_save_path", {{"default_name", "Цены"}}, file, PathKind::SaveCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = invoke(c.command, state, c.payload);
    // The dialog is up and the command's task has ended (its thread is
    // idle again): the answer needs a thread of its own.
    ASSERT_TRUE(wait_until([&] { return dialogs->count() == 1 && runtime::pool_stats().busy == 0; }));
    auto tx = dialogs->take();
    {
      testing::PoolThreadsHeld held;
      ASSERT_TRUE(held.held());
      ASSERT_TRUE(testing::run_without_new_threads([&] { tx.send({platform::DialogEntry{c.chosen}}); }));
    }
    auto got = answer.rx.recv_for(10s);
    ASSERT_TRUE(got.ok()) << "the command ended without an answer";
    EXPECT_FALSE(got.value->ok);
    expect_not_started(got.value->value);
    EXPECT_EQ(answer.count->load(), 1);
    EXPECT_FALSE(is_path_allowed(state->grants, c.kind, c.chosen));
  }

  // Without a dialog facility the cancel is answered on a thread of its own
  // as well.
  {
    state->dialogs = nullptr;
    std::optional<Result<nlohmann::ordered_json>> got;
    int replies = 0;
    ASSERT_TRUE(wait_until([] { return runtime::pool_stats().busy == 0; }));
    testing::PoolThreadsHeld held;
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(testing::run_without_new_threads([&] {
      commands::pick_folder_then(state->dialog_context(), std::nullopt, [&](Result<nlohmann::ordered_json> r) {
        ++replies;
        got = std::move(r);
      });
    }));
    ASSERT_TRUE(got) << "no reply";
    ASSERT_FALSE(got->ok());
    expect_not_started(got->error().serialize());
    EXPECT_EQ(replies, 1);
    state->dialogs = dialogs;
  }

  // Threads can be had again: the dialog's choice is answered.
  auto again = invoke("pick_folder", state);
  ASSERT_TRUE(wait_until([&] { return dialogs->count() == 1; }));
  dialogs->take().send({platform::DialogEntry{folder}});
  auto served = again.rx.recv_for(10s);
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served.value->ok) << served.value->value.dump();
  EXPECT_EQ(served.value->value, folder);
}

TEST(CommandThreads, StartUpWithoutAThreadForTheEngineGoesOnWithTheEngineFailed) {
  testing::TempDir tmp;
  auto app = std::make_shared<testing::RecordingApp>();
  StateRegistry registry;
  SetupInputs in;
  in.data_dir = tmp / "data";
  in.backend_address = "https://127.0.0.1:9";
  in.default_output_dir = tmp / "out";
  in.windows_version = "Linux";
  in.credential_store = std::make_shared<testing::FakeCredentialStore>();
  // Waits long enough to tell apart from no wait at all.
  in.engine_config.stop_wait = 30s;
  in.engine_config.exit_wait = 30s;

  std::optional<Result<void, std::string>> setup;
  std::string thrown;
  ASSERT_TRUE(testing::run_without_new_threads([&] {
    try {
      setup = setup_app(build_context(AssetTable{nullptr, 0, nullptr, 0, nullptr, 0}), app, registry, in);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  }));
  ASSERT_EQ(thrown, "");
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->ok()) << setup->error();
  auto state = registry.get();
  ASSERT_TRUE(state);

  const EngineStatus failed{EngineState::Failed, std::nullopt, std::string(kMsgEngineNoResources)};
  EXPECT_EQ(read_engine_status(*state->engine), failed);
  auto events = app->events_named("engine://status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::parse(write_engine_status(failed)));

  // The page hears it, and an engine request gets the same word at once.
  auto status = invoke("engine_status", state);
  auto status_got = status.rx.recv_for(10s);
  ASSERT_TRUE(status_got.ok());
  ASSERT_TRUE(status_got.value->ok);
  EXPECT_EQ(status_got.value->value["state"], "failed");
  auto call = invoke("engine_call", state, {{"method", "session.create"}, {"params", json::object()}});
  auto call_got = call.rx.recv_for(10s);
  ASSERT_TRUE(call_got.ok());
  ASSERT_FALSE(call_got.value->ok);
  EXPECT_EQ(call_got.value->value["kind"], "engine");
  EXPECT_EQ(call_got.value->value["code"], "ENGINE_UNAVAILABLE");
  EXPECT_EQ(call_got.value->value["message"], kMsgEngineNoResources);

  // Exit does not wait for a supervisor that never ran.
  auto started = runtime::Clock::now();
  on_exit(registry);
  EXPECT_LT(runtime::Clock::now() - started, in.engine_config.stop_wait);
}

}  // namespace
}  // namespace talmira
