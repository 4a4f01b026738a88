// Set-up of the session tests: the service harness plus a data folder, an
// in-memory credential store, a hand-moved clock and the sign-in state.
#pragma once

#include <atomic>
#include <memory>

#include "service/auth.h"
#include "service/keystore.h"
#include "service/service_harness.h"
#include "core/storage.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira::testing {

inline constexpr const char* kTestService = "ru.talmira.session-test";
inline const std::string kStoredTarget = std::string("refresh_token.") + kTestService;
inline const char* kUserJson = R"({"id":42,"email":"anna@clinic.ru","full_name":"Анна","email_verified":true})";
inline const char* kOrgJson = R"({"id":"7","name":"Клиника"})";

// A monotonic clock moved by hand.
struct ManualClock {
  runtime::Clock::time_point base = runtime::Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  runtime::Clock::time_point now() const { return base + std::chrono::milliseconds(offset_ms->load()); }
  void advance(std::chrono::milliseconds d) { offset_ms->fetch_add(d.count()); }
  std::function<runtime::Clock::time_point()> fn() const {
    return [base = base, off = offset_ms] { return base + std::chrono::milliseconds(off->load()); };
  }
};

inline AuthConfig config_with(const ManualClock& clock) {
  AuthConfig c;
  c.now = clock.fn();
  return c;
}

struct SessionHarness : ApiHarness {
  TempDir data;
  Storage storage{data.path()};
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  ManualClock clock;
  AuthState auth{kTestService, store, config_with(clock)};
  ServiceContext sctx{ApiContext{api, net, *app}, auth, storage};

  SessionHarness() {
    service.tokens().add_account(TestAccount{"anna@clinic.ru", "pw", kUserJson, kOrgJson});
  }

  std::filesystem::path profile_path() const { return data.path() / "profile.json"; }

  // A session as the start-up restore leaves it: the refresh token stored,
  // the flag set, no access token. Returns the tokens the service issued.
  IssuedTokens restored_session() {
    IssuedTokens t = service.tokens().issue("anna@clinic.ru");
    store->put(kStoredTarget, t.refresh_token);
    auth.seed_signed_in(true);
    return t;
  }

  // As restored_session, with the access token cached for `valid_for`.
  IssuedTokens signed_in(std::chrono::seconds valid_for = std::chrono::seconds(3600)) {
    IssuedTokens t = restored_session();
    auth.seed_token(t.access_token, clock.now() + valid_for);
    return t;
  }

  std::optional<std::string> cached_token() { return auth.token().access_token; }
};

}  // namespace talmira::testing
