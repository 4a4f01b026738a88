// The sign-in session: the access token in memory, the refresh token in the
// credential store, the profile in memory and in "profile.json".
//
// Locks: `token_lock` is the outermost lock of the program. It guards the
// token cache and the renewal under way, and is held across the
// credential-store calls and the file work of a change of session (a
// renewal's outcome applied, a local end, a sign-in, a sign-out), never
// across a request to the service: a renewal sends its request on a pool
// thread of its own, without it, so that a sign-out never waits for the
// service. A change of session answers whoever waits for the renewal at
// once; the request itself runs to its end or its own time-out, and what
// it brings back for an ended session is revoked at the service, never
// kept. While it is held, the profile lock or the data-folder
// file lock may be taken, one at a time; no holder of the file lock waits
// for another program (the history's lock across programs is had first,
// with a bound).
// `profile_lock` is short and never held across I/O. `logged_in` is read
// without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/account.h"
#include "service/api.h"
#include "base/error.h"
#include "platform/credential_store.h"
#include "runtime/clock.h"

namespace talmira {

struct AuthConfig {
  // A cached token counts as expired this long before its expiry.
  std::chrono::seconds token_margin{120};
  // Limits of the lifetime given by "expires_in", and the lifetime when absent.
  std::chrono::seconds min_lifetime{30};
  std::chrono::seconds max_lifetime{604800};
  std::chrono::seconds default_lifetime{1800};
  // The time-out of a renewal's request (a test that holds the service's
  // answer longer than a request may wait lengthens it).
  std::chrono::nanoseconds renewal_timeout = kDefaultRequestTimeout;
  // The monotonic clock (tests move it by hand).
  std::function<runtime::Clock::time_point()> now = [] { return runtime::Clock::now(); };
};

struct TokenCache {
  std::optional<std::string> access_token;
  runtime::Clock::time_point expires_at{};  // meaningful while access_token is present
};

struct ProfileCache {
  std::optional<Profile> profile;
  bool confirmed = false;  // saved from a service reply during this run
};

// One renewal of the access token under way, shared by every caller that
// wants a token meanwhile: its request goes out from a pool thread of its
// own, and every caller waits for its outcome. A change of session
// (sign-out, local end, sign-in) settles it at once for its waiters; its
// request still runs to its end, and the tokens it brings back then are
// revoked at the service.
struct Renewal {
  bool settled = false;                        // REQUIRES: token_lock held
  std::optional<Result<std::string>> outcome;  // REQUIRES: token_lock held; set when settled
  int waiters = 0;                             // REQUIRES: token_lock held
  // The session generation it began in: it sends only a refresh token of
  // that session.
  std::uint64_t generation = 0;
};

// Revocations of refresh tokens sent to the service, or waiting for their
// turn to be sent. The exit gives them a short time to end. Thread-safe.
class Revocations {
 public:
  // Counts one revocation for as long as the returned value lives.
  class Held {
   public:
    explicit Held(Revocations* owner) : owner_(owner) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    Revocations* owner_;
  };
  Held hold();
  // Waits until none is under way, or until `deadline`; the number still
  // under way then.
  std::size_t wait_until(runtime::Clock::time_point deadline);
  // Waits until none is under way.
  void wait();
  std::size_t under_way();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;  // REQUIRES: mu_ held
};

class AuthState {
 public:
  // `keystore_service` is the application identifier; `store` the system's
  // credential store (platform::make_secret_service_store()).
  AuthState(std::string keystore_service, std::shared_ptr<platform::CredentialStore> store,
            AuthConfig config = {});
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;
  // Waits for the renewals and revocations still under way: they refer to
  // this state, and to the service context they were started with, which
  // must outlive it.
  ~AuthState();
  // Waits for the renewals and revocations still under way to end.
  void wait_idle();

  const std::string keystore_service;
  const std::shared_ptr<platform::CredentialStore> store;
  const AuthConfig config;

  std::mutex token_lock;
  TokenCache token_cache;  // REQUIRES: token_lock held
  // The renewal under way, if any. REQUIRES: token_lock held.
  std::shared_ptr<Renewal> renewal;
  // Signalled (with token_lock) when a renewal is settled.
  std::condition_variable renewal_settled;

  // Revocations of refresh tokens at the service still under way.
  Revocations revocations;
  // Renewals' requests still under way on their own threads.
  Revocations renewals;

  std::mutex profile_lock;
  ProfileCache profile_cache;  // REQUIRES: profile_lock held

  std::atomic<bool> logged_in{false};

  // Counts the changes of session: every sign-in that replaces the session
  // and every end of one. A profile reply applies only while the count it
  // started under is current; the start-up restore applies only while it is
  // still 0. Changed only with profile_lock held; read anywhere.
  std::atomic<std::uint64_t> session_generation{0};

  // The lifetime of a token reply: expires_in limited to the configured
  // range; the default when absent.
  std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in) const;
  // True when `cache` holds a token valid for more than the margin.
  bool token_fresh(const TokenCache& cache) const;
};

struct AuthStatus {
  bool logged_in = false;
  std::optional<UserInfo> user;
  std::optional<OrganizationInfo> organization;
  bool from_cache = false;
};

// {"logged_in","user","organization","from_cache"} in this order, all present.
nlohmann::ordered_json write_auth_status(const AuthStatus& status);

AuthStatus auth_status_snapshot(AuthState& auth);

// Sends "auth://changed" with the snapshot; never fails.
void emit_auth_changed(const ServiceContext& ctx);

// The access token, renewed when needed; AUTH_REQUIRED while signed out
// (without taking the token lock). A renewal already under way is waited
// for and its outcome shared, a failure too; a sign-out meanwhile ends the
// wait at once with AUTH_REQUIRED. Blocks.
Result<std::string> access_token(const ServiceContext& ctx);

// The cached access token when it can be had without waiting: signed in,
// the token lock free and the token fresh. Nothing otherwise (a renewal is
// due or under way, or a change of session holds the lock): what wants the
// token then waits for it with access_token, where waiting for the service
// belongs. Never blocks.
std::optional<std::string> access_token_if_ready(const ServiceContext& ctx);

// A token in place of `rejected` (the one the service refused; nothing
// when there is none): a fresh one another caller obtained meanwhile, else
// the outcome of a renewal, shared with whoever waits for it too. Takes the
// token lock, never across the request. Blocks.
Result<std::string> renew_access_token(const ServiceContext& ctx, const std::optional<std::string>& rejected);

// Ends the session locally, the one way every end goes (the sign-out, a
// refresh token the service rejects, a stored token that is missing):
// token, flag, profile, profile.json, stored refresh token; a renewal
// under way is settled with AUTH_REQUIRED for its waiters and its request
// ended. REQUIRES: token_lock held. Emits nothing. The session ends
// whatever happens; the failure to delete the stored token is logged and
// given back.
Status clear_session(const ServiceContext& ctx, TokenCache& cache);

// Settles the renewal under way, if any, with `outcome` for everyone who
// waits for it; its request goes on, and what it brings back is revoked.
// REQUIRES: token_lock held.
void settle_renewal(AuthState& auth, const Result<std::string>& outcome);

// Callers waiting for the renewal under way; -1 when none is under way
// (for tests). Takes token_lock.
int renewal_waiters(AuthState& auth);

// Revokes a refresh token of an ended session at the service on a pool
// thread (counted in `revocations`), or here when none can be had.
void revoke_in_background(const ServiceContext& ctx, std::string token);

// Merges the given records with the cached profile and saves it as
// confirmed when both parts are known; otherwise changes nothing.
void update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                    std::optional<OrganizationInfo> organization);

// Replaces the cached profile and writes profile.json (indented); a failed
// write is logged as a warning and dropped.
void save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed);

// save_profile, but only while the session generation is still
// `generation`: checked when the cache is set and again, under the file
// lock, before the file is written. False (nothing changed) when the
// session changed meanwhile.
bool save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                             std::uint64_t generation);

// Starts a new session generation and empties the profile cache (its
// confirmed flag is left as it was). Takes profile_lock.
void begin_new_session(AuthState& auth);

// The text of profile.json for a profile (two-space indentation, no final
// line break).
Result<std::string> profile_file_text(const Profile& profile);

}  // namespace talmira
