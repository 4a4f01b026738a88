// The page's pass-through to the allowed service routes, against the local
// HTTPS service with its account routes.
#include "service/passthrough.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/lib.h"
#include "base/log.h"
#include "fixtures/account_routes.h"
#include "service/session_harness.h"

namespace talmira {
namespace {

using nlohmann::json;
using testing::AccountRoutes;
using namespace std::chrono_literals;

// Every route refusal shows this same text; the details tell which method and path were asked for.
constexpr const char* kRefused = "Этот запрос к серверу недоступен из интерфейса программы.";

// A signed-in session with the account routes in place. The routes are declared first and need the
// base's service, which exists by then. The online flag is set directly, so no health probe is
// needed that would add to the request log.
struct PassHarness : testing::SessionHarness {
  AccountRoutes routes{service};
  testing::IssuedTokens tokens = signed_in();
  PassHarness() { net.online.store(true); }
};

// The other three fields stay empty; tests that need a query, a key or a body set them on the
// result.
PassthroughArgs args(std::string method, std::string path) { return PassthroughArgs{std::move(method), std::move(path), {}, {}, {}}; }

TEST(PassthroughTest, RouteRefusalsCarryTheMethodAndPath) {
  // The expected details are listed apart from the input because long values are cut before they
  // are put into the error.
  struct Case {
    const char* method;
    std::string path;
    const char* detail_method;
    std::string detail_path;
  };
  // 4 + 197 = 201 bytes, one more than the 200 that are kept. The detail therefore holds the first
  // 200 bytes and an ellipsis.
  const std::string long_path = "/v1/" + std::string(197, 'a');  // 201 bytes
  // Paths are matched exactly: a trailing slash, a doubled slash, capitals, a leading blank or a
  // query in the path is enough for refusal. A method is cut after 10 characters, so the 12
  // letters end in an ellipsis after "j". The details repeat the method as given, with " put "
  // keeping its blanks and small letters.
  const Case cases[] = {
      {"PUT", "/v1/me", "PUT", "/v1/me"},
      {"DELETE", "/v1/ai/status", "DELETE", "/v1/ai/status"},
      {"GET", "/v1/me/", "GET", "/v1/me/"},
      {"GET", "/v1//me", "GET", "/v1//me"},
      {"GET", "/V1/ME", "GET", "/V1/ME"},
      {"GET", "/v1/me?x=1", "GET", "/v1/me?x=1"},
      {"GET", "/v2/me", "GET", "/v2/me"},
      {"GET", "/v1/../healthz", "GET", "/v1/../healthz"},
      {"GET", "/v1/me/extra", "GET", "/v1/me/extra"},
      {"GET", " /v1/me", "GET", " /v1/me"},
      {"GET", "@127.0.0.2/x", "GET", "@127.0.0.2/x"},
      {"GET", "/v1", "GET", "/v1"},
      {"GET", "", "GET", ""},
      {"POST", "/v1/me", "POST", "/v1/me"},
      {"GET", "/v1/support/chat", "GET", "/v1/support/chat"},
      {"GET", long_path, "GET", std::string(long_path.substr(0, 200)) + "…"},
      {"abcdefghijkl", "/v1/me", "abcdefghij…", "/v1/me"},
      {" put ", "/v1/me", " put ", "/v1/me"},
  };
  PassHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = api_request(h.sctx, args(c.method, c.path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
    EXPECT_EQ(r.error().code, "METHOD_NOT_ALLOWED");
    EXPECT_EQ(r.error().message, kRefused);
    ASSERT_TRUE(r.error().details.has_value());
    EXPECT_EQ(r.error().details->at("method"), c.detail_method);
    EXPECT_EQ(r.error().details->at("path"), c.detail_path);
  }
  // Refusals are decided locally, so none of the cases above may have reached the service.
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(PassthroughTest, RoutesMethodsAndTimeouts) {
  struct Case {
    const char* method;
    const char* path;
    HttpMethod sent;
    std::chrono::seconds timeout;
    PassthroughPlan::AfterStep after;
  };
  using A = PassthroughPlan::AfterStep;
  // Methods, unlike paths, are trimmed and matched without regard to case: " get\t" and "GeT" both
  // become GET. The support chat gets 90 s where the others get 30 s, and two routes have a step
  // to follow the reply.
  const Case cases[] = {
      {" get\t", "/v1/me", HttpMethod::Get, 30s, A::Profile},
      {"GeT", "/v1/ai/status", HttpMethod::Get, 30s, A::None},
      {"post", "/v1/support/chat", HttpMethod::Post, 90s, A::None},
      {"POST", "/v1/auth/verify-email", HttpMethod::Post, 30s, A::EmailVerified},
      {"POST", "/v1/auth/resend-code", HttpMethod::Post, 30s, A::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Planning works from the arguments alone, so this test needs neither a session nor a service.
    auto plan = plan_passthrough(args(c.method, c.path));
    ASSERT_TRUE(plan.ok()) << plan.error().code;
    EXPECT_EQ(plan->request.method, c.sent);
    EXPECT_EQ(plan->request.path, c.path);
    EXPECT_EQ(plan->request.timeout, c.timeout);
    EXPECT_EQ(plan->request.auth, AuthMode::Required);
    EXPECT_EQ(plan->after, c.after);
  }
}

TEST(PassthroughTest, QueryAndIdempotencyKey) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<std::string> key;
    const char* code;        // nullptr: sent
    bool with_details;
  };
  const std::string key128(128, 'k');
  // The allowed key is 7 characters of different kinds plus 121 times "k", which is 128, the
  // longest length accepted. An empty query or an empty key counts as none, but a query entry is
  // refused even when its value is empty. In the last case both are wrong and the query's error
  // wins, which fixes the order of the checks.
  const Case cases[] = {
      {"no query, no key", std::nullopt, std::nullopt, nullptr, false},
      {"empty query", std::map<std::string, std::string>{}, std::nullopt, nullptr, false},
      {"an undeclared key with an empty value", std::map<std::string, std::string>{{"limit", ""}}, std::nullopt,
       "METHOD_NOT_ALLOWED", false},
      {"an undeclared key", std::map<std::string, std::string>{{"a", "1"}}, std::nullopt, "METHOD_NOT_ALLOWED", false},
      {"empty key", std::nullopt, std::string(""), nullptr, false},
      {"128 allowed characters", std::nullopt, "Aa0-.:_" + key128.substr(7), nullptr, false},
      {"129 characters", std::nullopt, key128 + "k", "INVALID_INPUT", false},
      {"a blank", std::nullopt, std::string("a b"), "INVALID_INPUT", false},
      {"a slash", std::nullopt, std::string("a/b"), "INVALID_INPUT", false},
      {"the query before the key", std::map<std::string, std::string>{{"a", "1"}}, std::string("a b"),
       "METHOD_NOT_ALLOWED", false},
  };
  PassHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One harness serves all cases, so the log is emptied each time; the counts below then belong
    // to the current case alone.
    h.service.clear_log();
    PassthroughArgs a = args("POST", "/v1/support/chat");
    a.query = c.query;
    a.idempotency_key = c.key;
    auto r = api_request(h.sctx, a);
    if (c.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      // Unlike a refused route, a bad query or key carries no details, although the query error
      // has the same code.
      EXPECT_FALSE(r.error().details.has_value());
      if (std::string(c.code) == "INVALID_INPUT") {
        EXPECT_EQ(r.error().message, "Некорректный ключ идемпотентности.");
      }
      EXPECT_TRUE(h.service.requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().code;
    auto sent = h.service.requests_to("/v1/support/chat");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "");
    // An empty key is accepted but must not be sent as an empty header.
    if (c.key && !c.key->empty()) {
      EXPECT_EQ(sent[0].header("idempotency-key"), *c.key);
    } else {
      EXPECT_FALSE(sent[0].header("idempotency-key").has_value());
    }
  }
}

TEST(PassthroughTest, BodiesAndReplies) {
  PassHarness h;
  // POST without a body sends {}; GET never sends one.
  auto resent = api_request(h.sctx, args("POST", "/v1/auth/resend-code"));
  ASSERT_TRUE(resent.ok());
  // The page gets the status and the parsed body together, with the status first. The text
  // comparison checks that order too.
  EXPECT_EQ(resent.value().dump(), R"({"status":200,"body":{"status":"sent"}})");
  EXPECT_EQ(h.service.requests_to("/v1/auth/resend-code")[0].body, "{}");

  PassthroughArgs ai = args("GET", "/v1/ai/status");
  // A body given with a GET is dropped without an error: the request has neither content nor a
  // content type.
  ai.body = json{{"x", 1}};
  auto status = api_request(h.sctx, ai);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().dump(), R"({"status":200,"body":{"available":true,"remaining":100}})");
  auto got = h.service.requests_to("/v1/ai/status")[0];
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(got.header("content-type").has_value());
  // The token comes from the session; the page supplies none.
  EXPECT_EQ(got.bearer(), h.tokens.access_token);

  PassthroughArgs chat = args("POST", "/v1/support/chat");
  chat.body = json{{"messages", json::array({{{"role", "user"}, {"text", "Как загрузить файл?"}}})}};
  ASSERT_TRUE(api_request(h.sctx, chat).ok());
  EXPECT_EQ(h.service.requests_to("/v1/support/chat")[0].body,
            R"({"messages":[{"role":"user","text":"Как загрузить файл?"}]})");

  // A reply without content is still a success, and the page receives null as its body.
  h.routes.status(AccountRoutes::kAiStatus, 204);
  auto empty = api_request(h.sctx, args("GET", "/v1/ai/status"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().dump(), R"({"status":204,"body":null})");

  // An error reply does not come back as a status and a body. It becomes an error that keeps the
  // service's own code and the HTTP status.
  h.routes.status(AccountRoutes::kAiStatus, 404, R"({"error":{"code":"NO_PLAN","message":"Нет тарифа."}})");
  auto missing = api_request(h.sctx, args("GET", "/v1/ai/status"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Http);
  EXPECT_EQ(missing.error().code, "NO_PLAN");
  EXPECT_EQ(missing.error().status, 404);

  // A reply that cannot be read ends as INTERNAL, so the page never gets a half-read body.
  h.routes.malformed(AccountRoutes::kAiStatus);
  auto unreadable = api_request(h.sctx, args("GET", "/v1/ai/status"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, "INTERNAL");
}

TEST(PassthroughTest, ProfileRouteReplacesTheCachedProfile) {
  PassHarness h;
  auto r = api_request(h.sctx, args("GET", "/v1/me"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["body"]["user"]["email"], "anna@clinic.ru");
  // Asking for the profile this way also updates the session: the page is told once, and the
  // cached copy counts as confirmed because it came from the service.
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  ProfileCache cached = h.auth.profile().first;
  ASSERT_TRUE(cached.profile.has_value());
  EXPECT_TRUE(cached.confirmed);
}

TEST(PassthroughTest, VerifiedAddressReloadsTheProfile) {
  struct Case {
    const char* name;
    bool cached;
    bool reload_fails;
  };
  // The cases differ in what is cached beforehand and in whether the reload works. The last needs
  // a cached profile, because that copy is all that is left to mark as verified when the reload
  // fails.
  for (const Case& c : {Case{"no profile cached", false, false}, Case{"cached, unconfirmed", true, false},
                        Case{"reload fails", true, true}}) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    PassHarness h;
    h.routes.status(AccountRoutes::kVerify, 200, R"({"status":"verified"})");
    // The address is not verified and the full name is missing here, so a verified address or the
    // name "Анна" later on cannot come from this copy.
    const Profile unverified{UserInfo{"42", "anna@clinic.ru", std::nullopt, false}, OrganizationInfo{"7", "Клиника"}};
    // The last argument stores the profile as unconfirmed, so a confirmed one afterwards must be
    // due to the reload.
    if (c.cached) save_profile(h.sctx, unverified, false);
    // The verification itself still succeeds; only the profile request that follows it gets a 503.
    if (c.reload_fails) h.routes.status(AccountRoutes::kMe, 503);

    PassthroughArgs a = args("POST", "/v1/auth/verify-email");
    a.body = json{{"code", "123456"}};
    auto r = api_request(h.sctx, a);
    // The page gets the verification's reply in all three cases. A failed reload is only logged,
    // since the address has been verified by then.
    ASSERT_TRUE(r.ok()) << r.error().code;
    EXPECT_EQ(r.value().dump(), R"({"status":200,"body":{"status":"verified"}})");
    EXPECT_EQ(h.service.count("/v1/me"), 1u);
    auto events = h.app->events_named("auth://changed");
    ASSERT_FALSE(events.empty());
    // Only the last event is checked, as earlier saves may send their own. It must describe the
    // session as it stands at the end. Both sides are compared as parsed JSON, so the order of
    // members does not matter.
    EXPECT_EQ(events.back().payload, json::parse(write_auth_status(auth_status_snapshot(h.auth)).dump()));
    ProfileCache cached = h.auth.profile().first;
    if (c.reload_fails) {
      EXPECT_TRUE(capture.contains("profile reload after e-mail verification failed: HTTP_503"));
      ASSERT_TRUE(cached.profile.has_value());
      EXPECT_TRUE(cached.profile->user.email_verified);  // saved before the reload
      EXPECT_FALSE(cached.confirmed);
      // The mark must be in the profile file too, not just in memory, so that it is still there
      // when the file is read again.
      auto file = read_profile_text(testing::read_file(h.profile_path()));
      ASSERT_TRUE(file.ok());
      EXPECT_TRUE(file.value().user.email_verified);
    } else {
      // The reload's answer (the service's record of the account) is cached.
      ASSERT_TRUE(cached.profile.has_value());
      // The name was missing from the cached copy, so finding it shows that the whole profile was
      // replaced and not just the verified mark.
      EXPECT_EQ(cached.profile->user.full_name, "Анна");
      EXPECT_TRUE(cached.confirmed);
    }
  }
}

// The plain harness is used here because it has no signed-in session. The online flag is on, so
// the error cannot be about the connection.
TEST(PassthroughTest, SignedOutEveryRouteFailsBeforeSending) {
  testing::SessionHarness h;
  AccountRoutes routes{h.service};
  h.net.online.store(true);
  // These five are allowed routes, so what stops them is the missing session and not the route
  // check. The first pair is spelled out because the type of the others is deduced from it.
  for (auto [method, path] : {std::pair{"GET", "/v1/me"}, {"GET", "/v1/ai/status"}, {"POST", "/v1/support/chat"},
                              {"POST", "/v1/auth/verify-email"}, {"POST", "/v1/auth/resend-code"}}) {
    SCOPED_TRACE(path);
    auto r = api_request(h.sctx, args(method, path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  }
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(SendOnceTest, PathMustBeAbsolute) {
  // Joined to the base as text, "@host/x" would name another host.
  testing::ApiHarness h;
  // None of these begins with a slash. Appended to the base, ".evil.example/x" could lengthen the
  // host name and "v1/me" would run into the host or port.
  for (const char* path : {"@127.0.0.2/x", ".evil.example/x", "", "v1/me"}) {
    SCOPED_TRACE(path);
    // A token goes along because it is what another host would receive if such a path were
    // accepted.
    auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, path), std::string("secret-token"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "INTERNAL");
    EXPECT_EQ(r.error().message, "Не удалось сформировать запрос к серверу.");
  }
  EXPECT_TRUE(h.service.requests().empty());
  // The same function accepts a path that starts with a slash, even without a token, so the
  // refusals above are due to the path.
  EXPECT_TRUE(send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/healthz"), std::nullopt).ok());
}

TEST(PassthroughCommandTest, PageReadsStatusThenBody) {
  testing::TestService service;
  AccountRoutes routes(service);
  testing::TempDir tmp;
  // The state is put together by hand here, because the command is run by its name as the page
  // does it and not through the session harness.
  AppState state(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp.path(), tmp / "out", "Linux",
                 testing::make_client(service.base_url(), service.ca_file().string()),
                 std::make_shared<testing::FakeCredentialStore>(), nullptr);
  testing::IssuedTokens t = service.tokens().issue("anna@clinic.ru");
  state.auth.seed_signed_in(true);
  // The token is valid for an hour by the session's own clock, so the request can use it as it is
  // and no renewal is needed.
  state.auth.seed_token(t.access_token, state.auth.config.now() + std::chrono::hours(1));
  // The page may send null for arguments it does not use; here a null key and a null query count
  // as absent. The method is in small letters and still matches.
  Reply r = run_command("api_request",
                        json{{"method", "post"}, {"path", "/v1/support/chat"}, {"body", {{"q", "?"}}},
                             {"idempotency_key", nullptr}, {"query", nullptr}},
                        state);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"status":200,"body":{"reply":"Загрузите выгрузку из 1С на первом шаге."}})");
}

}  // namespace
}  // namespace talmira
