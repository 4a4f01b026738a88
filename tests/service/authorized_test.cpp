/*
 * Drives send_authorized and call against a local test service and checks what each AuthMode does
 * when the token is missing, refused or cannot be renewed. A test builds its own SessionHarness,
 * sets the starting state by signing in, revoking tokens or replacing a route, and then sends its
 * requests. The evidence is the result, the requests the service logged, and the session left in
 * h.auth, the profile file and the credential store. The request counts matter as much as the
 * result, since an extra retry or a token sent by mistake shows up there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "service/api.h"
#include "service/auth.h"
#include "base/log.h"
#include "service/session_harness.h"

namespace talmira {
namespace {

using testing::LoggedRequest;
using testing::ScriptedReply;
using testing::SessionHarness;
using testing::kStoredTarget;
using namespace std::chrono_literals;

ApiRequest get(const std::string& path, AuthMode mode) {
  auto r = ApiRequest::make(HttpMethod::Get, path);
  r.auth = mode;
  return r;
}

// A route that always rejects the token, counting what it was sent.
void always_unauthorized(SessionHarness& h, const std::string& path) {
  // The handler ignores the request, so a renewed token is refused just like the old one. That is
  // what takes send_authorized past its first retry.
  h.service.on("GET", path, [](const LoggedRequest&) { return ScriptedReply::json(401, R"({"error":{}})"); });
}

TEST(SendAuthorizedTest, ConcurrentRejectionsCauseOneRefresh) {
  SessionHarness h;
  auto stale = h.signed_in();
  // The refresh token stays valid, so /v1/me refuses the call but the renewal can succeed.
  h.service.tokens().revoke_access(stale.access_token);
  // The replaced route still renews through the service's token table, so the new token is
  // accepted on the retry; the delay is the only addition.
  h.service.on("POST", "/v1/auth/refresh", [&](const LoggedRequest& req) {
    auto [status, body] = h.service.tokens().refresh(req.body);
    ScriptedReply r = ScriptedReply::json(status, body);
    r.delay = 300ms;  // the second rejection arrives while the first renews
    return r;
  });
  // Both start as errors, so the ASSERTs below fail if a thread stored no response. Each thread
  // writes its own variable, and both are read after the joins, so no lock is needed.
  Result<ApiResponse> a = AppError{}, b = AppError{};
  std::thread ta([&] { a = call(h.sctx, get("/v1/me", AuthMode::Required)); });
  std::thread tb([&] { b = call(h.sctx, get("/v1/me", AuthMode::Required)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.error().code;
  ASSERT_TRUE(b.ok()) << b.error().code;
  EXPECT_EQ(a->body["user"]["email"], "anna@clinic.ru");
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);

  auto me = h.service.requests_to("/v1/me");
  // Two calls with two sends each: the stale token refused, the renewed one accepted. A thread
  // that started after the renewal would send once and make it three.
  ASSERT_EQ(me.size(), 4u);
  std::set<std::string> tokens;
  for (const auto& r : me) tokens.insert(*r.bearer());
  EXPECT_EQ(tokens.size(), 2u);  // the stale one, then the one renewal for both
  EXPECT_EQ(tokens.count(stale.access_token), 1u);
}

TEST(SendAuthorizedTest, RejectedRefreshEndsTheSession) {
  SessionHarness h;
  auto t = h.signed_in();
  h.service.tokens().revoke_access(t.access_token);
  h.service.tokens().revoke_refresh(t.refresh_token);
  // The content does not matter here; the file has to exist beforehand for its removal to prove
  // anything.
  testing::write_file(h.profile_path(), "{}");
  auto r = call(h.sctx, get("/v1/me", AuthMode::Required));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "UNAUTHORIZED");
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(h.store->entry(kStoredTarget));
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  // One send: after a refused renewal the request is not repeated.
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
}

TEST(SendAuthorizedTest, SecondRejectionEndsTheSessionAndOptionalFallsBackToNoToken) {
  // Declared before the harness, so the scan for tokens at the end also covers what is logged
  // while signing in.
  log::Capture capture;
  SessionHarness h;
  h.signed_in();
  testing::write_file(h.profile_path(), "{}");
  always_unauthorized(h, "/v1/chat");

  auto r = send_authorized(h.sctx, get("/v1/chat", AuthMode::Optional));
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->status, 401);  // the tokenless answer is returned as it is
  auto sent = h.service.requests_to("/v1/chat");
  // The first token, the renewed token, then none. This is an ASSERT because the indexing below
  // needs all three.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].bearer());
  EXPECT_TRUE(sent[1].bearer());
  EXPECT_NE(*sent[0].bearer(), *sent[1].bearer());
  EXPECT_FALSE(sent[2].header("authorization"));
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);

  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(h.store->entry(kStoredTarget));
  // One announcement from the renewal, one from the end of the session.
  ASSERT_EQ(h.app->count("auth://changed"), 2u);
  EXPECT_EQ(h.app->events_named("auth://changed").back().payload["logged_in"], false);
  EXPECT_TRUE(capture.contains("/v1/chat rejected a freshly refreshed token; ending session"));
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.text.find("access-"), std::string::npos) << rec.text;
    EXPECT_EQ(rec.text.find("refresh-"), std::string::npos) << rec.text;
  }
}

TEST(SendAuthorizedTest, SecondRejectionOfRequiredIsUnauthorized) {
  SessionHarness h;
  h.signed_in();
  always_unauthorized(h, "/v1/chat");
  auto r = send_authorized(h.sctx, get("/v1/chat", AuthMode::Required));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(r.error().code, "UNAUTHORIZED");
  // Two sends, where Optional makes three: Required has no tokenless attempt to fall back on.
  EXPECT_EQ(h.service.count("/v1/chat"), 2u);
  EXPECT_FALSE(h.auth.logged_in());
}

TEST(SendAuthorizedTest, TokenlessRejectionIsReturnedUnchanged) {
  SessionHarness h;
  h.signed_in();
  // The stored token is left off although a session exists. The 401 therefore says nothing about
  // that session, which is neither renewed nor ended.
  auto r = send_authorized(h.sctx, get("/v1/me", AuthMode::None));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(h.service.requests_to("/v1/me").at(0).header("authorization"));
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 0u);
  EXPECT_TRUE(h.auth.logged_in());
}

TEST(SendAuthorizedTest, RequiredWhileSignedOutSendsNothing) {
  SessionHarness h;
  auto r = call(h.sctx, get("/v1/me", AuthMode::Required));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  EXPECT_EQ(h.service.requests().size(), 0u);
  // Optional while signed out simply goes without a token.
  auto o = send_authorized(h.sctx, get("/healthz", AuthMode::Optional));
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(h.service.requests_to("/healthz").at(0).header("authorization"));
}

TEST(SendAuthorizedTest, OptionalWhenTheTokenCannotBeHad) {
  SessionHarness h;
  // Refresh offline: the request is not sent, the network error comes back.
  h.restored_session();
  // Nothing listens on this port, so the renewal fails while connecting. The offline context
  // shares h's auth, net and storage, so the second half goes on with the same session.
  ApiClient closed = testing::make_client("https://127.0.0.1:" + std::to_string(testing::unused_local_port()),
                                          h.service.ca_file().string());
  ServiceContext offline{ApiContext{closed, h.net, *h.app}, h.auth, h.storage};
  auto r = send_authorized(offline, get("/v1/chat", AuthMode::Optional));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "OFFLINE");

  // Refresh rejected: the session ends and the request goes without a token.
  h.service.script("POST", "/v1/auth/refresh", ScriptedReply::json(401, ""));
  h.service.script("GET", "/v1/chat", ScriptedReply::json(200, R"({"reply":"ok"})"));
  auto o = send_authorized(h.sctx, get("/v1/chat", AuthMode::Optional));
  ASSERT_TRUE(o.ok()) << o.error().code;
  EXPECT_EQ(o->status, 200);
  // Index 0 is the first /v1/chat the service saw, so the offline attempt did not reach it and no
  // token was tried before this request.
  EXPECT_FALSE(h.service.requests_to("/v1/chat").at(0).header("authorization"));
  EXPECT_FALSE(h.auth.logged_in());
}

TEST(SendAuthorizedTest, RenewalFailureOtherThanSessionIsReturned) {
  SessionHarness h;
  auto t = h.signed_in();
  h.service.tokens().revoke_access(t.access_token);
  // A 503 does not say the refresh token is bad, so the session has to survive. Even Optional gets
  // the error back instead of a tokenless attempt.
  h.service.script("POST", "/v1/auth/refresh", ScriptedReply::json(503, ""));
  auto r = send_authorized(h.sctx, get("/v1/me", AuthMode::Optional));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "HTTP_503");
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
}

TEST(CallTest, NonSuccessStatusBecomesTheHttpError) {
  SessionHarness h;
  h.signed_in();
  // The code in the body becomes the error's code, while the empty 503 body above gave HTTP_503.
  // The status is kept beside it.
  h.service.script("GET", "/v1/memory", ScriptedReply::json(404, R"({"error":{"code":"NO_MEMORY"}})"));
  auto r = call(h.sctx, get("/v1/memory", AuthMode::Required));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "NO_MEMORY");
  EXPECT_EQ(r.error().status, 404);
}

}  // namespace
}  // namespace talmira
