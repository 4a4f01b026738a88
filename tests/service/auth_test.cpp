#include "service/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "core/run_history.h"
#include "runtime/oneshot.h"
#include "service/commands/account.h"
#include "service/signin.h"
#include "service/signout.h"
#include "service/session_harness.h"
#include "support/foreign_lock.h"
#include "support/joined_work.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using testing::ScriptedReply;
using testing::SessionHarness;
using testing::kStoredTarget;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const char* kSignedOut = R"({"logged_in":false,"user":null,"organization":null,"from_cache":false})";

std::string auth_json(AuthState& auth) { return write_auth_status(auth_status_snapshot(auth)).dump(); }

TEST(TokenLifetimeTest, ExpiresInIsClampedAndDefaults) {
  AuthState auth("x", nullptr);
  const std::vector<std::pair<std::optional<std::uint64_t>, std::int64_t>> cases = {
      {std::nullopt, 1800}, {0, 30}, {10, 30}, {30, 30}, {3600, 3600},
      {604800, 604800}, {604801, 604800}, {UINT64_MAX, 604800},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(auth.token_lifetime(given).count(), want);
}

TEST(AccessTokenTest, ReusedOnlyWhenMoreThanTheMarginRemains) {
  SessionHarness h;
  auto t = h.signed_in(121s);
  auto first = access_token(h.sctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), t.access_token);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 0u);

  h.clock.advance(1s);  // now exactly 120 s are left
  auto second = access_token(h.sctx);
  ASSERT_TRUE(second.ok()) << second.error().code;
  EXPECT_NE(second.value(), t.access_token);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  // The rotated refresh token replaced the stored one.
  EXPECT_NE(h.store->entry(kStoredTarget)->secret, t.refresh_token);
}

TEST(AccessTokenTest, ShortLifetimeIsNeverReused) {
  SessionHarness h;
  h.service.tokens().set_expires_in(10);
  h.restored_session();
  ASSERT_TRUE(access_token(h.sctx).ok());
  ASSERT_TRUE(access_token(h.sctx).ok());
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 2u);
}

TEST(AccessTokenTest, SignedOutFailsAtOnceEvenWhileTheLockIsHeld) {
  SessionHarness h;
  AuthState::TokenLockHold held(h.auth);
  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  EXPECT_EQ(r.error().message, "Войдите в аккаунт «Тальмира», чтобы продолжить.");
}

TEST(AccessTokenTest, ConcurrentCallersShareOneRefresh) {
  SessionHarness h;
  h.restored_session();
  h.service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest& req) {
    auto [status, body] = h.service.tokens().refresh(req.body);
    ScriptedReply r = ScriptedReply::json(status, body);
    r.delay = 200ms;
    return r;
  });
  // A failed renewal fails the test, not the program; both callers are
  // joined on every way out.
  std::optional<Result<std::string>> a, b;
  {
    testing::JoinedWork work;
    work.thread([&] { a = access_token(h.sctx); });
    work.thread([&] { b = access_token(h.sctx); });
  }
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->ok()) << a->error().code;
  ASSERT_TRUE(b->ok()) << b->error().code;
  EXPECT_EQ(a->value(), b->value());
}

TEST(RefreshTest, SuccessfulRefreshSetsTokenProfileAndAnnouncesIt) {
  SessionHarness h;
  h.restored_session();
  auto r = access_token(h.sctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(h.cached_token(), r.value());
  auto body = h.service.requests_to("/v1/auth/refresh").at(0);
  EXPECT_FALSE(body.header("authorization"));
  EXPECT_THAT(body.body, HasSubstr(R"({"refresh_token":"refresh-)"));
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  EXPECT_EQ(auth_json(h.auth),
            R"({"logged_in":true,"user":{"id":"42","email":"anna@clinic.ru","full_name":"Анна","email_verified":true},)"
            R"("organization":{"id":"7","name":"Клиника"},"from_cache":false})");
  // The event carries the record in the same order.
  EXPECT_EQ(h.app->events_named("auth://changed").at(0).ordered.dump(), auth_json(h.auth));
  EXPECT_EQ(testing::read_file(h.profile_path()),
            "{\n  \"user\": {\n    \"id\": \"42\",\n    \"email\": \"anna@clinic.ru\",\n    \"full_name\": \"Анна\",\n"
            "    \"email_verified\": true\n  },\n  \"organization\": {\n    \"id\": \"7\",\n    \"name\": \"Клиника\"\n"
            "  }\n}");
}

TEST(RefreshTest, OfflineKeepsTheSessionAndItsToken) {
  SessionHarness h;
  auto t = h.signed_in(10s);  // expired for the margin
  ApiClient closed = testing::make_client("https://127.0.0.1:" + std::to_string(testing::unused_local_port()),
                                          h.service.ca_file().string());
  ServiceContext ctx{ApiContext{closed, h.net, *h.app}, h.auth, h.storage};
  auto r = access_token(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "OFFLINE");
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_EQ(h.cached_token(), t.access_token);
  EXPECT_EQ(h.store->entry(kStoredTarget)->secret, t.refresh_token);
  EXPECT_EQ(h.app->count("auth://changed"), 0u);
}

TEST(RefreshTest, ServerErrorKeepsTheSessionAndProfileFile) {
  SessionHarness h;
  h.restored_session();
  testing::write_file(h.profile_path(), "{}");
  h.service.script("POST", "/v1/auth/refresh", ScriptedReply::json(500, R"({"error":{"code":"DB_DOWN"}})"));
  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
  EXPECT_EQ(r.error().code, "DB_DOWN");
  EXPECT_EQ(r.error().status, 500);
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_TRUE(std::filesystem::exists(h.profile_path()));
}

TEST(RefreshTest, RejectedRefreshTokenEndsTheSessionLocally) {
  log::Capture capture;
  SessionHarness h;
  auto t = h.restored_session();
  save_profile(h.sctx, read_profile(nlohmann::json::parse(std::string(R"({"user":)") + testing::kUserJson +
                                                          R"(,"organization":)" + testing::kOrgJson + "}"))
                           .value(),
               false);
  ASSERT_TRUE(std::filesystem::exists(h.profile_path()));
  h.service.tokens().revoke_refresh(t.refresh_token);

  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(r.error().code, "UNAUTHORIZED");
  EXPECT_EQ(r.error().message, "Сеанс входа завершён. Войдите в аккаунт ещё раз.");
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(h.store->entry(kStoredTarget));
  EXPECT_EQ(auth_json(h.auth), kSignedOut);
  ASSERT_EQ(h.app->count("auth://changed"), 1u);
  EXPECT_EQ(h.app->events_named("auth://changed")[0].payload, nlohmann::json::parse(kSignedOut));
  EXPECT_TRUE(capture.contains("refresh token rejected; signing out"));
}

TEST(RefreshTest, NoStoredTokenEndsTheSessionWithoutRequest) {
  SessionHarness h;
  h.auth.seed_signed_in(true);
  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  EXPECT_EQ(h.service.requests().size(), 0u);
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  EXPECT_FALSE(h.auth.logged_in());
}

TEST(RefreshTest, ReplyThatIsNotATokenPairKeepsTheStoredToken) {
  SessionHarness h;
  auto t = h.restored_session();
  for (const char* body : {"", R"({"access_token":"a"})", "[]"}) {
    ScriptedReply reply = ScriptedReply::json(200, body);
    h.service.script("POST", "/v1/auth/refresh", reply);
    auto r = access_token(h.sctx);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().code, "INTERNAL");
    EXPECT_EQ(r.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
    EXPECT_EQ(h.store->entry(kStoredTarget)->secret, t.refresh_token);
    EXPECT_TRUE(h.auth.logged_in());
  }
}

TEST(RefreshTest, CredentialStoreFailures) {
  log::Capture capture;
  SessionHarness h;
  h.restored_session();
  h.store->fail_reads("bus gone");
  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "KEYRING_ERROR");
  EXPECT_EQ(h.service.requests().size(), 0u);
  EXPECT_TRUE(h.auth.logged_in());

  // A rotated token that cannot be stored: the session goes on in memory.
  h.store->fail_reads(std::nullopt);
  h.store->fail_writes("locked");
  auto ok = access_token(h.sctx);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(h.cached_token(), ok.value());
  EXPECT_TRUE(capture.contains("could not persist rotated refresh token: KEYRING_ERROR"));
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
}

TEST(RefreshTest, ProfileMergesWithTheCachedPart) {
  SessionHarness h;
  h.restored_session();
  Profile cached{UserInfo{"1", "old@x", std::nullopt, false}, OrganizationInfo{"7", "Клиника"}};
  save_profile(h.sctx, cached, false);
  EXPECT_THAT(auth_json(h.auth), HasSubstr(R"("from_cache":true)"));
  h.service.script("POST", "/v1/auth/refresh",
                   ScriptedReply::json(200, R"({"access_token":"a2","refresh_token":"r2","user":{"id":"1","email":"new@x"}})"));
  ASSERT_TRUE(access_token(h.sctx).ok());
  ProfileCache cached_now = h.auth.profile().first;
  ASSERT_TRUE(cached_now.profile);
  EXPECT_EQ(cached_now.profile->user.email, "new@x");
  EXPECT_EQ(cached_now.profile->organization.name, "Клиника");
  EXPECT_TRUE(cached_now.confirmed);
  EXPECT_THAT(testing::read_file(h.profile_path()), HasSubstr("new@x"));
}

TEST(RefreshTest, ReplyWithoutRecordsAndNothingCachedSavesNothing) {
  SessionHarness h;
  h.restored_session();
  h.service.script("POST", "/v1/auth/refresh", ScriptedReply::json(200, R"({"access_token":"a2","refresh_token":"r2"})"));
  ASSERT_TRUE(access_token(h.sctx).ok());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_EQ(auth_json(h.auth), R"({"logged_in":true,"user":null,"organization":null,"from_cache":false})");
}

TEST(SaveProfileTest, UnwritableFileKeepsTheCacheAndWarnsOnce) {
  log::Capture capture;
  SessionHarness h;
  testing::write_file(h.data.path() / "blocker", "");
  Storage blocked(h.data.path() / "blocker" / "data");  // its folder cannot exist
  ServiceContext ctx{ApiContext{h.api, h.net, *h.app}, h.auth, blocked};
  h.auth.seed_signed_in(true);
  save_profile(ctx, Profile{UserInfo{"1", "a@x", std::nullopt, false}, OrganizationInfo{"2", "O"}}, true);
  EXPECT_THAT(auth_json(h.auth), HasSubstr(R"("email":"a@x")"));
  int warnings = 0;
  for (const auto& r : capture.records())
    if (r.level == spdlog::level::warn && r.text.rfind("cannot save profile cache: ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST(AuthStatusTest, SnapshotForms) {
  SessionHarness h;
  EXPECT_EQ(auth_json(h.auth), kSignedOut);
  Profile p{UserInfo{"1", "a@x", std::nullopt, false}, OrganizationInfo{"2", "O"}};
  h.auth.seed_profile(p, false);
  EXPECT_EQ(auth_json(h.auth), kSignedOut);  // the cache is not looked at while signed out
  h.auth.seed_signed_in(true);
  EXPECT_EQ(auth_json(h.auth),
            R"({"logged_in":true,"user":{"id":"1","email":"a@x","full_name":null,"email_verified":false},)"
            R"("organization":{"id":"2","name":"O"},"from_cache":true})");
  (void)clear_session(h.sctx, SessionEndReason::RefreshRejected);
  EXPECT_EQ(auth_json(h.auth), kSignedOut);
}

// Holds the service's answers to renewals until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

bool wait_until(const std::function<bool()>& done, std::optional<runtime::Duration> within = std::nullopt) {
  auto deadline = within ? runtime::deadline_after(*within) : testing::soon();
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using TokenAnswer = runtime::Receiver<Result<std::string>>;

// Waits until `want` of the answers have come, each handed to `check`;
// `ended` marks them.
// A caller answered by a change of session answers long before the
// renewal's request could end by its own time-out: half of it is a
// generous bound for "at once".
constexpr runtime::Duration kBeforeTheRequestsTimeOut = kDefaultRequestTimeout / 2;

bool wait_for_answers(std::vector<TokenAnswer>& answers, std::vector<bool>& ended, int want,
                      const std::function<void(const Result<std::string>&)>& check,
                      std::optional<runtime::Duration> within = std::nullopt) {
  ended.resize(answers.size(), false);
  return wait_until([&] {
    int n = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!ended[i]) {
        auto got = answers[i].try_recv();
        if (got.ok()) {
          ended[i] = true;
          check(*got.value);
        }
      }
      n += ended[i] ? 1 : 0;
    }
    return n >= want;
  }, within);
}

// The service answers renewals as usual, once the gate opens.
void hold_renewals(SessionHarness& h, Gate& gate) {
  h.service.on("POST", "/v1/auth/refresh", [&h, &gate](const testing::LoggedRequest& req) {
    gate.wait();
    auto [status, body] = h.service.tokens().refresh(req.body);
    return ScriptedReply::json(status, body);
  });
}

std::vector<TokenAnswer> ask_for_tokens(testing::JoinedWork& work, SessionHarness& h, int n) {
  std::vector<TokenAnswer> answers;
  for (int i = 0; i < n; ++i)
    answers.push_back(work.task<Result<std::string>>([&h] { return access_token(h.sctx); }));
  return answers;
}

// A renewal the service holds: every caller that wants a token meanwhile
// waits for that one renewal. The sign-out answers at once all the same,
// ends the session here, and ends those waits with the signed-out error;
// what the renewal brings back afterwards is dropped and its new refresh
// token revoked, so that no token is left behind.
TEST(RenewalTest, SignOutWhileARenewalHangsEndsTheSessionAndTheWaitsAtOnce) {
  Gate gate;
  SessionHarness h;
  auto issued = h.restored_session();
  testing::write_file(h.profile_path(), "{}");
  h.net.online.store(true);
  hold_renewals(h, gate);
  auto [tx, rx] = runtime::oneshot<Result<nlohmann::ordered_json>>();
  auto shared_tx = std::make_shared<runtime::Sender<Result<nlohmann::ordered_json>>>(std::move(tx));
  runtime::Receiver<Result<nlohmann::ordered_json>> signed_out = std::move(rx);
  testing::JoinedWork work;
  work.on_leave([&] {
    gate.release();
    // A sign-out left waiting ends before the harness does, and so does
    // what it sends.
    shared_tx.reset();
    (void)signed_out.recv_for(60s);
    (void)h.auth.revocations.wait_until(testing::soon());
  });
  constexpr int kCallers = 10;
  auto answers = ask_for_tokens(work, h, kCallers);
  ASSERT_TRUE(h.service.wait_for("/v1/auth/refresh", 1, testing::soon()));
  ASSERT_TRUE(wait_until([&] { return h.auth.renewal_waiters() == kCallers; }))
      << h.auth.renewal_waiters() << " callers wait for the renewal";

  commands::auth_logout_then(h.sctx, [shared_tx](Result<nlohmann::ordered_json> r) { shared_tx->send(std::move(r)); });
  auto out = signed_out.recv_for(60s);
  ASSERT_TRUE(out.ok()) << "the sign-out waits for the renewal";
  ASSERT_TRUE(out.value->ok()) << out.value->error().code;
  EXPECT_EQ(out.value->value().dump(), kSignedOut);
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_FALSE(h.store->entry(kStoredTarget));
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));

  // The waits end now, while the renewal is still held, each with the
  // signed-out error: the caller that began it too. Its request goes on,
  // on a thread of its own.
  std::vector<bool> ended;
  ASSERT_TRUE(wait_for_answers(answers, ended, kCallers, [](const Result<std::string>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  }, kBeforeTheRequestsTimeOut)) << "the callers still wait for the renewal";

  gate.release();
  // Nothing of the renewal is taken up afterwards: not in memory, not in
  // the store; the stored refresh token is revoked at the service, and so
  // is the one the renewal brought back.
  ASSERT_TRUE(h.service.wait_for("/v1/auth/logout", 1, testing::soon()));
  EXPECT_EQ(h.auth.renewals.wait_until(testing::soon()), 0u);
  EXPECT_EQ(h.auth.revocations.wait_until(testing::soon()), 0u);
  EXPECT_THAT(h.service.tokens().valid_refresh_tokens(), ::testing::IsEmpty());
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  EXPECT_FALSE(h.cached_token());
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_EQ(h.store->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_EQ(auth_json(h.auth), kSignedOut);
  std::vector<std::string> revoked;
  for (const auto& r : h.service.requests_to("/v1/auth/logout")) revoked.push_back(r.body);
  EXPECT_THAT(revoked, ::testing::Contains(HasSubstr(issued.refresh_token)));
}

// A renewal that fails is the failure of everyone who waited for it: it is
// not sent again by each of them. The next call tries again.
TEST(RenewalTest, AFailedRenewalIsSharedByItsWaitersNotSentAgainByEach) {
  Gate gate;
  SessionHarness h;
  h.restored_session();
  h.service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest&) {
    gate.wait();
    return ScriptedReply::json(503, R"({"error":{"code":"UNAVAILABLE","message":"Сервис недоступен."}})");
  });
  testing::JoinedWork work;
  work.on_leave([&] { gate.release(); });
  constexpr int kCallers = 10;
  auto answers = ask_for_tokens(work, h, kCallers);
  ASSERT_TRUE(h.service.wait_for("/v1/auth/refresh", 1, testing::soon()));
  ASSERT_TRUE(wait_until([&] { return h.auth.renewal_waiters() == kCallers; }))
      << h.auth.renewal_waiters() << " callers wait for the renewal";
  gate.release();
  std::optional<std::string> code;
  for (auto& a : answers) {
    auto got = a.recv_for(60s);
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got.value->ok());
    if (!code) code = got.value->error().code;
    EXPECT_EQ(got.value->error().code, *code);
  }
  EXPECT_EQ(h.auth.renewals.wait_until(testing::soon()), 0u);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  // Still signed in, with its stored token, and tried again by the next.
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_TRUE(h.store->entry(kStoredTarget));
  EXPECT_FALSE(access_token(h.sctx).ok());
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 2u);
}

// The renewal's thread leaves by an exception (here the clock, as the new
// token's expiry is worked out; an allocation would do the same) after the
// service answered: its guard settles the renewal all the same, so that its
// waiters are answered and the next caller renews anew instead of waiting
// for a renewal that nobody carries on.
TEST(RenewalTest, ARenewalWhoseThreadThrowsIsSettledForItsWaiters) {
  Gate gate;
  SessionHarness h;
  auto throw_next = std::make_shared<std::atomic<bool>>(false);
  AuthConfig config = testing::config_with(h.clock);
  config.now = [inner = h.clock.fn(), throw_next] {
    if (throw_next->exchange(false)) throw std::runtime_error("the clock failed");
    return inner();
  };
  AuthState auth(testing::kTestService, h.store, config);
  ServiceContext ctx{ApiContext{h.api, h.net, *h.app}, auth, h.storage};
  h.store->put(kStoredTarget, h.service.tokens().issue("anna@clinic.ru").refresh_token);
  auth.seed_signed_in(true);
  std::atomic<bool> first{true};
  h.service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest& req) {
    gate.wait();
    // Every caller waits by now: the next look at the clock is the
    // renewal's own.
    if (first.exchange(false)) throw_next->store(true);
    auto [status, body] = h.service.tokens().refresh(req.body);
    return ScriptedReply::json(status, body);
  });
  testing::JoinedWork work;
  work.on_leave([&] {
    gate.release();
    // Should the renewal never be settled, the end of the session ends
    // the waits, so that the test fails rather than hangs.
    (void)clear_session(ctx, SessionEndReason::RefreshRejected);
  });
  constexpr int kCallers = 3;
  std::vector<TokenAnswer> answers;
  for (int i = 0; i < kCallers; ++i)
    answers.push_back(work.task<Result<std::string>>([&ctx] { return access_token(ctx); }));
  ASSERT_TRUE(h.service.wait_for("/v1/auth/refresh", 1, testing::soon()));
  ASSERT_TRUE(wait_until([&] { return auth.renewal_waiters() == kCallers; }))
      << auth.renewal_waiters() << " callers wait for the renewal";
  gate.release();

  std::vector<bool> ended;
  ASSERT_TRUE(wait_for_answers(answers, ended, kCallers, [](const Result<std::string>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "INTERNAL");
  })) << "the callers still wait for a renewal whose thread has left";
  EXPECT_EQ(auth.renewal_waiters(), -1) << "the renewal is still under way";
  EXPECT_EQ(auth.renewals.wait_until(testing::soon()), 0u);

  // The next caller renews anew, with the token the service rotated to.
  auto next = access_token(ctx);
  ASSERT_TRUE(next.ok()) << next.error().code;
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 2u);
  EXPECT_TRUE(auth.logged_in());
}

// A sign-in while a renewal of the earlier session hangs: its waiters get
// the new session's token, and the late renewal changes nothing of it.
TEST(RenewalTest, ASignInDuringAHungRenewalHandsItsWaitersTheNewToken) {
  Gate gate;
  SessionHarness h;
  h.restored_session();
  hold_renewals(h, gate);
  testing::JoinedWork work;
  work.on_leave([&] {
    gate.release();
    (void)h.auth.revocations.wait_until(testing::soon());
  });
  constexpr int kCallers = 4;
  auto answers = ask_for_tokens(work, h, kCallers);
  ASSERT_TRUE(h.service.wait_for("/v1/auth/refresh", 1, testing::soon()));
  ASSERT_TRUE(wait_until([&] { return h.auth.renewal_waiters() == kCallers; }));

  auto [status, body] = h.service.tokens().issue_reply("anna@clinic.ru");
  ASSERT_EQ(status, 200);
  auto signed_in = complete_sign_in(h.sctx, nlohmann::json::parse(body));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().code;
  const std::string fresh = *h.cached_token();
  const std::string stored = h.store->entry(kStoredTarget)->secret;

  // Every one, the one that began the renewal too, while the service still
  // holds its request.
  std::vector<bool> ended;
  ASSERT_TRUE(wait_for_answers(answers, ended, kCallers, [&fresh](const Result<std::string>& r) {
    ASSERT_TRUE(r.ok()) << r.error().code;
    EXPECT_EQ(r.value(), fresh);
  }, kBeforeTheRequestsTimeOut)) << "a caller still waits for the renewal's request";
  gate.release();
  EXPECT_EQ(h.auth.renewals.wait_until(testing::soon()), 0u);
  EXPECT_EQ(h.auth.revocations.wait_until(testing::soon()), 0u);
  // What the late renewal brought back is revoked: the service takes only
  // the new session's refresh token.
  EXPECT_THAT(h.service.tokens().valid_refresh_tokens(), ::testing::ElementsAre(stored));
  EXPECT_EQ(h.cached_token(), fresh);
  EXPECT_EQ(h.store->entry(kStoredTarget)->secret, stored);
  EXPECT_TRUE(h.auth.logged_in());
}

// A renewal whose read of the stored token a sign-in overtakes: the token
// it then reads is the new session's and is not sent; the new session's
// first renewal spends it and the user stays signed in.
TEST(RenewalTest, ARenewalNeverSpendsTheSessionThatBeganWhileItReadTheStore) {
  Gate reading, go;
  SessionHarness h;
  h.restored_session();
  std::atomic<bool> hold{true};
  h.store->on_read([&] {
    if (!hold.exchange(false)) return;
    reading.release();
    go.wait();
  });
  testing::JoinedWork work;
  work.on_leave([&] { go.release(); });
  auto answers = ask_for_tokens(work, h, 1);
  reading.wait();

  auto [status, body] = h.service.tokens().issue_reply("anna@clinic.ru");
  ASSERT_EQ(status, 200);
  auto signed_in = complete_sign_in(h.sctx, nlohmann::json::parse(body));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().code;
  const std::string fresh = *h.cached_token();
  const std::string stored = h.store->entry(kStoredTarget)->secret;
  go.release();

  auto got = answers[0].recv_for(60s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok()) << got.value->error().code;
  EXPECT_EQ(got.value->value(), fresh);
  EXPECT_EQ(h.auth.revocations.wait_until(testing::soon()), 0u);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 0u) << "a renewal sent the new session's refresh token";
  EXPECT_EQ(h.store->entry(kStoredTarget)->secret, stored);

  // The new session's own renewal, once its token is due.
  h.clock.advance(std::chrono::hours(24 * 8));
  auto renewed = access_token(h.sctx);
  ASSERT_TRUE(renewed.ok()) << renewed.error().code;
  EXPECT_NE(renewed.value(), fresh);
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
}

// Another program holds a lock of history.json.lock for 30 s while a run
// is recorded: the sign-out and whoever wants the token (an AI engine
// call) answer at once all the same.
TEST(RenewalTest, AnotherProgramsHistoryLockHoldsUpNeitherTheSignOutNorTheToken) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  SessionHarness h;
  auto issued = h.signed_in(3600s);
  HistoryEntry run;
  run.id = "earlier";
  ASSERT_TRUE(append_history_entry(h.storage, run).ok());
  // The earlier run is merged by the history writer, which holds the lock
  // while it does: the other program takes it once that is done.
  ASSERT_TRUE(wait_for_history_writer(h.storage, std::chrono::milliseconds(60000)));
  testing::write_file(h.profile_path(), "{}");
  testing::ForeignFileLock foreign(h.data.path() / "history.json.lock", LOCK_SH, 30s);
  ASSERT_TRUE(foreign.held());
  const auto bound = 15s;  // half the hold

  std::atomic<bool> recorded{false};
  Clock::duration token_took{}, signout_took{}, after_took{};
  {
    testing::JoinedWork work;
    work.thread([&] {
      HistoryEntry e;
      e.id = "while-held";
      EXPECT_TRUE(append_history_entry(h.storage, e).ok());
      recorded = true;
    });
    // Signed in and out again and again while the run's write is under way,
    // and once more after it ended.
    for (;;) {
      const bool last = recorded.load();
      auto started = Clock::now();
      auto token = access_token(h.sctx);
      token_took = std::max(token_took, Clock::now() - started);
      ASSERT_TRUE(token.ok()) << token.error().code;
      EXPECT_EQ(token.value(), issued.access_token);

      started = Clock::now();
      auto out = auth_logout(h.sctx);
      signout_took = std::max(signout_took, Clock::now() - started);
      ASSERT_TRUE(out.ok()) << out.error().code;

      started = Clock::now();
      auto after = access_token(h.sctx);
      after_took = std::max(after_took, Clock::now() - started);
      ASSERT_FALSE(after.ok());
      EXPECT_EQ(after.error().code, "AUTH_REQUIRED");
      if (last || signout_took >= bound) break;
      issued = h.signed_in(3600s);
      testing::write_file(h.profile_path(), "{}");
    }
  }
  std::printf("with the history lock held elsewhere: token at most %lld ms, auth_logout at most %lld ms, token after at most %lld ms\n",
              ms(token_took), ms(signout_took), ms(after_took));
  EXPECT_LT(token_took, bound);
  EXPECT_LT(signout_took, bound) << "the sign-out waited for the other program's lock";
  EXPECT_LT(after_took, bound);
  EXPECT_TRUE(recorded.load());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(h.store->entry(kStoredTarget));
}

}  // namespace
}  // namespace talmira
