// Set-up of the account tests: the local HTTPS service with its account
// routes, a client that trusts it, a data folder, a credential store (the
// real Secret Service unless a test hands in another) and the sign-in
// state over a hand-moved token clock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/storage.h"
#include "fixtures/account_routes.h"
#include "platform/keystore_secret.h"
#include "service/auth.h"
#include "service/keystore.h"
#include "service/session_harness.h"

namespace talmira::testing {

inline const char* kAnna = "anna@clinic.ru";
inline const char* kBoris = "boris@lab.ru";
inline const char* kBorisUser = R"({"id":"b1","email":"boris@lab.ru","full_name":"Борис","email_verified":true})";
inline const char* kBorisOrg = R"({"id":"b2","name":"Лаборатория"})";

// A credential-store name of its own for each harness, so that tests in
// one keyring session never see each other's entries.
inline std::string fresh_keystore_service() {
  static std::atomic<int> counter{0};
  return "ru.talmira.account-test." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

struct AccountHarness : ApiHarness {
  TempDir data;
  Storage storage{data.path()};
  std::shared_ptr<platform::CredentialStore> store;
  ManualClock clock;
  std::string keystore_service = fresh_keystore_service();
  AuthState auth;
  ServiceContext sctx{ApiContext{api, net, *app}, auth, storage};
  AccountRoutes routes{service};

  explicit AccountHarness(std::shared_ptr<platform::CredentialStore> s = platform::make_secret_service_store())
      : store(std::move(s)), auth(keystore_service, store, config_with(clock)) {
    service.tokens().add_account(TestAccount{kAnna, "pw", kUserJson, kOrgJson});
    service.tokens().add_account(TestAccount{kBoris, "pw2", kBorisUser, kBorisOrg});
  }
  ~AccountHarness() { (void)keystore_delete(store, keystore_service); }

  std::filesystem::path profile_path() const { return data.path() / "profile.json"; }

  std::optional<std::string> stored_token() {
    auto r = keystore_read(store, keystore_service);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }
  void store_token(const std::string& token) { ASSERT_TRUE(keystore_write(store, token, keystore_service).ok()); }

  std::optional<std::string> cached_token() { return auth.token().access_token; }
  std::optional<Profile> cached_profile() { return auth.profile().first.profile; }
  std::string status_json() { return write_auth_status(auth_status_snapshot(auth)).dump(); }
};

inline std::string signed_out_json() {
  return R"({"logged_in":false,"user":null,"organization":null,"from_cache":false})";
}
// Whole literals rather than joined with +, which GCC 12 at -O3 takes for a
// copy out of a short string's bounds (a false warning).
inline std::string anna_json(bool from_cache) {
  if (from_cache)
    return R"({"logged_in":true,"user":{"id":"42","email":"anna@clinic.ru","full_name":"Анна",)"
           R"("email_verified":true},"organization":{"id":"7","name":"Клиника"},"from_cache":true})";
  return R"({"logged_in":true,"user":{"id":"42","email":"anna@clinic.ru","full_name":"Анна",)"
         R"("email_verified":true},"organization":{"id":"7","name":"Клиника"},"from_cache":false})";
}

inline std::string dump_status(const Result<AuthStatus>& r) {
  return r.ok() ? write_auth_status(r.value()).dump() : "error " + r.error().code;
}

}  // namespace talmira::testing
