/*
 * Checks what account_status answers, and what it leaves behind, when the profile comes from the
 * cache or from GET /v1/me. A test builds a session, may put the old profile in place with
 * save_profile, scripts a reply and compares the answer as exact JSON text; then it looks at
 * requests, events, the profile file or the log. The flag given to save_profile marks the profile
 * as confirmed: without a refresh it decides from_cache, while a failed refresh gives from_cache
 * true either way. The last test makes the same call through run_command.
 */
#include "service/account_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/lib.h"
#include "base/log.h"
#include "service/session_harness.h"

namespace talmira {
namespace {

using testing::ScriptedReply;
using testing::SessionHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

const char* kSignedOut = R"({"logged_in":false,"user":null,"organization":null,"from_cache":false})";
// kOldUser and kOldOrg below spell out this profile by hand as JSON, so they must be changed
// together with it.
const Profile kOld{UserInfo{"1", "old@clinic.ru", std::string("Прежний"), false}, OrganizationInfo{"2", "Прежняя"}};
const char* kOldUser = R"("user":{"id":"1","email":"old@clinic.ru","full_name":"Прежний","email_verified":false})";
const char* kOldOrg = R"("organization":{"id":"2","name":"Прежняя"})";

// Compared as text, so the order of the keys counts as well as their values.
std::string dump(const AuthStatus& s) { return write_auth_status(s).dump(); }

std::string old_status(bool from_cache) {
  return std::string(R"({"logged_in":true,)") + kOldUser + "," + kOldOrg + R"(,"from_cache":)" +
         (from_cache ? "true" : "false") + "}";
}

// A signed-in session with an access token, the service reachable.
struct StatusHarness : SessionHarness {
  // Signs in after the base class is built and before the constructor body runs.
  testing::IssuedTokens tokens = signed_in();
  // Without this a refresh answers from the cache and sends no request.
  StatusHarness() { net.online.store(true); }
};

// Keeps the records of one level whose text begins with prefix: rfind with start 0 can only match
// at position 0.
std::vector<log::Record> records_at(const log::Capture& capture, spdlog::level::level_enum level,
                                    const std::string& prefix) {
  std::vector<log::Record> out;
  for (const auto& r : capture.records())
    if (r.level == level && r.text.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

TEST(AccountStatusTest, SignedOutRefreshSendsNothing) {
  SessionHarness h;
  // Online, so that only the missing session can explain that nothing is sent.
  h.net.online.store(true);
  EXPECT_EQ(dump(account_status(h.sctx, true)), kSignedOut);
  EXPECT_TRUE(h.service.requests().empty());
}

TEST(AccountStatusTest, RefreshWhileOfflineAnswersTheCacheWithoutRequest) {
  struct Case {
    const char* name;
    std::optional<bool> cached_confirmed;  // nothing: no profile cached
    std::string want;
  };
  // A refresh was asked for and could not be made, so even a confirmed profile is marked as from
  // the cache. With no profile there is nothing to mark, and from_cache is false.
  const Case cases[] = {
      {"restored from the file", false, old_status(true)},
      {"confirmed earlier", true, old_status(true)},
      {"nothing cached", std::nullopt, R"({"logged_in":true,"user":null,"organization":null,"from_cache":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;  // the online flag is clear until a probe or an answer sets it
    h.signed_in();
    // Tests whether the optional holds a value, so the case holding false is saved too.
    if (c.cached_confirmed) save_profile(h.sctx, kOld, *c.cached_confirmed);
    EXPECT_EQ(dump(account_status(h.sctx, true)), c.want);
    EXPECT_TRUE(h.service.requests().empty());
  }
}

TEST(AccountStatusTest, AcceptedBodyReplacesTheProfileAndIsAnnouncedFirst) {
  StatusHarness h;
  save_profile(h.sctx, kOld, false);
  // The numeric id 42 becomes the text "42", the missing full_name becomes null and the unknown
  // "extra" is ignored.
  h.service.script("GET", "/v1/me",
                   ScriptedReply::json(200, R"({"user":{"id":42,"email":"a","email_verified":true},)"
                                            R"("organization":{"id":"7","name":"N"},"extra":1})"));
  const std::string want =
      R"({"logged_in":true,"user":{"id":"42","email":"a","full_name":null,"email_verified":true},)"
      R"("organization":{"id":"7","name":"N"},"from_cache":false})";

  AuthStatus status = account_status(h.sctx, true);
  auto events = h.app->events_named("auth://changed");  // all sent by the time the answer is back
  EXPECT_EQ(dump(status), want);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::parse(want));

  auto sent = h.service.requests_to("/v1/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].bearer(), h.tokens.access_token);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, "");

  // Nothing of the old profile survives, in memory or on disk.
  auto file = read_profile_text(testing::read_file(h.profile_path()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value(), (Profile{UserInfo{"42", "a", std::nullopt, true}, OrganizationInfo{"7", "N"}}));
  // Confirmed, so a later status without a refresh answers from_cache false.
  EXPECT_TRUE(h.auth.profile().first.confirmed);
}

TEST(AccountStatusTest, RefusedBodiesKeepThePreviousProfile) {
  struct Case {
    const char* body;
    const char* mentions;  // in the reader's description; nullptr: not checked
  };
  // email_verified may be left out, as in the fourth case, where only the organization's name is
  // at fault, but it may not be null.
  const Case cases[] = {
      {R"({"user":{"id":true,"email":"a"},"organization":{"id":"7","name":"N"}})", "expected string or number id"},
      {R"({"user":{"id":"1"},"organization":{"id":"7","name":"N"}})", "email"},
      {R"({"user":{"id":"1","email":"a","email_verified":null},"organization":{"id":"7","name":"N"}})",
       "null, expected a boolean"},
      {R"({"user":{"id":"1","email":"a"},"organization":{"id":"7"}})", "name"},
      {"[]", nullptr},
      {R"("x")", nullptr},
      {"", nullptr},  // a blank body reads as null
  };
  // One session goes through all the cases, so each also shows that the refused bodies before it
  // left the old profile and the session in place.
  StatusHarness h;
  save_profile(h.sctx, kOld, false);
  const std::string file_before = testing::read_file(h.profile_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log::Capture capture;
    h.service.script("GET", "/v1/me", ScriptedReply::json(200, c.body));
    EXPECT_EQ(dump(account_status(h.sctx, true)), old_status(true));
    auto warned = records_at(capture, spdlog::level::warn, "unexpected /v1/me body: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "talmira_lib::auth");
    if (c.mentions) {
      EXPECT_THAT(warned[0].text, HasSubstr(c.mentions));
    }
    // An unreadable body gets the warning alone; the info line is for requests that failed.
    EXPECT_TRUE(records_at(capture, spdlog::level::info, "profile refresh failed").empty());
    EXPECT_EQ(testing::read_file(h.profile_path()), file_before);
    EXPECT_EQ(h.app->count("auth://changed"), 0u);
  }
  // Seven cases, seven requests: a refused body is not asked for again.
  EXPECT_EQ(h.service.count("/v1/me"), std::size(cases));
}

TEST(AccountStatusTest, FailedRefreshAnswersTheCacheAndLogsTheCode) {
  struct Case {
    ScriptedReply reply;
    const char* code;
  };
  ScriptedReply not_json = ScriptedReply::json(200, "<html>");
  not_json.content_type = "text/html";
  // With no error body the code is made from the status, HTTP_503; a code sent by the service
  // takes its place. A 200 that is not JSON counts as INTERNAL.
  const Case cases[] = {
      {ScriptedReply::json(503, ""), "HTTP_503"},
      {ScriptedReply::json(503, R"({"error":{"code":"MAINTENANCE","message":"Работы"}})"), "MAINTENANCE"},
      {not_json, "INTERNAL"},
  };
  StatusHarness h;
  save_profile(h.sctx, kOld, true);
  // The starting point: confirmed and no refresh, so from_cache is false. The loop then gets true
  // for the same profile because each refresh fails.
  ASSERT_EQ(dump(account_status(h.sctx, false)), old_status(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    log::Capture capture;
    h.service.script("GET", "/v1/me", c.reply);
    EXPECT_EQ(dump(account_status(h.sctx, true)), old_status(true));
    auto logged = records_at(capture, spdlog::level::info, "profile refresh failed: ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, std::string("profile refresh failed: ") + c.code);
    EXPECT_EQ(logged[0].target, "talmira_lib::auth");
    EXPECT_TRUE(h.auth.logged_in());
  }
  // The profile stays confirmed; only the answers said "from the cache".
  EXPECT_EQ(dump(account_status(h.sctx, false)), old_status(false));
}

TEST(AccountStatusTest, UnreachableServiceAnswersTheCache) {
  log::Capture capture;
  StatusHarness h;
  save_profile(h.sctx, kOld, true);
  // A client for a port where nobody listens; ctx joins it to the harness's online flag, auth
  // state and storage.
  ApiClient closed = testing::make_client("https://127.0.0.1:" + std::to_string(testing::unused_local_port()),
                                          h.service.ca_file().string());
  ServiceContext ctx{ApiContext{closed, h.net, *h.app}, h.auth, h.storage};
  EXPECT_EQ(dump(account_status(ctx, true)), old_status(true));
  EXPECT_TRUE(capture.contains("profile refresh failed: OFFLINE"));
  EXPECT_FALSE(h.net.online.load());
}

TEST(AccountStatusTest, RejectedRefreshTokenAnswersSignedOut) {
  log::Capture capture;
  StatusHarness h;
  save_profile(h.sctx, kOld, true);
  // With both tokens revoked, /v1/me refuses the access token and the renewal is refused as well,
  // which ends the session. The counts of one show that /v1/me is not tried again.
  h.service.tokens().revoke_access(h.tokens.access_token);
  h.service.tokens().revoke_refresh(h.tokens.refresh_token);

  EXPECT_EQ(dump(account_status(h.sctx, true)), kSignedOut);
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_FALSE(capture.contains("profile refresh failed"));
}

TEST(AccountStatusTest, RestoredSessionRenewsTheTokenThenReadsTheProfile) {
  // The built-in routes: a refresh, then "/v1/me"; both announce a change
  // before the answer.
  StatusHarness h;
  // Signed in, but with no access token, so one must be fetched with the refresh token before
  // /v1/me can be asked.
  h.auth.seed_token(std::nullopt, {});
  save_profile(h.sctx, kOld, false);
  AuthStatus status = account_status(h.sctx, true);
  EXPECT_EQ(h.app->count("auth://changed"), 2u);
  EXPECT_EQ(dump(status),
            R"({"logged_in":true,"user":{"id":"42","email":"anna@clinic.ru","full_name":"Анна","email_verified":true},)"
            R"("organization":{"id":"7","name":"Клиника"},"from_cache":false})");
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 1u);
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
}

// The command as the page calls it, on the shared state over the test service.
TEST(AuthStatusCommandTest, RefreshOnlyWhenAskedFor) {
  testing::TestService service;
  service.tokens().add_account(testing::TestAccount{"anna@clinic.ru", "pw", testing::kUserJson, testing::kOrgJson});
  testing::TempDir tmp;
  AppState state(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp.path(), tmp / "out", "Linux",
                 testing::make_client(service.base_url(), service.ca_file()),
                 std::make_shared<testing::FakeCredentialStore>(), nullptr);
  testing::IssuedTokens t = service.tokens().issue("anna@clinic.ru");
  state.auth.seed_signed_in(true);
  // The token is known to the service and has an hour left, so no renewal is needed before /v1/me.
  state.auth.seed_token(t.access_token, state.auth.config.now() + std::chrono::hours(1));
  state.net.online.store(true);
  save_profile(state.service_context(), kOld, false);

  // A missing, null or false refresh all mean no refresh. The profile was saved unconfirmed, hence
  // from_cache true.
  for (const char* payload : {"{}", R"({"refresh":null})", R"({"refresh":false})"}) {
    SCOPED_TRACE(payload);
    Reply r = run_command("auth_status", json::parse(payload), state);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), old_status(true));
  }
  EXPECT_TRUE(service.requests().empty());

  Reply r = run_command("auth_status", json{{"refresh", true}}, state);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(),
            R"({"logged_in":true,"user":{"id":"42","email":"anna@clinic.ru","full_name":"Анна","email_verified":true},)"
            R"("organization":{"id":"7","name":"Клиника"},"from_cache":false})");
  EXPECT_EQ(service.count("/v1/me"), 1u);
}

}  // namespace
}  // namespace talmira
