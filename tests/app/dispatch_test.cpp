/*
 * Checks the path from a command name and a JSON payload to one Reply, and the rules on the way.
 * Some tests hand an Invocation to invoke_handler, which runs the command as a task and answers
 * through the respond callback into a oneshot channel; others call run_command and get the Reply
 * back directly. State is built over a temporary directory, so files and settings start out empty.
 * Two kinds of refusal are kept apart throughout: a plain string comes from the shell or its
 * argument reader, an object from the command's body.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/app_context.h"
#include "app/lib.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;

// Data and output both lie inside the test's own directory, which lets a test look for
// data/settings.json afterwards.
std::shared_ptr<AppState> make_state(const testing::TempDir& tmp) {
  return testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
}

// Dispatches through invoke_handler and waits for the one answer.
struct Dispatched {
  // False means invoke_handler did not know the name; reply then stays empty.
  bool handled = false;
  std::optional<Reply> reply;
  // Times respond had run by the end of the wait, so a double answer shows as 2.
  int answers = 0;
};

// Builds an Invocation whose respond feeds a oneshot channel, then blocks for up to 10 seconds. A
// null state is passed on as it is, which the missing-state test relies on.
Dispatched dispatch(const std::string& cmd, json payload, std::shared_ptr<AppState> state) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  // Held by shared_ptr so that the respond lambda can be copied while its copies share the one
  // sender.
  auto shared_tx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  auto count = std::make_shared<std::atomic<int>>(0);
  Invocation inv;
  inv.command = cmd;
  inv.payload = std::move(payload);
  inv.window_label = "main";
  // The count goes up before the send: once the receiver has the reply, the count already includes
  // it. The other way round, the load below could still read 0.
  inv.respond = [shared_tx, count](Reply r) {
    ++*count;
    shared_tx->send(std::move(r));
  };
  Dispatched d;
  d.handled = invoke_handler(inv, [state] { return state; });
  if (!d.handled) {
    // Both references held here must go, this one and the one inside inv.respond, or the wait
    // below would sit out its 10 seconds with nobody left to answer.
    shared_tx.reset();
    inv.respond = nullptr;  // given back unanswered
  } else {
    // Only the local reference is dropped; the one captured by respond has to live until the
    // command's task has answered.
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
  // The match is on the whole name, case included: a stray space, one letter too few or one too
  // many all miss.
  for (const char* name : {"history_append", "Settings_get", "settings_get ", " settings_get", "settings_ge",
                           "settings_gets", "plugin:event|listen", "plugin:event|emit", ""})
    EXPECT_FALSE(is_dispatched_command(name)) << '"' << name << '"';
}

// The page's command client (ui/src/bridge) names only commands of the
// table, each granted to the window; of the table it leaves out only
// open_external, which no operation of the client's calls.
TEST(Dispatch, ThePageClientsCommandsAreTheTables) {
  std::ifstream in(PAGE_CLIENT_PATH);
  ASSERT_TRUE(in) << PAGE_CLIENT_PATH;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> called;
  // Group 1 is the quoted name, and \s* also spans a line break after the parenthesis. A name
  // passed in a variable or in single quotes is not seen. The raw string needs its own delimiter
  // because the pattern itself contains a parenthesis followed by a quote.
  const std::regex call(R"re(callCommand\(\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
    called.insert((*it)[1].str());
  // An empty set would let the loop over the called names pass without checking one.
  ASSERT_FALSE(called.empty());
  // Only the grants of the context are used here, so it is built with no page files.
  const AssetTable no_assets{nullptr, 0, nullptr, 0, nullptr, 0};
  const AppContext ctx = build_context(no_assets);
  std::set<std::string> table;
  for (const std::string& name : program_commands()) table.insert(name);
  for (const std::string& name : called) {
    EXPECT_TRUE(table.count(name)) << name;
    EXPECT_TRUE(is_dispatched_command(name)) << name;
    EXPECT_TRUE(command_admitted(ctx.grants, name, "main", true)) << name;
  }
  std::set<std::string> left;
  for (const std::string& name : table)
    if (!called.count(name)) left.insert(name);
  // Equality holds in both directions: it fails when the client stops calling a table command and
  // also when it starts calling open_external.
  EXPECT_EQ(left, std::set<std::string>({"open_external"}));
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
  // "Prices" is a string, so the argument reader lets it through; the capital letter makes the
  // body refuse it, hence an object with kind and code instead of a text.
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
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(d.reply->value.dump(), R"({"logged_in":false,"user":null,"organization":null,"from_cache":false})");
}

// The getter yields a null state, yet the caller still gets an answer: a failed reply whose text
// is made from the command's name.
TEST(Dispatch, MissingStateIsTheShellsText) {
  auto d = dispatch("app_info", json::object(), nullptr);
  ASSERT_TRUE(d.reply.has_value());
  EXPECT_FALSE(d.reply->ok);
  EXPECT_EQ(d.reply->value, json(state_missing_text("app_info")));
}

// One row of an argument table. payload is JSON text parsed per row, and refused_mentions is a
// substring the refusal must contain, usually the argument's name in backquotes.
struct ArgCase {
  const char* cmd;
  const char* payload;
  const char* refused_mentions;  // nullptr: reaches the body (a result or an error record)
};

// Tells the two outcomes apart by the reply's type: a string means the reader refused, anything
// else means the body ran.
TEST(Dispatch, ArgumentsAreReadBeforeTheBody) {
  // A required argument refuses null as well as absence (role), while an optional one takes both
  // (refresh). Unknown keys are ignored, as with "extra". A value of the wrong overall shape is
  // named by its type, so settings 5 gives "struct Settings", but a bad field inside it gives
  // `settings`.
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
      // Read in the order of the declaration: method, path, body, idempotency_key, query.
      {"api_request", R"({"method": "GET", "path": "/v1/me", "idempotency_key": 7, "query": 5})", "`idempotency_key`"},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "query": 5, "idempotency_key": 7})", "`idempotency_key`"},
      {"api_request", R"({"method": "GET", "path": 3, "idempotency_key": 7})", "`path`"},
      {"api_request", R"({"method": "GET", "path": "/v1/me", "body": [1, 2]})", nullptr},
      {"engine_call", R"({"method": "files.inspect", "params": {"x": 1}, "request_id": null})", nullptr},
      {"engine_call", R"({"params": {}})", "`method`"},
      {"engine_call", R"({"method": "files.inspect", "params": null})", nullptr},
      {"feedback_submit", R"({"payload": "text"})", "struct FeedbackPayload"},
      {"feedback_submit", "{}", "`payload`"},
      {"generate_outputs", R"({"session_id": "s", "output_dir": "/o"})", "`mode`"},
      {"speech_transcribe", R"({"audio_base64": false})", "`audio_base64`"},
      {"speech_transcribe", "{}", "`audio_base64`"},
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
      // ok is left unchecked, since the body may succeed or fail on these inputs and either proves
      // that the arguments were read.
      EXPECT_FALSE(r.value.is_string()) << r.value.dump();
    }
  }
}

TEST(Dispatch, DialogCommandsAnswerTheirArgumentErrors) {
  // Through the dispatcher, as the window calls them: the shell's argument
  // error is the one answer, before any dialog is shown.
  const ArgCase cases[] = {
      {"pick_files", "{}", "`role`"},
      {"pick_files", R"({"role": 5})", "`role`"},
      {"pick_folder", R"({"default_path": 3})", "`default_path`"},
      {"pick_save_path", "{}", "`default_name`"},
      {"pick_save_path", R"({"default_name": ["a"]})", "`default_name`"},
  };
  testing::TempDir tmp;
  auto state = make_state(tmp);
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload);
    auto d = dispatch(c.cmd, json::parse(c.payload), state);
    ASSERT_TRUE(d.handled);
    ASSERT_TRUE(d.reply.has_value());
    EXPECT_EQ(d.answers, 1);
    EXPECT_FALSE(d.reply->ok);
    ASSERT_TRUE(d.reply->value.is_string()) << d.reply->value.dump();
    std::string text = d.reply->value.get<std::string>();
    EXPECT_NE(text.find(c.cmd), std::string::npos) << text;
    // Rows in this table must have a non-null refused_mentions, because it goes straight into
    // find.
    EXPECT_NE(text.find(c.refused_mentions), std::string::npos) << text;
  }
}

TEST(Dispatch, SettingsRefusedByTheArgumentReaderLeaveTheFileAlone) {
  testing::TempDir tmp;
  auto state = make_state(tmp);
  Reply r = run_command("settings_set", json::object(), *state);
  EXPECT_TRUE(r.value.is_string());
  // The directory is new, so a missing file proves that the refused call wrote nothing; the
  // defaults read below follow from that.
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
  // Receivers are collected first and waited on after the loop; waiting inside it would run the
  // calls one at a time.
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

TEST(Dispatch, AWaitingDialogHoldsNoWorkerThread) {
  // The dialog's answer comes when the test gives it; meanwhile the command
  // holds no pool thread and other commands answer.
  struct HeldDialogs final : platform::DialogFacility {
    std::mutex mu;
    std::condition_variable cv;
    // Sender of the dialog now open, guarded by mu. Resetting it unanswered closes the channel,
    // which the command sees as a lost answer.
    std::optional<runtime::Sender<platform::DialogAnswer>> pending;
    // Returns at once with the receiver and leaves the sender in pending for the test. The
    // explicit move is needed because rx is a structured binding, which a return statement does
    // not move by itself.
    runtime::Receiver<platform::DialogAnswer> show(platform::DialogRequest) override {
      auto [tx, rx] = runtime::oneshot<platform::DialogAnswer>();
      std::lock_guard lock(mu);
      pending.emplace(std::move(tx));
      cv.notify_all();
      return std::move(rx);
    }
  };
  testing::TempDir tmp;
  auto state = make_state(tmp);
  auto dialogs = std::make_shared<HeldDialogs>();
  state->dialogs = dialogs;
  std::filesystem::path chosen = tmp / "Цены.xlsx";
  testing::write_file(chosen, "123");

  auto deadline = runtime::deadline_after(std::chrono::seconds(10));
  // Polls every 2 ms until at most `busy` pool threads are at work, and gives up at the shared
  // deadline, which it captures by reference.
  auto idle_pool = [&](int busy) {
    while (runtime::pool_stats().busy > busy) {
      if (runtime::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  // Start from an idle pool, so that a busy thread seen later can only belong to the command under
  // test.
  ASSERT_TRUE(idle_pool(0));

  auto [tx, rx] = runtime::oneshot<Reply>();
  auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Invocation inv;
  inv.command = "pick_files";
  inv.payload = json{{"role", "prices"}};
  inv.respond = [stx](Reply r) { stx->send(std::move(r)); };
  ASSERT_TRUE(invoke_handler(inv, [state] { return state; }));
  {
    std::unique_lock lock(dialogs->mu);
    // The predicate covers a dialog shown before this wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(dialogs->cv.wait_until(lock, deadline, [&] { return dialogs->pending.has_value(); }));
  }
  // Polled, as the worker may still be on its way back to the pool just after show has returned.
  EXPECT_TRUE(idle_pool(0)) << "busy pool threads: " << runtime::pool_stats().busy;
  EXPECT_TRUE(rx.try_recv().timed_out());  // not answered yet

  auto other = dispatch("settings_get", json::object(), state);
  ASSERT_TRUE(other.reply && other.reply->ok);

  {
    std::lock_guard lock(dialogs->mu);
    // Sending does not empty pending, so the used sender stays there until it is reset further
    // down.
    dialogs->pending->send(platform::DialogAnswer{platform::DialogEntry{chosen.string()}});
  }
  auto got = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok) << got.value->value.dump();
  EXPECT_EQ(got.value->value.dump(),
            nlohmann::ordered_json::array({{{"path", chosen.string()}, {"name", "Цены.xlsx"}, {"size", 3}}}).dump());
  // Picking the file is also what grants it as an input path.
  EXPECT_TRUE(is_path_allowed(state->grants, PathKind::Input, chosen.string()));

  // A lost answer (the dialog went away unanswered) is a cancel.
  deadline = runtime::deadline_after(std::chrono::seconds(10));
  Invocation lost;
  auto [ltx, lrx] = runtime::oneshot<Reply>();
  auto sltx = std::make_shared<runtime::Sender<Reply>>(std::move(ltx));
  lost.command = "pick_folder";
  lost.respond = [sltx](Reply r) { sltx->send(std::move(r)); };
  {
    std::lock_guard lock(dialogs->mu);
    // Without this, the used sender of the first dialog would satisfy the next wait before the new
    // dialog is shown.
    dialogs->pending.reset();
  }
  ASSERT_TRUE(invoke_handler(lost, [state] { return state; }));
  {
    std::unique_lock lock(dialogs->mu);
    ASSERT_TRUE(dialogs->cv.wait_until(lock, deadline, [&] { return dialogs->pending.has_value(); }));
    dialogs->pending.reset();
  }
  auto none = lrx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value->ok);
  // A cancel is a successful reply holding null, not an error.
  EXPECT_TRUE(none.value->value.is_null());
}

}  // namespace
}  // namespace talmira
