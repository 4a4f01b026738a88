#include "service/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "service/session_harness.h"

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
  std::lock_guard held(h.auth.token_lock);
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
  std::optional<std::string> a, b;
  std::thread ta([&] { a = access_token(h.sctx).value(); });
  std::thread tb([&] { b = access_token(h.sctx).value(); });
  ta.join();
  tb.join();
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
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
  EXPECT_TRUE(h.auth.logged_in.load());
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
  EXPECT_TRUE(h.auth.logged_in.load());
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
  h.auth.logged_in.store(true);
  auto r = access_token(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  EXPECT_EQ(h.service.requests().size(), 0u);
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  EXPECT_FALSE(h.auth.logged_in.load());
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
    EXPECT_TRUE(h.auth.logged_in.load());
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
  EXPECT_TRUE(h.auth.logged_in.load());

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
  std::lock_guard lock(h.auth.profile_lock);
  ASSERT_TRUE(h.auth.profile_cache.profile);
  EXPECT_EQ(h.auth.profile_cache.profile->user.email, "new@x");
  EXPECT_EQ(h.auth.profile_cache.profile->organization.name, "Клиника");
  EXPECT_TRUE(h.auth.profile_cache.confirmed);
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
  h.auth.logged_in.store(true);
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
  {
    std::lock_guard lock(h.auth.profile_lock);
    h.auth.profile_cache = ProfileCache{p, false};
  }
  EXPECT_EQ(auth_json(h.auth), kSignedOut);  // the cache is not looked at while signed out
  h.auth.logged_in.store(true);
  EXPECT_EQ(auth_json(h.auth),
            R"({"logged_in":true,"user":{"id":"1","email":"a@x","full_name":null,"email_verified":false},)"
            R"("organization":{"id":"2","name":"O"},"from_cache":true})");
  {
    std::lock_guard lock(h.auth.token_lock);
    clear_session(h.sctx, h.auth.token_cache);
  }
  EXPECT_EQ(auth_json(h.auth), kSignedOut);
}

}  // namespace
}  // namespace talmira
