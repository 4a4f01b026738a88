#include "app/dispatch.h"

#include <gtest/gtest.h>

#include "core/app_context.h"
#include "app/lib.h"
#include "runtime/oneshot.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;

std::shared_ptr<AppState> make_state(const testing::TempDir& tmp) {
  return testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
}

// Dispatches through invoke_handler and waits for the one answer.
struct Dispatched {
  bool handled = false;
  std::optional<Reply> reply;
  int answers = 0;
};

Dispatched dispatch(const std::string& cmd, json payload, std::shared_ptr<AppState> state) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto shared_tx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  auto count = std::make_shared<std::atomic<int>>(0);
  Invocation inv;
  inv.command = cmd;
  inv.payload = std::move(payload);
  inv.window_label = "main";
  inv.respond = [shared_tx, count](Reply r) {
    ++*count;
    shared_tx->send(std::move(r));
  };
  Dispatched d;
  d.handled = invoke_handler(inv, [state] { return state; });
  if (!d.handled) {
    shared_tx.reset();
    inv.respond = nullptr;  // given back unanswered
  } else {
    shared_tx.reset();
  }
  auto got = rx.recv_for(std::chrono::seconds(10));
  if (got.ok()) d.reply = std::move(got.value);
  d.answers = count->load();
  return d;
}

TEST(Dispatch, ServesExactlyTheTwentyFourCommands) {
  EXPECT_EQ(program_commands().size(), 24u);
  for (const std::string& name : program_commands()) EXPECT_TRUE(is_dispatched_command(name)) << name;
  for (const char* name : {"history_append", "Settings_get", "settings_get ", " settings_get", "settings_ge",
                           "settings_gets", "plugin:event|listen", "plugin:event|emit", ""})
    EXPECT_FALSE(is_dispatched_command(name)) << '"' << name << '"';
}

TEST(Dispatch, UnknownNameIsGivenBackUnanswered) {
  testing::TempDir tmp;
  auto d = dispatch("history_append", json::object(), make_state(tmp));
  EXPECT_FALSE(d.handled);
  EXPECT_FALSE(d.reply.has_value());
  EXPECT_EQ(d.answers, 0);
}

TEST(Dispatch, KnownCommandAnswersOnceWithAnErrorRecord) {
  testing::TempDir tmp;
  auto d = dispatch("pick_files", json{{"role", "Prices"}}, make_state(tmp));
  ASSERT_TRUE(d.handled);
  ASSERT_TRUE(d.reply.has_value());
  EXPECT_EQ(d.answers, 1);
  EXPECT_FALSE(d.reply->ok);
  ASSERT_TRUE(d.reply->value.is_object());
  EXPECT_EQ(d.reply->value["kind"], "validation");
  EXPECT_EQ(d.reply->value["code"], "INVALID_INPUT");
  EXPECT_TRUE(d.reply->value["message"].is_string());
}

TEST(Dispatch, AuthStatusAnswersTheSnapshot) {
  // Signed out, the refresh asks nothing of the service and the answer is
  // the snapshot in its field order.
  testing::TempDir tmp;
  auto d = dispatch("auth_status", json{{"refresh", true}}, make_state(tmp));
  ASSERT_TRUE(d.handled);
  ASSERT_TRUE(d.reply.has_value());
  EXPECT_EQ(d.answers, 1);
  EXPECT_TRUE(d.reply->ok);
  EXPECT_EQ(d.reply->value.dump(), R"({"logged_in":false,"user":null,"organization":null,"from_cache":false})");
}

TEST(Dispatch, MissingStateIsTheShellsText) {
  auto d = dispatch("app_info", json::object(), nullptr);
  ASSERT_TRUE(d.reply.has_value());
  EXPECT_FALSE(d.reply->ok);
  EXPECT_EQ(d.reply->value, json(state_missing_text("app_info")));
}

struct ArgCase {
  const char* cmd;
  const char* payload;
  const char* refused_mentions;  // nullptr: reaches the body (a result or an error record)
};

TEST(Dispatch, ArgumentsAreReadBeforeTheBody) {
  const ArgCase cases[] = {
      {"settings_set", "{}", "`settings`"},
      {"settings_set", R"({"settings": 5})", "struct Settings"},
      {"settings_set", R"({"settings": {"threshold_pct": "5"}})", "`settings`"},
      {"settings_set", R"({"settings": {"threshold_pct": 5}})", nullptr},
      {"pick_folder", R"({"default_path": null})", nullptr},
      {"pick_folder", "{}", nullptr},
      {"pick_folder", R"({"default_path": 3})", "`default_path`"},
      {"pick_files", "{}", "`role`"},
      {"pick_files", R"({"role": null})", "`role`"},
      {"pick_files", R"({"role": ["prices"]})", "`role`"},
      {"open_path", R"({"path": "/x", "extra": true})", nullptr},
      {"auth_status", "{}", nullptr},
      {"auth_status", R"({"refresh": null})", nullptr},
      {"auth_status", R"({"refresh": "yes"})", "`refresh`"},
      {"auth_register", R"({"email": "a", "password": "b", "organization_name": "c"})", nullptr},
      {"auth_register", R"({"email": "a", "password": "b"})", "`organization_name`"},
      {"auth_login", R"({"email": "a"})", "`password`"},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "query": {"a": "1"}})", nullptr},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "query": {"a": 1}})", "`query`"},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "idempotency_key": 7})", "`idempotency_key`"},
      // Read in the order of the declaration: method, path, query, body, idempotency_key.
      {"api_request", R"({"method": "GET", "path": "/v1/me", "idempotency_key": 7, "query": 5})", "`query`"},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "body": [1, 2]})", nullptr},
      {"engine_call", R"({"method": "files.inspect", "params": {"x": 1}, "request_id": null})", nullptr},
      {"engine_call", R"({"params": {}})", "`method`"},
      {"feedback_submit", R"({"payload": "text"})", "struct FeedbackPayload"},
      {"generate_outputs", R"({"session_id": "s", "output_dir": "/o"})", "`mode`"},
      {"speech_transcribe", R"({"audio_base64": false})", "`audio_base64`"},
  };
  testing::TempDir tmp;
  auto state = make_state(tmp);
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload);
    Reply r = run_command(c.cmd, json::parse(c.payload), *state);
    if (c.refused_mentions) {
      EXPECT_FALSE(r.ok);
      ASSERT_TRUE(r.value.is_string());
      std::string text = r.value.get<std::string>();
      EXPECT_NE(text.find(c.cmd), std::string::npos) << text;
      EXPECT_NE(text.find(c.refused_mentions), std::string::npos) << text;
    } else {
      EXPECT_FALSE(r.value.is_string()) << r.value.dump();
    }
  }
}

TEST(Dispatch, SettingsRefusedByTheArgumentReaderLeaveTheFileAlone) {
  testing::TempDir tmp;
  auto state = make_state(tmp);
  Reply r = run_command("settings_set", json::object(), *state);
  EXPECT_TRUE(r.value.is_string());
  EXPECT_FALSE(std::filesystem::exists(tmp / "data" / "settings.json"));
  // A served command answers its record in field order.
  Reply got = run_command("settings_get", json::object(), *state);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value.dump(), R"({"threshold_pct":5.0,"output_dir":null,"use_ai":true,"skip_auth":false})");
}

TEST(Dispatch, CommandsRunConcurrently) {
  // Each call runs as its own task: many outstanding at once all answer.
  testing::TempDir tmp;
  auto state = make_state(tmp);
  std::vector<runtime::Receiver<Reply>> rxs;
  for (int i = 0; i < 32; ++i) {
    auto [tx, rx] = runtime::oneshot<Reply>();
    auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
    Invocation inv;
    inv.command = "net_check";
    inv.respond = [stx](Reply r) { stx->send(std::move(r)); };
    ASSERT_TRUE(invoke_handler(inv, [state] { return state; }));
    rxs.push_back(std::move(rx));
  }
  for (auto& rx : rxs) EXPECT_TRUE(rx.recv_for(std::chrono::seconds(10)).ok());
}

}  // namespace
}  // namespace talmira
