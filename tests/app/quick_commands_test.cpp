// The commands that answer from memory answer at once whatever else waits:
// hundreds of requests hanging on a service that never answers, the AI
// engine calls of a lane's worth waiting for a token renewal, a lane's
// worth of reads of a history that takes seconds to parse. Each case
// prints the pool's threads while the others wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <set>
#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/run_history.h"
#include "harness.h"
#include "runtime/task.h"
#include "service/auth.h"
#include "support/fake_credential_store.h"
#include "support/foreign_lock.h"
#include "support/joined_work.h"
#include "support/process_memory.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/temp_dir.h"
#include "fixtures/test_service.h"

namespace talmira {
namespace {

using nlohmann::json;

// The echoed request line of an engine call's answer (the page's road hands
// the engine's result on as its text).
json echoed_line(const Reply& r) {
  json value = r.value_text ? json::parse(*r.value_text) : json(r.value);
  return json::parse(value.at("line").get<std::string>());
}

using namespace std::chrono_literals;

runtime::Receiver<Reply> invoke(const std::shared_ptr<AppState>& state, const std::string& cmd,
                                json payload = json::object()) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Invocation inv;
  inv.command = cmd;
  inv.window_label = "main";
  inv.payload = std::move(payload);
  inv.respond = [stx](Reply r) { stx->send(std::move(r)); };
  EXPECT_TRUE(invoke_handler(inv, [state] { return state; }));
  return std::move(rx);
}

// The pool's counts are of every lane together, and a command of an
// earlier case may still be ending: the cases wait for at least their own.
bool wait_until(const std::function<bool()>& done, runtime::Duration within = 60s) {
  auto deadline = runtime::deadline_after(within);
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void print_threads(const char* when) {
  const auto s = runtime::pool_stats();
  std::printf("%s: %d pool threads (%d busy), %d commands running, %zu waiting\n", when, s.threads, s.busy,
              s.commands_running, s.commands_waiting);
}

struct Quick {
  const char* command;
  json payload;
};
const Quick kQuick[] = {
    {"app_info", json::object()},
    {"settings_get", json::object()},
    {"engine_status", json::object()},
    {"auth_status", {{"refresh", false}}},
};

std::chrono::milliseconds since(runtime::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - t);
}

// The quick commands one after another, each answered within `bound`.
void expect_quick_answers(const std::shared_ptr<AppState>& state, runtime::Duration bound, const char* meanwhile) {
  for (const Quick& q : kQuick) {
    SCOPED_TRACE(q.command);
    auto started = runtime::Clock::now();
    auto got = invoke(state, q.command, q.payload).recv_for(bound);
    std::printf("%s answered in %lld ms while %s\n", q.command, static_cast<long long>(since(started).count()),
                meanwhile);
    ASSERT_TRUE(got.ok()) << q.command << " unanswered after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms while "
                          << meanwhile;
    EXPECT_TRUE(got.value->ok) << got.value->value.dump();
  }
}

// The quick commands with nothing else going on: what "at once" costs
// here, sanitizers and load included.
runtime::Duration quick_bound(const std::shared_ptr<AppState>& state) {
  auto started = runtime::Clock::now();
  for (const Quick& q : kQuick) EXPECT_TRUE(invoke(state, q.command, q.payload).recv_for(60s).ok());
  return 1s + 4 * (runtime::Clock::now() - started);
}

// The same where what the commands must not wait for never ends while the
// case runs (a service that never answers, a token held until the case
// lets it go): a wait behind it would be endless, so a bound of seconds
// more still tells one from the other, and holds on a busy machine, where
// hundreds of the case's own threads share two cores and a new one is
// given time late (1.4 s seen for app_info there).
runtime::Duration endless_wait_bound(const std::shared_ptr<AppState>& state) { return quick_bound(state) + 10s; }

TEST(QuickCommands, AnswerWhileHundredsOfServiceRequestsHang) {
  testing::TestService service;
  // The service takes every chat request and never answers it (until it
  // stops); those it has no thread for yet wait in its queue unanswered.
  service.on("POST", "/v1/support/chat", [](const testing::LoggedRequest&) {
    auto r = testing::ScriptedReply::json(200, "{}");
    r.delay = 30min;
    return r;
  });
  ApiClientOptions options;
  options.extra_ca_file = service.ca_file().string();
  options.connect_timeout = 30min;  // a connection the service has not taken up yet hangs too
  auto api = ApiClient::create(service.base_url(), service.base_url(), "1.2.3", options);
  ASSERT_TRUE(api.ok());
  testing::TempDir tmp;
  auto store = std::make_shared<testing::FakeCredentialStore>();
  auto state = std::make_shared<AppState>(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp / "data",
                                          tmp / "out", "Linux", std::move(api).value(), store, nullptr);
  // Signed in with a fresh token (no renewal), the service reachable at
  // the last report.
  state->auth.seed_signed_in(true);
  state->auth.seed_token("access-1", runtime::Clock::now() + 1h);
  state->net.online.store(true);
  const auto bound = endless_wait_bound(state);

  testing::JoinedWork work;
  work.on_leave([&] { service.stop(); });
  constexpr int kHanging = 300;
  std::vector<runtime::Receiver<Reply>> hanging;
  for (int i = 0; i < kHanging; ++i)
    hanging.push_back(invoke(state, "api_request",
                             {{"method", "POST"}, {"path", "/v1/support/chat"}, {"body", {{"n", i}}}}));
  // The lane runs its fill, the rest wait in its line; some have reached
  // the service (as many as it takes at once), the others are on their way.
  ASSERT_TRUE(wait_until([] {
    auto s = runtime::pool_stats();
    return s.commands_running >= runtime::kMaxCommandTasks && s.commands_waiting >= kHanging - runtime::kMaxCommandTasks;
  }) && service.wait_for("/v1/support/chat", 1, runtime::deadline_after(120s)))
      << service.count("/v1/support/chat") << " requests at the service; " << [&] {
           for (auto& h : hanging)
             if (auto early = h.try_recv(); early.ok()) return early.value->value.dump();
           return std::string("none answered");
         }();
  print_threads("300 service requests hanging");

  ASSERT_NO_FATAL_FAILURE(expect_quick_answers(state, bound, "300 service requests hang"));
  // The sign-out ends the session here without waiting for the service
  // (it has a stored token to revoke there, later).
  store->put(std::string("refresh_token.") + TALMIRA_APP_ID, "refresh-1");
  {
    auto started = runtime::Clock::now();
    auto out = invoke(state, "auth_logout").recv_for(bound);
    std::printf("auth_logout answered in %lld ms while 300 service requests hang\n",
                static_cast<long long>(since(started).count()));
    ASSERT_TRUE(out.ok()) << "the sign-out waits behind the service";
    ASSERT_TRUE(out.value->ok) << out.value->value.dump();
    EXPECT_EQ(out.value->value["logged_in"], false);
    EXPECT_FALSE(state->auth.logged_in());
    EXPECT_EQ(store->size(), 0u);
  }
  // A request the sign-out met before its sign-in check ends with the
  // signed-out error, as it should, and one whose connection the service's
  // short listen queue dropped with a network error; none ends otherwise
  // (none is answered) while the service holds them.
  std::size_t signed_out = 0;
  std::vector<bool> ended(hanging.size(), false);
  for (std::size_t i = 0; i < hanging.size(); ++i) {
    auto early = hanging[i].try_recv();
    if (early.timed_out()) continue;
    ended[i] = true;
    ASSERT_TRUE(early.ok());
    ASSERT_FALSE(early.value->ok) << "a hanging request answered: " << early.value->value.dump();
    if (early.value->value["kind"] == "network") continue;
    EXPECT_EQ(early.value->value["code"], "AUTH_REQUIRED") << "a hanging request answered: "
                                                           << early.value->value.dump();
    ++signed_out;
  }
  std::printf("%zu requests at the service when it signed out; %zu ended signed out before their sign-in check\n",
              service.count("/v1/support/chat"), signed_out);

  // Once the service goes, every request answers, once.
  service.stop();
  for (std::size_t i = 0; i < hanging.size(); ++i) {
    if (ended[i]) continue;
    // Answered or cut, as the service's stop meets it.
    auto got = hanging[i].recv_for(120s);
    ASSERT_TRUE(got.ok()) << "a request never answered";
  }
  print_threads("after the service stopped");
}

// Signed in with a confirmed e-mail, the service reachable at the last
// report: what AI-assisted engine calls need.
void may_use_ai(AppState& state) {
  state.auth.seed_signed_in(true);
  {
    Profile p;
    p.user = UserInfo{"42", "anna@clinic.ru", "Анна", true};
    p.organization = OrganizationInfo{"7", "Клиника"};
    state.auth.seed_profile(p, true);
  }
  state.net.online.store(true);
}

TEST(QuickCommands, EngineAnswersArriveWhileAILaneWorthOfCallsWaitsForTheToken) {
  EngineConfig config = testing::fast_engine_config();
  config.request_timeout = 600s;
  testing::EngineHarness engine("ready\non memory.stats progress 3 500\n", config);
  ASSERT_TRUE(engine.wait_state(EngineState::Ready));
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out",
                                         std::shared_ptr<EngineShared>(std::shared_ptr<EngineShared>(), &engine.engine()));
  // AI may be used: signed in with a confirmed e-mail, the service reachable.
  may_use_ai(*state);
  const std::string input = (tmp / "Цены.xlsx").string();
  testing::write_file(input, "x");
  grant_path(state->grants, PathKind::Input, input);
  const auto bound = endless_wait_bound(state);

  // The token lock is held (a change of session under way, across its
  // credential-store calls): whoever wants the token waits for it.
  state->auth.seed_token("access-1", runtime::Clock::now() + 1h);
  AuthState::TokenLockHold token(state->auth);
  testing::JoinedWork work;
  work.on_leave([&] { token.release(); });

  constexpr int kAi = runtime::kMaxCommandTasks;
  std::vector<runtime::Receiver<Reply>> ai;
  for (int i = 0; i < kAi; ++i)
    ai.push_back(invoke(state, "engine_call", {{"method", "files.inspect"}, {"params", {{"path", input}, {"n", i}}}}));
  ASSERT_TRUE(wait_until([] { return runtime::pool_stats().commands_running >= kAi; }))
      << "the calls never all waited for the token";
  print_threads("128 AI engine calls waiting for the token");

  // An engine answer due after 1.5 s arrives.
  auto started = runtime::Clock::now();
  auto due = invoke(state, "engine_call", {{"method", "memory.stats"}, {"params", json::object()}});
  ASSERT_NO_FATAL_FAILURE(expect_quick_answers(state, bound, "128 AI engine calls wait for the token"));
  auto got = due.recv_for(1500ms + bound);
  std::printf("the engine answer due after 1.5 s arrived after %lld ms\n",
              static_cast<long long>(since(started).count()));
  ASSERT_TRUE(got.ok()) << "an engine answer waits behind calls that wait for the service";
  EXPECT_TRUE(got.value->ok) << got.value->value.dump();
  for (auto& a : ai) EXPECT_TRUE(a.try_recv().timed_out()) << "an AI call answered without its token";

  // The renewal ends: every call goes to the engine with its AI block.
  token.release();
  for (int i = 0; i < kAi; ++i) {
    auto r = ai[i].recv_for(120s);
    ASSERT_TRUE(r.ok()) << "AI call " << i << " never answered";
    ASSERT_TRUE(r.value->ok) << r.value->value.dump();
    auto params = echoed_line(*r.value)["params"];
    EXPECT_EQ(params["n"], i);
    EXPECT_EQ(params["ai"]["access_token"], "access-1");
    EXPECT_EQ(params["ai"]["base_url"], "https://127.0.0.1:9");
  }
  print_threads("after the renewal");
}

// A valid history of one entry whose unknown member makes it `bytes` long:
// slow to parse, small to answer.
void write_large_history(const std::filesystem::path& file, std::size_t bytes) {
  std::string text =
      R"([{"id":"big","created_at":"2026-01-01T00:00:00Z","output_dir":"/o","report_path":"/o/r.xlsx","threshold_pct":5,"pad":[)";
  const std::string item = "\"" + std::string(30, 'x') + "\",";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += item;
  text += "0]}]";
  testing::write_file(file, text);
}

TEST(QuickCommands, AnswerWhileALaneWorthOfLargeHistoryReadsWait) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
  const auto history = tmp / "data" / "history.json";
  std::filesystem::create_directories(history.parent_path());
  const auto bound = quick_bound(state);

  // As large as it takes for one read to last a second here (at most 64 MiB).
  std::size_t bytes = std::size_t{1} << 20;
  runtime::Duration one{};
  for (;;) {
    write_large_history(history, bytes);
    auto started = runtime::Clock::now();
    Reply r = run_command("history_list", json::object(), *state);
    one = runtime::Clock::now() - started;
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.value_text);
    ASSERT_EQ(json::parse(*r.value_text).size(), 1u) << *r.value_text;
    if (one >= 1s || bytes >= (std::size_t{64} << 20)) break;
    bytes *= 2;
  }
  std::printf("a history of %zu MiB: one read takes %lld ms\n", bytes >> 20,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(one).count()));

  testing::JoinedWork work;
  // Whatever still reads it reads a small file.
  work.on_leave([&] {
    testing::write_file(tmp / "small.json", "[]");
    std::filesystem::rename(tmp / "small.json", history);
  });
  constexpr int kReads = 130;
  std::vector<runtime::Receiver<Reply>> reads;
  auto started = runtime::Clock::now();
  for (int i = 0; i < kReads; ++i) reads.push_back(invoke(state, "history_list"));
  ASSERT_TRUE(wait_until([] {
    auto s = runtime::pool_stats();
    return s.commands_running >= runtime::kMaxCommandTasks && s.commands_waiting >= kReads - runtime::kMaxCommandTasks;
  })) << "the reads never filled their lane";
  print_threads("130 history reads under way");

  ASSERT_NO_FATAL_FAILURE(expect_quick_answers(state, bound, "130 history reads wait"));

  // They share the reads of the unchanged file: together they take a few
  // reads' time, not 130, and hold one answer text between them.
  std::vector<Reply> answers;
  for (auto& r : reads) {
    auto got = r.recv_for(600s);
    ASSERT_TRUE(got.ok()) << "a read never answered";
    ASSERT_TRUE(got.value->ok);
    ASSERT_TRUE(got.value->value_text);
    json listed = json::parse(*got.value->value_text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "big");
    answers.push_back(std::move(*got.value));
  }
  std::set<const std::string*> texts;
  for (const Reply& a : answers) texts.insert(a.value_text.get());
  EXPECT_EQ(texts.size(), 1u) << "readers of one unchanged file each hold an answer of their own";
  auto all = runtime::Clock::now() - started;
  std::printf("130 reads took %lld ms together\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all).count()));
  EXPECT_LT(all, 20 * one + bound);
  print_threads("after the reads");
}

using talmira::testing::Memory;
using talmira::testing::memory_now;
using talmira::testing::reset_peak;

// A history of 200 runs of many files each, `bytes` long or a little more:
// as large to answer as it is to read.
void write_history_of_runs(const std::filesystem::path& file, std::size_t bytes) {
  std::vector<HistoryEntry> entries;
  std::size_t files = 1;
  for (;;) {
    entries.clear();
    for (int i = 0; i < 200; ++i) {
      HistoryEntry e;
      e.id = "run-" + std::to_string(i);
      e.created_at = "2026-01-01T00:00:00Z";
      e.output_dir = "/home/u/Documents/Тальмира/Пересчёт " + std::to_string(i);
      e.report_path = e.output_dir + "/Отчёт.xlsx";
      e.threshold_pct = 5;
      for (std::size_t f = 0; f < files; ++f)
        e.files.push_back({"/home/u/Входные/Карты " + std::to_string(f) + ".xlsx",
                           e.output_dir + "/Карты " + std::to_string(f) + ".xlsx"});
      entries.push_back(std::move(e));
    }
    auto text = history_file_text(entries);
    ASSERT_TRUE(text.ok());
    if (text.value().size() >= bytes) {
      testing::write_file(file, text.value());
      return;
    }
    files = files * bytes / text.value().size() + 1;
  }
}

// 130 readers of a 20 MB history at once, each answer held until all have
// come (as the shell holds them until the page takes them): they cost
// about what one reader does, and the memory comes back after, round
// after round.
TEST(QuickCommands, ReadersOfOneLargeHistoryShareOneAnswer) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
  const auto history = tmp / "data" / "history.json";
  std::filesystem::create_directories(history.parent_path());
  ASSERT_NO_FATAL_FAILURE(write_history_of_runs(history, std::size_t{20} << 20));
  int readers = 130;
  if (const char* n = std::getenv("TALMIRA_HISTORY_READERS")) readers = std::atoi(n);

  // Runs `n` readers at once and holds their answers; the growth of the
  // peak over what was resident before, and what stays once they are let go.
  auto round = [&](int n) {
    const Memory before = memory_now();
    reset_peak();
    std::vector<runtime::Receiver<Reply>> reads;
    for (int i = 0; i < n; ++i) reads.push_back(invoke(state, "history_list"));
    std::vector<Reply> answers;
    for (auto& r : reads) {
      auto got = r.recv_for(600s);
      EXPECT_TRUE(got.ok() && got.value->ok && got.value->value_text) << "a read never answered";
      if (got.ok()) answers.push_back(std::move(*got.value));
    }
    std::set<const std::string*> texts;
    for (const Reply& a : answers) texts.insert(a.value_text.get());
    const Memory held = memory_now();
    std::size_t size = answers.empty() || !answers[0].value_text ? 0 : answers[0].value_text->size();
    answers.clear();
    reads.clear();
    // The tasks have answered; their last holds go as they end.
    wait_until([] { return runtime::pool_stats().commands_running == 0; });
    // The C library keeps what a thread freed in that thread's arena, and
    // the read is led by another pool thread each round: give the free
    // pages back, so what is left is what is still held.
    malloc_trim(0);
    const Memory after = memory_now();
    std::printf("%d readers of a %zu MiB history: %zu answer text(s) of %zu bytes; resident %.0f MiB before, "
                "peak %.0f MiB (+%.0f), %.0f MiB kept after (+%.0f)\n",
                n, static_cast<std::size_t>(std::filesystem::file_size(history) >> 20), texts.size(), size,
                before.rss, held.peak, held.peak - before.rss, after.rss, after.rss - before.rss);
    return std::pair{held.peak - before.rss, after.rss - before.rss};
  };
  auto [one_peak, one_kept] = round(1);
  (void)one_kept;
  auto [first_peak, first_kept] = round(readers);
  double last_kept = first_kept;
  for (int i = 0; i < 2; ++i) last_kept = round(readers).second;
  EXPECT_LT(first_peak, 3 * one_peak + 128) << readers << " readers cost far more than one";
  EXPECT_LT(last_kept, first_kept + 64) << "memory grows with each round of the same reads";
}

// A renewal the service holds while a lane's worth of AI engine calls and
// more wait for the token: one renewal is sent for all of them, the
// sign-out answers at once and ends their wait, and each call then goes to
// the engine without the AI block. What the renewal brings back later is
// left nowhere.
TEST(QuickCommands, SignOutAnswersAtOnceWhileHundredsOfAICallsWaitForAHungRenewal) {
  EngineConfig config = testing::fast_engine_config();
  config.request_timeout = 600s;
  testing::EngineHarness engine("ready\n", config);
  ASSERT_TRUE(engine.wait_state(EngineState::Ready));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  testing::TestService service;
  service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest& req) {
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
    }
    auto [status, body] = service.tokens().refresh(req.body);
    return testing::ScriptedReply::json(status, body);
  });
  service.tokens().add_account(testing::TestAccount{"anna@clinic.ru", "pw", "", ""});
  ApiClientOptions options;
  options.extra_ca_file = service.ca_file().string();
  // The renewal's connection is given all the time it takes: with the
  // client's 5 s its handshake with the in-process service could time out
  // on two busy cores under the sanitizers while the first lane's worth of
  // calls waited for it; they then went on without AI, the calls after
  // them led a second renewal, and only those could ever wait.
  options.connect_timeout = 30min;
  auto api = ApiClient::create(service.base_url(), service.base_url(), "1.2.3", options);
  ASSERT_TRUE(api.ok());
  testing::TempDir tmp;
  auto store = std::make_shared<testing::FakeCredentialStore>();
  const std::string target = std::string("refresh_token.") + TALMIRA_APP_ID;
  store->put(target, service.tokens().issue("anna@clinic.ru").refresh_token);
  // The renewal stays hung for as long as the test may take: with the
  // request's own 30 s it ended by its time-out before a lane's worth of
  // calls had come to wait for it on a busy machine under the sanitizers,
  // and there was no hung renewal left to sign out under.
  AuthConfig auth_config;
  auth_config.renewal_timeout = 900s;
  auto state = std::make_shared<AppState>(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp / "data",
                                          tmp / "out", "Linux", std::move(api).value(), store,
                                          std::shared_ptr<EngineShared>(std::shared_ptr<EngineShared>(), &engine.engine()),
                                          NetConfig{}, auth_config);
  // Restored at start: AI may be used, the access token still to be had
  // (a renewal is due).
  may_use_ai(*state);
  const auto bound = endless_wait_bound(state);

  testing::JoinedWork work;
  work.on_leave([&] {
    open_gate();
    (void)state->auth.revocations.wait_until(runtime::deadline_after(60s));
  });
  constexpr int kAi = 200;
  std::vector<runtime::Receiver<Reply>> ai;
  for (int i = 0; i < kAi; ++i)
    ai.push_back(invoke(state, "engine_call", {{"method", "analysis.run"}, {"params", {{"use_ai", true}, {"n", i}}}}));
  auto waiting = [&] { return state->auth.renewal_waiters(); };
  ASSERT_TRUE(service.wait_for("/v1/auth/refresh", 1, runtime::deadline_after(120s)));
  // A lane's worth of calls hold a thread each and come to wait for the
  // renewal one by one (its request goes out from a thread of its own),
  // each as soon as its thread is given time; on a busy machine under the
  // sanitizers that can take more than a minute, and whoever else waits
  // too (none should) counts here as well.
  ASSERT_TRUE(wait_until([&] { return waiting() >= runtime::kMaxCommandTasks; }, 300s))
      << waiting() << " calls wait for the renewal; " << [&] {
           const auto s = runtime::pool_stats();
           int answered = 0;
           for (auto& a : ai) answered += a.try_recv().ok() ? 1 : 0;
           return std::to_string(s.commands_running) + " commands running, " + std::to_string(s.commands_waiting) +
                  " waiting in their lines, " + std::to_string(answered) + " calls answered, " +
                  std::to_string(service.count("/v1/auth/refresh")) + " renewals at the service";
         }();
  print_threads("200 AI engine calls waiting for a hung renewal");

  auto started = runtime::Clock::now();
  auto out = invoke(state, "auth_logout").recv_for(bound);
  std::printf("auth_logout answered in %lld ms while 200 AI engine calls wait for a hung renewal\n",
              static_cast<long long>(since(started).count()));
  ASSERT_TRUE(out.ok()) << "the sign-out waits for the renewal";
  ASSERT_TRUE(out.value->ok) << out.value->value.dump();
  EXPECT_EQ(out.value->value["logged_in"], false);
  EXPECT_FALSE(store->entry(target));

  // Every call is answered while the service still holds the renewal,
  // without the AI block.
  std::vector<bool> done(kAi, false);
  int answered = 0;
  ASSERT_TRUE(wait_until([&] {
    for (int i = 0; i < kAi; ++i) {
      if (done[i]) continue;
      auto r = ai[i].try_recv();
      if (!r.ok()) continue;
      done[i] = true;
      ++answered;
      EXPECT_TRUE(r.value->ok) << r.value->value.dump();
      if (!r.value->ok) continue;
      auto params = echoed_line(*r.value)["params"];
      EXPECT_EQ(params["n"], i);
      EXPECT_EQ(params["use_ai"], false);
      EXPECT_FALSE(params.contains("ai"));
    }
    return answered >= kAi;
  })) << answered << " calls answered";
  open_gate();
  // The renewal's request runs its course; what it brings back is revoked.
  EXPECT_EQ(state->auth.renewals.wait_until(runtime::deadline_after(60s)), 0u);
  EXPECT_EQ(state->auth.revocations.wait_until(runtime::deadline_after(60s)), 0u);
  EXPECT_TRUE(service.tokens().valid_refresh_tokens().empty()) << "a refresh token is left valid at the service";
  EXPECT_EQ(service.count("/v1/auth/refresh"), 1u);
  EXPECT_FALSE(state->auth.logged_in());
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(state->auth.token().access_token);
  print_threads("after the renewal");
}

// Another program holds a lock of history.json.lock for 30 s (one stopped
// inside its own write, another user's reader of the data folder) while a
// run is recorded: the run is kept and answers at once (its merge into the
// history waits for the lock on the history writer's thread), and an AI
// engine call, the history, a settings write and the sign-out each answer
// at once meanwhile.
TEST(QuickCommands, AnswerWhileAnotherProgramHoldsTheHistoryLock) {
  testing::EngineHarness engine("ready\n");
  ASSERT_TRUE(engine.wait_state(EngineState::Ready));
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out",
                                         std::shared_ptr<EngineShared>(std::shared_ptr<EngineShared>(), &engine.engine()));
  may_use_ai(*state);
  state->auth.seed_token("access-1", runtime::Clock::now() + 1h);
  const std::string input = (tmp / "Цены.xlsx").string();
  testing::write_file(input, "x");
  grant_path(state->grants, PathKind::Input, input);
  HistoryEntry earlier;
  earlier.id = "earlier";
  ASSERT_TRUE(append_history_entry(state->storage, earlier).ok());
  testing::ForeignFileLock foreign(tmp / "data" / "history.json.lock", LOCK_SH, 30s);
  ASSERT_TRUE(foreign.held());
  const runtime::Duration bound = 15s;  // half the hold

  std::atomic<bool> recorded{false};
  std::atomic<long long> write_ms{-1};
  testing::JoinedWork work;
  work.thread([&] {
    auto started = runtime::Clock::now();
    HistoryEntry e;
    e.id = "while-held";
    EXPECT_TRUE(append_history_entry(state->storage, e).ok());
    write_ms = since(started).count();
    recorded = true;
  });
  struct Asked {
    const char* command;
    json payload;
  };
  const Asked asked[] = {
      {"engine_call", {{"method", "files.inspect"}, {"params", {{"path", input}}}}},
      {"history_list", json::object()},
      {"settings_set", {{"settings", {{"threshold_pct", 7.5}}}}},
      {"auth_logout", json::object()},
  };
  for (const Asked& a : asked) {
    auto started = runtime::Clock::now();
    auto got = invoke(state, a.command, a.payload).recv_for(bound);
    std::printf("%s answered in %lld ms while another program holds the history lock\n", a.command,
                static_cast<long long>(since(started).count()));
    EXPECT_TRUE(got.ok()) << a.command << " waited for the other program's lock";
    if (!got.ok()) continue;
    EXPECT_TRUE(got.value->ok) << a.command << ": " << got.value->value.dump();
    if (std::string(a.command) == "engine_call" && got.value->ok) {
      EXPECT_EQ(echoed_line(*got.value)["params"]["ai"]["access_token"], "access-1");
    }
  }
  ASSERT_TRUE(wait_until([&] { return recorded.load(); }, bound)) << "the run's history write waits on";
  std::printf("the run's history write ended in %lld ms while another program holds the history lock\n",
              write_ms.load());
  auto entries = read_history(state->storage);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "while-held");
}

}  // namespace
}  // namespace talmira
