// Sign-in, registration and sign-out against the local HTTPS service, with
// the real Secret Service as the credential store (see
// tests/keyring-session.sh); the in-memory store only where a store
// failure must be forced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "base/log.h"
#include "service/account_harness.h"
#include "service/registration.h"
#include "service/signin.h"
#include "service/signout.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

using nlohmann::json;
using testing::AccountHarness;
using testing::AccountRoutes;
using testing::anna_json;
using testing::kAnna;
using testing::signed_out_json;
using namespace std::chrono_literals;

// Turns success and failure into one string, so a single comparison covers both. A failure reads
// like "error KEYRING_ERROR", which can never equal a JSON status, and the failed expectation then
// shows the code.
std::string dump(const Result<AuthStatus>& r) {
  return r.ok() ? write_auth_status(r.value()).dump() : "error " + r.error().code;
}

// --- sign-in --------------------------------------------------------------------

TEST(SignInTest, LoginStoresTheSessionAndAnnouncesIt) {
  AccountHarness h;
  // The blanks, tab and newline around the address must be gone both from the request body and
  // from the record compared here.
  EXPECT_EQ(dump(auth_login(h.sctx, " \tanna@clinic.ru\n", "pw")), anna_json(false));

  auto sent = h.service.requests_to("/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as bytes, so the member order counts: email before password, with no
  // other members.
  EXPECT_EQ(sent[0].body, R"({"email":"anna@clinic.ru","password":"pw"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_EQ(h.service.count("/v1/me"), 0u);  // the reply carried both records

  // The refresh token is in the credential store, the access token works.
  auto stored = h.stored_token();
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, ::testing::StartsWith("refresh-"));
  ASSERT_TRUE(h.cached_token().has_value());
  // Asks the service's own token table, so a cached string that the service never issued would
  // fail here even though it is present.
  EXPECT_TRUE(h.service.tokens().access_valid(*h.cached_token()));
  EXPECT_TRUE(std::filesystem::exists(h.profile_path()));
  auto events = h.app->events_named("auth://changed");
  ASSERT_EQ(events.size(), 1u);
  // Both sides are compared as parsed JSON, so member order does not matter here, unlike in the
  // dump comparison above.
  EXPECT_EQ(events[0].payload, json::parse(anna_json(false)));
}

// Puts each expires_in text into a scripted login reply and measures the lifetime the cached token
// ends up with. A refused value must refuse the whole sign-in, not just fall back to a default.
TEST(SignInTest, LifetimeFromExpiresIn) {
  struct Case {
    const char* expires;  // the member's JSON text, or nullptr to leave it out
    std::optional<int> lifetime_s;  // nothing: the reply is refused
  };
  // The lifetime is held between 30 s and 604800 s: 29 becomes 30, 31 stays 31, 604801 becomes
  // 604800. A missing or null member counts as 1800. A negative number, a fraction or a quoted
  // number is refused.
  const Case cases[] = {
      {"0", 30},          {"29", 30},   {"31", 31},          {"604800", 604800}, {"604801", 604800},
      {"99999999999", 604800}, {nullptr, 1800}, {"null", 1800}, {"-1", std::nullopt}, {"30.5", std::nullopt},
      {"\"60\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires ? c.expires : "absent");
    AccountHarness h;
    // The reply is joined as text so that the value reaches the parser exactly as written in the
    // table, quotes and decimal point included.
    std::string body = R"({"access_token":"a1","refresh_token":"r1")";
    if (c.expires) body += std::string(R"(,"expires_in":)") + c.expires;
    body += std::string(R"(,"user":)") + testing::kUserJson + R"(,"organization":)" + testing::kOrgJson + "}";
    h.routes.status(AccountRoutes::kLogin, 200, body);
    auto r = auth_login(h.sctx, kAnna, "pw");
    // For a refused reply the test checks every place a session could leave a trace: the sign-in
    // state, the credential store and the announcements. The tokens in the reply were well formed,
    // so keeping them would be easy to miss.
    if (!c.lifetime_s) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "INTERNAL");
      EXPECT_EQ(r.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
      EXPECT_FALSE(h.auth.logged_in());
      EXPECT_FALSE(h.stored_token().has_value());
      EXPECT_EQ(h.app->count("auth://changed"), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().code;
    // An exact comparison works because the token clock moves only by hand: no time passes between
    // the sign-in and this line, however slow the run.
    EXPECT_EQ(h.auth.token().expires_at - h.clock.now(), std::chrono::seconds(*c.lifetime_s));
  }
}

TEST(SignInTest, ShortLivedTokenIsRenewedBeforeTheProfileFetch) {
  // A reply without the records and a lifetime of 120 s: the fetch that
  // follows the sign-in renews the token first.
  AccountHarness h;
  // The two empty strings stand where other accounts have their user and organization records,
  // which is what makes the service's login reply come without them.
  h.service.tokens().add_account(testing::TestAccount{"c@x.ru", "pw", "", ""});
  h.service.tokens().set_expires_in(120);
  ASSERT_TRUE(auth_login(h.sctx, "c@x.ru", "pw").ok());
  std::vector<std::string> paths;
  for (const auto& r : h.service.requests()) paths.push_back(r.path);
  // The order is the point: the refresh has to sit between the login and the profile request. The
  // same three paths in another order would mean the fetch went out with the token about to
  // expire.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/auth/login", "/v1/auth/refresh", "/v1/me"}));
}

// Covers a login reply that lacks the organization. One profile request must follow, and the
// status handed back must already reflect its outcome.
TEST(SignInTest, ReplyWithoutRecordsFetchesTheProfileOnce) {
  struct Case {
    const char* name;
    bool me_fails;
    // Two announcements when the fetch brings the records, one when it fails. In both cases the
    // last one must equal the returned status.
    std::size_t events;
    std::string status;
  };
  // When the fetch fails, the status shows a null user although the login reply did carry one:
  // half a profile is not shown. The session itself still counts as signed in.
  const Case cases[] = {
      {"fetched", false, 2, anna_json(false)},
      {"fetch fails", true, 1, R"({"logged_in":true,"user":null,"organization":null,"from_cache":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountHarness h;
    // A user without an organization is enough to make the reply incomplete, so this body takes
    // the same path as one with neither record.
    std::string bare = R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"user":)" +
                       std::string(testing::kUserJson) + "}";
    h.routes.status(AccountRoutes::kLogin, 200, bare);
    // "/v1/me" answers the records for the token the service knows; a1 is
    // not one of its tokens, so the answer is scripted.
    if (c.me_fails) h.routes.status(AccountRoutes::kMe, 500);
    else h.routes.status(AccountRoutes::kMe, 200, std::string(R"({"user":)") + testing::kUserJson +
                                                   R"(,"organization":)" + testing::kOrgJson + "}");
    EXPECT_EQ(dump(auth_login(h.sctx, kAnna, "pw")), c.status);
    auto me = h.service.requests_to("/v1/me");
    ASSERT_EQ(me.size(), 1u);
    // The profile request must carry the token from the reply just received, which shows that the
    // new session is in place before the fetch starts.
    EXPECT_EQ(me[0].bearer(), "a1");
    EXPECT_EQ(h.app->count("auth://changed"), c.events);
    EXPECT_EQ(h.app->events_named("auth://changed").back().payload, json::parse(c.status));
  }
}

TEST(SignInTest, AnEarlierAccountsProfileFileNeverOutlivesASignIn) {
  // The file of an earlier session can still be there (a start-up restore
  // that could not read the credential store leaves it); the new session
  // either writes its own records or leaves no file at all.
  struct Case {
    const char* name;
    bool records_in_reply;
    bool me_fails;
    bool file_after;
  };
  const Case cases[] = {
      {"records in the reply", true, false, true},
      {"fetched afterwards", false, false, true},
      {"no records at all", false, true, false},
  };
  // An id and an address that appear in no reply of this test, so finding "u-old" in the file
  // later can only mean that old content survived.
  const std::string earlier = R"({"user": {"id": "u-old", "email": "old@clinic.ru"}, "organization": {"id": "o-old"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountHarness h;
    // Written straight to disk before any sign-in, so the file exists while the sign-in state
    // knows nothing of it.
    testing::write_file(h.profile_path(), earlier);
    // The first case leaves the login route alone, since the service's normal reply for this
    // account holds both records. The other two script a reply without the organization.
    if (!c.records_in_reply) {
      h.routes.status(AccountRoutes::kLogin, 200,
                      R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"user":)" +
                          std::string(testing::kUserJson) + "}");
      if (c.me_fails) h.routes.status(AccountRoutes::kMe, 500);
      else h.routes.status(AccountRoutes::kMe, 200, std::string(R"({"user":)") + testing::kUserJson +
                                                     R"(,"organization":)" + testing::kOrgJson + "}");
    }
    ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
    // Has to stop the test on a mismatch, because the lines below read the file.
    ASSERT_EQ(std::filesystem::exists(h.profile_path()), c.file_after);
    if (c.file_after) {
      std::string text = testing::read_file(h.profile_path());
      // Both checks are needed: the old id must be gone and the new address must be there, so
      // neither a merged file nor an empty one passes.
      EXPECT_EQ(text.find("u-old"), std::string::npos) << text;
      EXPECT_NE(text.find("anna@clinic.ru"), std::string::npos) << text;
    }
  }
}

TEST(SignInTest, VerifyEmailSignsInWithTheSixDigits) {
  AccountHarness h;
  h.routes.set_code(kAnna, "012345");
  // Blanks and the hyphen are dropped from the typed code, so " 012-345 " is sent as "012345". It
  // travels as a string, since a number would lose the leading zero.
  EXPECT_EQ(dump(auth_verify_email(h.sctx, kAnna, " 012-345 ")), anna_json(false));
  auto sent = h.service.requests_to("/v1/auth/verify-email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"code":"012345","email":"anna@clinic.ru"})");
  EXPECT_FALSE(sent[0].header("authorization").has_value());
  EXPECT_TRUE(h.stored_token().has_value());
}

TEST(SignInTest, FailedSignInLeavesTheEarlierSession) {
  AccountHarness h;
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  // Snapshots of the three places a session lives: memory, credential store and profile file. They
  // are compared after all the failures, so damage done by any one case shows at the end.
  const auto token = h.cached_token();
  const auto stored = h.stored_token();
  const std::string file = testing::read_file(h.profile_path());
  // Drops the announcement of the first sign-in, so the count of zero further down speaks for the
  // failed attempts alone.
  h.app->clear();

  struct Case {
    const char* name;
    // Run inside the loop, just before its own attempt. The lambdas hold the harness by reference,
    // so building the table changes no route yet.
    std::function<void()> arrange;
    const char* password;
    const char* code;
  };
  // A refusal with a code passes that code on, and a 503 without one becomes HTTP_503. A success
  // status whose body cannot be used as a token reply is INTERNAL, whether it is empty, not JSON
  // or JSON of another shape.
  const Case cases[] = {
      {"wrong password", [] {}, "nope", "INVALID_CREDENTIALS"},
      {"service error without a code", [&] { h.routes.status(AccountRoutes::kLogin, 503); }, "pw2", "HTTP_503"},
      {"2xx that is not JSON", [&] { h.routes.malformed(AccountRoutes::kLogin); }, "pw2", "INTERNAL"},
      {"2xx that is not a token reply", [&] { h.routes.status(AccountRoutes::kLogin, 200, R"({"ok":true})"); },
       "pw2", "INTERNAL"},
      {"2xx with an empty body", [&] { h.routes.status(AccountRoutes::kLogin, 200); }, "pw2", "INTERNAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The attempts use the other account, so anything that leaked from a failed one would differ
    // from the snapshots. Repeating the first account could hide it.
    auto r = auth_login(h.sctx, testing::kBoris, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // Puts the route back after each case. The successful sign-in at the end of the test depends
    // on it too.
    h.routes.normal(AccountRoutes::kLogin);
  }
  EXPECT_EQ(h.cached_token(), token);
  EXPECT_EQ(h.stored_token(), stored);
  EXPECT_EQ(testing::read_file(h.profile_path()), file);
  EXPECT_EQ(h.status_json(), anna_json(false));
  EXPECT_EQ(h.app->count("auth://changed"), 0u);

  // A second account replaces the first whole.
  ASSERT_TRUE(auth_login(h.sctx, testing::kBoris, "pw2").ok());
  EXPECT_NE(h.stored_token(), stored);
  EXPECT_EQ(h.cached_profile()->user.email, testing::kBoris);
}

TEST(SignInTest, StoreFailureRevokesTheNewSessionAndKeepsTheOldOne) {
  auto fake = std::make_shared<testing::FakeCredentialStore>();
  AccountHarness h(fake);
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  const auto old_stored = h.stored_token();
  const auto old_token = h.cached_token();
  const std::string old_file = testing::read_file(h.profile_path());
  h.app->clear();
  // Forgets the requests of the first sign-in, so the logout requests looked up below belong to
  // the failed attempt.
  h.service.clear_log();

  // Armed only after the first sign-in has stored its token; set any earlier, there would be no
  // old session to keep.
  fake->fail_writes("the keyring is gone");
  auto r = auth_login(h.sctx, testing::kBoris, "pw2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "KEYRING_ERROR");
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);

  // Exactly one revoke, carrying the refresh token just issued, no token.
  auto revoked = h.service.requests_to("/v1/auth/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_FALSE(revoked[0].header("authorization").has_value());
  auto body = json::parse(revoked[0].body);
  ASSERT_TRUE(body["refresh_token"].is_string());
  // Revoking the stored token instead would end the old session at the service while the app still
  // showed it as signed in.
  EXPECT_NE(body["refresh_token"], *old_stored);
  // Rebuilds the body from its one expected member and compares the text, which proves that
  // nothing else was sent along.
  EXPECT_EQ(revoked[0].body, (json{{"refresh_token", body["refresh_token"]}}.dump()));

  EXPECT_EQ(h.stored_token(), old_stored);
  EXPECT_EQ(h.cached_token(), old_token);
  EXPECT_EQ(testing::read_file(h.profile_path()), old_file);
  EXPECT_EQ(h.status_json(), anna_json(false));
  EXPECT_EQ(h.app->count("auth://changed"), 0u);
}

// --- registration -------------------------------------------------------------------

TEST(RegistrationTest, BodiesInByteOrderAndRepliesWithDefaults) {
  AccountHarness h;
  // Address, organization and name lose their outer blanks, but the password goes out exactly as
  // typed: " p w " keeps all three spaces.
  auto r = auth_register(h.sctx, " a@b.ru ", " p w ", " Клиника ", std::string(" Анна "));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"status":"verification_sent","message":"Код отправлен."})");
  EXPECT_EQ(h.service.requests_to("/v1/auth/register").back().body,
            R"({"email":"a@b.ru","full_name":"Анна","organization_name":"Клиника","password":" p w "})");

  // No name and a name of blanks alone must give the same request: the full_name member is left
  // out, not sent as null or as an empty string.
  for (std::optional<std::string> no_name : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ASSERT_TRUE(auth_register(h.sctx, "a@b.ru", "p", "Клиника", no_name).ok());
    EXPECT_EQ(h.service.requests_to("/v1/auth/register").back().body,
              R"({"email":"a@b.ru","organization_name":"Клиника","password":"p"})");
  }

  struct Case {
    const char* body;
    const char* registered;
    const char* resent;
  };
  // A default replaces a member that is absent or not a string, as with 1 and null here. An empty
  // string is still a string and is passed on. An empty body and an array count as having no
  // members.
  const Case cases[] = {
      {"", R"({"status":"verification_sent","message":"Мы отправили код подтверждения на указанную почту."})",
       R"({"status":"sent"})"},
      {R"({"status":1,"message":null})",
       R"({"status":"verification_sent","message":"Мы отправили код подтверждения на указанную почту."})",
       R"({"status":"sent"})"},
      {R"({"status":"","message":""})", R"({"status":"","message":""})", R"({"status":""})"},
      {R"(["status"])", R"({"status":"verification_sent","message":"Мы отправили код подтверждения на указанную почту."})",
       R"({"status":"sent"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    h.routes.status(AccountRoutes::kRegister, 200, c.body);
    h.routes.status(AccountRoutes::kResend, 200, c.body);
    EXPECT_EQ(auth_register(h.sctx, "a@b.ru", "p", "К", std::nullopt).value().dump(), c.registered);
    EXPECT_EQ(auth_resend_code(h.sctx, " a@b.ru ").value().dump(), c.resent);
  }
  EXPECT_EQ(h.service.requests_to("/v1/auth/resend-code").back().body, R"({"email":"a@b.ru"})");

  // Unlike the replies above, an error keeps the service's own code and status, and its message is
  // shown without the outer blanks.
  h.routes.status(AccountRoutes::kRegister, 409, R"({"error":{"code":"EMAIL_TAKEN","message":" Адрес занят. "}})");
  auto taken = auth_register(h.sctx, "a@b.ru", "p", "К", std::nullopt);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, ErrorKind::Http);
  EXPECT_EQ(taken.error().code, "EMAIL_TAKEN");
  EXPECT_EQ(taken.error().message, "Адрес занят.");
  EXPECT_EQ(taken.error().status, 409);

  // Neither command touches the session.
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_EQ(h.app->count("auth://changed"), 0u);
  EXPECT_FALSE(h.stored_token().has_value());
}

// --- sign-out -------------------------------------------------------------------------

void expect_signed_out(AccountHarness& h, const Result<AuthStatus>& r) {
  EXPECT_EQ(dump(r), signed_out_json());
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_FALSE(h.cached_token().has_value());
  EXPECT_FALSE(h.cached_profile().has_value());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(h.stored_token().has_value());
  auto events = h.app->events_named("auth://changed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, json::parse(signed_out_json()));
}

TEST(SignOutTest, RevokesTheStoredTokenOnlyWhenTheServiceIsReachable) {
  {
    SCOPED_TRACE("online");
    AccountHarness h;
    ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
    // Read before the sign-out, which deletes the entry; afterwards there would be nothing to
    // compare the revoked token with.
    const auto stored = h.stored_token();
    expect_signed_out(h, auth_logout(h.sctx));
    auto revoked = h.service.requests_to("/v1/auth/logout");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].body, (json{{"refresh_token", *stored}}.dump()));
    EXPECT_FALSE(revoked[0].header("authorization").has_value());
    EXPECT_EQ(h.routes.logged_out(), std::vector<std::string>{*stored});

    // Again: nothing stored, nothing sent, still signed out.
    h.app->clear();
    // With the log just cleared, the helper's check for an announcement passes only if the second
    // sign-out announces again. The request count stays at 1, because there is no stored token
    // left to revoke.
    expect_signed_out(h, auth_logout(h.sctx));
    EXPECT_EQ(h.service.count("/v1/auth/logout"), 1u);
  }
  {
    SCOPED_TRACE("offline");
    AccountHarness h;
    ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
    set_online(h.net, *h.app, false);
    expect_signed_out(h, auth_logout(h.sctx));
    EXPECT_EQ(h.service.count("/v1/auth/logout"), 0u);
  }
  {
    SCOPED_TRACE("right after start: the service not yet found");
    AccountHarness h;
    // Sets up a restored session by hand: a token in the store and the signed-in flag, with no
    // request made. An empty request log at the end then means the sign-out sent nothing at all.
    h.store_token("refresh-restored");
    h.auth.seed_signed_in(true);
    expect_signed_out(h, auth_logout(h.sctx));
    EXPECT_TRUE(h.service.requests().empty());
  }
}

TEST(SignOutTest, AnyRevokeReplyEndsTheSessionTheSameWay) {
  struct Case {
    int status;
    const char* body;
  };
  // A refusal, a server error and a success with an unreadable body. The local result must be the
  // same for all three; they differ in the log line alone.
  for (const Case& c : {Case{401, R"({"error":{"code":"INVALID_REFRESH_TOKEN"}})"}, Case{500, ""},
                        Case{200, "not json"}}) {
    SCOPED_TRACE(c.status);
    log::Capture capture;
    AccountHarness h;
    ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
    h.routes.status(AccountRoutes::kLogout, c.status, c.body);
    expect_signed_out(h, auth_logout(h.sctx));
    EXPECT_EQ(h.service.count("/v1/auth/logout"), 1u);
    // Only a failure of the exchange itself (a 2xx that is not JSON is one) is logged.
    EXPECT_EQ(capture.contains("server logout skipped: INTERNAL"), c.status == 200);
  }
}

TEST(SignOutTest, SilentServiceCostsAboutFiveSeconds) {
  log::Capture capture;
  AccountHarness h;
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  h.routes.silent(AccountRoutes::kLogout);
  auto started = std::chrono::steady_clock::now();
  // The result is kept and the time taken before it is checked, so the helper's file and
  // credential-store reads do not add to the measured wait.
  auto r = auth_logout(h.sctx);
  auto took = std::chrono::steady_clock::now() - started;
  expect_signed_out(h, r);
  // The lower bound shows that the sign-out really waited for the service instead of giving up at
  // once. The upper one leaves about four seconds for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_TRUE(capture.contains("server logout skipped: TIMEOUT"));
}

TEST(SignOutTest, SignInWaitingForASignOutEndsSignedIn) {
  AccountHarness h;
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  // The slow reply keeps the sign-out busy long enough for the sign-in to start while it is still
  // under way.
  h.routes.slowly(AccountRoutes::kLogout, 700ms);
  // Declared after the harness and so destroyed before it, since the thread works on the harness
  // by reference.
  testing::JoinedWork work;
  work.thread([&] { (void)auth_logout(h.sctx); });
  // Without this wait the sign-in could run first, and the sign-out would then rightly end it,
  // failing the test for the wrong reason.
  ASSERT_TRUE(h.service.wait_for("/v1/auth/logout", 1, testing::soon()));  // the sign-out holds the lock
  EXPECT_THAT(dump(auth_login(h.sctx, testing::kBoris, "pw2")), ::testing::HasSubstr("boris@lab.ru"));
  // The checks below need both commands finished; a sign-out still running could change the state
  // between two of them.
  work.join();
  EXPECT_TRUE(h.auth.logged_in());
  EXPECT_EQ(h.cached_profile()->user.email, testing::kBoris);
  EXPECT_TRUE(h.stored_token().has_value());
  EXPECT_TRUE(std::filesystem::exists(h.profile_path()));
  // The sign-in's announcement came last.
  EXPECT_EQ(h.app->events_named("auth://changed").back().payload["user"]["email"], testing::kBoris);
}

TEST(SignOutTest, StoreDeleteFailureIsReportedAfterTheLocalSignOut) {
  auto fake = std::make_shared<testing::FakeCredentialStore>();
  AccountHarness h(fake);
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  // Set after the sign-in, so there is an entry whose removal can fail.
  fake->fail_removes("the keyring is locked");
  auto r = auth_logout(h.sctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "KEYRING_ERROR");
  // The error does not stop the rest: memory, profile file and announcement all say signed out,
  // although the caller gets KEYRING_ERROR.
  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_EQ(h.status_json(), signed_out_json());
  EXPECT_EQ(h.app->events_named("auth://changed").back().payload, json::parse(signed_out_json()));
  // The harness deletes its entry when it is destroyed, so the store has to accept removals again
  // by then.
  fake->fail_removes(std::nullopt);
}

// --- the commands as the page calls them --------------------------------------------

// The page's sign-out answers before the service has the revocation; a
// caller that runs the command itself gets it back only when that
// revocation has ended, so it may then let the state go.
TEST(AccountCommandsTest, ASignOutRunHereReturnsOnceItsRevocationHasEnded) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  service.tokens().add_account(testing::TestAccount{kAnna, "pw", testing::kUserJson, testing::kOrgJson});
  // The delay makes an early return visible: if the command came back before the revocation ended,
  // the service would have no logged-out token yet when the last line looks.
  routes.slowly(AccountRoutes::kLogout, 1500ms);
  testing::TempDir tmp;
  // Declared after the service and the temporary folder, so it is destroyed before them while both
  // are still there for it to use.
  AppState state(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp.path(), tmp / "out", "Linux",
                 testing::make_client(service.base_url(), service.ca_file().string()),
                 platform::make_secret_service_store(), nullptr);

  Reply in = run_command("auth_login", json{{"email", kAnna}, {"password", "pw"}}, state);
  ASSERT_TRUE(in.ok) << in.value.dump();
  Reply out = run_command("auth_logout", json::object(), state);
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value.dump(), signed_out_json());
  EXPECT_EQ(routes.logged_out().size(), 1u);
}

TEST(AccountCommandsTest, PageSignsInAndOut) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  service.tokens().add_account(testing::TestAccount{kAnna, "pw", testing::kUserJson, testing::kOrgJson});
  testing::TempDir tmp;
  AppState state(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp.path(), tmp / "out", "Linux",
                 testing::make_client(service.base_url(), service.ca_file().string()),
                 platform::make_secret_service_store(), nullptr);

  Reply in = run_command("auth_login", json{{"email", kAnna}, {"password", "pw"}}, state);
  ASSERT_TRUE(in.ok) << in.value.dump();
  EXPECT_EQ(in.value.dump(), anna_json(false));
  Reply out = run_command("auth_logout", json::object(), state);
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value.dump(), signed_out_json());
  // Five digits instead of six. This is refused as INVALID_INPUT, in contrast to a code the
  // service itself turns down.
  Reply bad = run_command("auth_verify_email", json{{"email", kAnna}, {"code", "12345"}}, state);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["code"], "INVALID_INPUT");
  // The page sends full_name as null when it is not filled in, and the command must accept that
  // like an absent name. This and the next command run after the sign-out, so neither needs a
  // session.
  Reply reg = run_command("auth_register",
                          json{{"email", "a@b.ru"}, {"password", "p"}, {"organization_name", "К"}, {"full_name", nullptr}},
                          state);
  ASSERT_TRUE(reg.ok) << reg.value.dump();
  EXPECT_EQ(reg.value.dump(), R"({"status":"verification_sent","message":"Код отправлен."})");
  Reply resend = run_command("auth_resend_code", json{{"email", "a@b.ru"}}, state);
  ASSERT_TRUE(resend.ok);
  EXPECT_EQ(resend.value.dump(), R"({"status":"sent"})");
}

}  // namespace
}  // namespace talmira
