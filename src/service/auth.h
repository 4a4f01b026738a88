// The sign-in session: the access token in memory, the refresh token in the
// credential store, the profile in memory and in "profile.json".
//
// AuthState owns the session: its locks, the token cache, the renewal under
// way, the signed-in flag, the session's generation and the profile cache
// are private, and every change of the session is one of its methods
// (begin, end, restore, a renewal's outcome, a profile saved while still
// current).
//
// Locks: the token lock is the outermost lock of the program. It guards
// the token cache and the renewal under way, and is held across the
// credential-store calls and the file work of a change of session (a
// renewal's outcome applied, an end, a sign-in), never across a request to
// the service: a renewal sends its request on a pool thread of its own,
// without it, so that a sign-out never waits for the service. A change of
// session answers whoever waits for the renewal at once; the request itself
// runs to its end or its own time-out, and what it brings back for an ended
// session is revoked at the service, never kept. While the token lock is
// held, the profile lock (declared after it) or the data-folder file lock
// may be taken, one at a time; no holder of the file lock waits for another
// program (the history's lock across programs is had first, with a bound).
// The profile lock is short and never held across I/O. The signed-in flag
// and the generation are read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "service/auth_errors.h"
#include "platform/credential_store.h"
#include "runtime/clock.h"
#include "service/account.h"
#include "service/api.h"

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

struct AuthStatus {
  bool logged_in = false;
  std::optional<UserInfo> user;
  std::optional<OrganizationInfo> organization;
  bool from_cache = false;
};

// Work of the session still under way on pool threads (revocations of
// refresh tokens at the service, renewals' requests). The exit gives it a
// short time to end. Thread-safe.
class Revocations {
 public:
  // Counts one piece of work for as long as the returned value lives.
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
  Held hold() EXCLUDES(mu_);
  // Waits until none is under way, or until `deadline`; the number still
  // under way then.
  std::size_t wait_until(runtime::Clock::time_point deadline) EXCLUDES(mu_);
  // Waits until none is under way.
  void wait() EXCLUDES(mu_);
  std::size_t under_way() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::size_t count_ GUARDED_BY(mu_) = 0;
};

// One renewal of the access token under way; defined in auth.cpp.
struct Renewal;

// Why a session ends; each reason is one way of the one end.
enum class SessionEndReason {
  SignOut,             // the user's: the stored refresh token is read first, to be revoked
  RefreshRejected,     // the service rejected the refresh token
  NoStoredToken,       // a renewal found no stored refresh token
  RenewedTokenRejected,  // a freshly renewed access token was rejected again
};

// What an end of the session leaves to do once the token lock is let go.
struct SessionEnd {
  // The stored token's delete (the session is ended whatever it says).
  Status deleted;
  // The refresh token to revoke at the service: read before it was deleted,
  // for a sign-out while the service was known to be reachable.
  std::optional<std::string> to_revoke;
};

class AuthState {
 public:
  // `keystore_service` is the application identifier; `store` the system's
  // credential store (platform::make_secret_service_store()).
  AuthState(std::string keystore_service, std::shared_ptr<platform::CredentialStore> store,
            AuthConfig config = {});
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;
  // Waits for the work still under way (wait_idle): it refers to this
  // state, and to the service context it was started with, which must
  // outlive it.
  ~AuthState();
  // Waits for the renewals and revocations still under way to end.
  void wait_idle();

  const std::string keystore_service;
  const std::shared_ptr<platform::CredentialStore> store;
  const AuthConfig config;

  // Revocations of refresh tokens at the service still under way.
  Revocations revocations;
  // Renewals' requests still under way on their own threads.
  Revocations renewals;

  // The signed-in flag: whether a session is open. Read without a lock.
  bool logged_in() const { return logged_in_.load(); }
  // Counts the changes of session: every sign-in that replaces the session
  // and every end of one. A profile reply applies only while the count it
  // started under is current; the start-up restore applies only while it is
  // still 0. Read without a lock.
  std::uint64_t generation() const { return generation_.load(); }

  // The lifetime of a token reply: expires_in limited to the configured
  // range; the default when absent.
  std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in) const;

  // --- the access token

  // The access token, renewed when needed; AUTH_REQUIRED while signed out
  // (without taking the token lock). A renewal already under way is waited
  // for and its outcome shared, a failure too; a change of session
  // meanwhile ends the wait at once. Blocks.
  Result<std::string> access_token(const ServiceContext& ctx) EXCLUDES(token_lock_);
  // The cached access token when it can be had without waiting: signed in,
  // the token lock free and the token fresh. Never blocks.
  std::optional<std::string> access_token_if_ready() EXCLUDES(token_lock_);
  // A token in place of `rejected` (the one the service refused): a fresh
  // one another caller obtained meanwhile, else the outcome of a renewal,
  // shared with whoever waits for it too. Blocks.
  Result<std::string> renew(const ServiceContext& ctx, const std::optional<std::string>& rejected)
      EXCLUDES(token_lock_);
  // A copy of the token cache (for checks and tests).
  TokenCache token() EXCLUDES(token_lock_);
  // Callers waiting for the renewal under way; -1 when none is under way.
  int renewal_waiters() EXCLUDES(token_lock_);

  // --- changes of session

  // A sign-in: the new refresh token into the credential store, then the
  // access token, a new generation, an empty profile cache (the file
  // removed), the flag, and the reply's profile. Whoever waits for a
  // renewal of the earlier session gets the new token. On a store failure
  // nothing changes and the error is given back. The refresh token of the
  // session replaced, when one was stored and the service is known to be
  // reachable, is handed back to be revoked. Wipes the reply's tokens.
  Result<std::optional<std::string>> begin(const ServiceContext& ctx, TokenPair& tokens) EXCLUDES(token_lock_);

  // The one end of a session, for every reason: token, flag, profile,
  // profile.json, stored refresh token; a renewal under way is settled with
  // AUTH_REQUIRED for its waiters (its request goes on, and what it brings
  // back is revoked). Emits nothing.
  SessionEnd end(const ServiceContext& ctx, SessionEndReason reason) EXCLUDES(token_lock_);
  // The same, but only when the token lock is free now; nothing (and
  // nothing done) otherwise.
  std::optional<SessionEnd> try_end(const ServiceContext& ctx, SessionEndReason reason) EXCLUDES(token_lock_);

  // The start-up restore, once the store was read (`stored`: whether a
  // refresh token is there; nothing when the read failed): with one,
  // signed in with the profile `load` gives (not confirmed) and no access
  // token; with none, profile.json removed; after a failed read nothing.
  // Only while no session change has happened since start; false (nothing
  // done) otherwise. Emits nothing.
  bool restore(const ServiceContext& ctx, std::optional<bool> stored,
               const std::function<std::optional<Profile>()>& load) EXCLUDES(token_lock_);

  // --- the profile

  AuthStatus snapshot() EXCLUDES(profile_lock_);
  // A copy of the profile cache, and the generation it belongs to.
  std::pair<ProfileCache, std::uint64_t> profile() EXCLUDES(profile_lock_);
  // Merges the given records with the cached profile and saves it as
  // confirmed when both parts are known; otherwise changes nothing.
  void update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                      std::optional<OrganizationInfo> organization) EXCLUDES(profile_lock_);
  // Replaces the cached profile and writes profile.json (indented); a failed
  // write is logged as a warning and dropped.
  void save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed) EXCLUDES(profile_lock_);
  // save_profile, but only while the generation is still `generation`:
  // checked when the cache is set and again, under the file lock, before
  // the file is written. False (nothing changed) when the session changed
  // meanwhile.
  bool save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                               std::uint64_t generation) EXCLUDES(profile_lock_);

  // --- for tests and benchmarks: a session as a restore, a renewal or a
  // sign-in leaves it, without the store or the service.
  void seed_signed_in(bool logged_in);
  void seed_token(std::optional<std::string> access_token, runtime::Clock::time_point expires_at)
      EXCLUDES(token_lock_);
  void seed_profile(std::optional<Profile> profile, bool confirmed) EXCLUDES(profile_lock_);
  // Holds the token lock, as a change of session under way does, until
  // release() or its end.
  class TokenLockHold {
   public:
    explicit TokenLockHold(AuthState& auth) NO_THREAD_SAFETY_ANALYSIS;
    ~TokenLockHold();
    TokenLockHold(const TokenLockHold&) = delete;
    TokenLockHold& operator=(const TokenLockHold&) = delete;
    void release() NO_THREAD_SAFETY_ANALYSIS;

   private:
    AuthState* auth_;
  };

 private:
  friend class RenewalRun;

  bool token_fresh(const TokenCache& cache) const;
  Result<std::string> renew_locked(const ServiceContext& ctx, MutexLock& lock) REQUIRES(token_lock_);
  SessionEnd end_locked(const ServiceContext& ctx, SessionEndReason reason) REQUIRES(token_lock_);
  // Settles `flight` with `outcome` unless something settled it first, and
  // lets it go as the renewal under way; its waiters wake.
  void settle(const std::shared_ptr<Renewal>& flight, Result<std::string> outcome) REQUIRES(token_lock_);
  void settle_current(const Result<std::string>& outcome) REQUIRES(token_lock_);
  // A new generation and an empty profile cache (its confirmed flag left).
  void begin_generation() REQUIRES(token_lock_) EXCLUDES(profile_lock_);

  Mutex token_lock_;
  TokenCache token_cache_ GUARDED_BY(token_lock_);
  std::shared_ptr<Renewal> renewal_ GUARDED_BY(token_lock_);
  // Signalled (with the token lock) when a renewal is settled.
  CondVar renewal_settled_;

  Mutex profile_lock_ ACQUIRED_AFTER(token_lock_);
  ProfileCache profile_cache_ GUARDED_BY(profile_lock_);

  std::atomic<bool> logged_in_{false};
  // Changed only with the profile lock held.
  std::atomic<std::uint64_t> generation_{0};
};

// {"logged_in","user","organization","from_cache"} in this order, all present.
nlohmann::ordered_json write_auth_status(const AuthStatus& status);

AuthStatus auth_status_snapshot(AuthState& auth);

// Sends "auth://changed" with the snapshot; never fails.
void emit_auth_changed(const ServiceContext& ctx);

// The session's token, as the session's owner hands it out (see AuthState).
Result<std::string> access_token(const ServiceContext& ctx);
std::optional<std::string> access_token_if_ready(const ServiceContext& ctx);
Result<std::string> renew_access_token(const ServiceContext& ctx, const std::optional<std::string>& rejected);

// Ends the session locally (a refresh token the service rejects, a stored
// token that is missing, a renewed token rejected again); the failure to
// delete the stored token is logged and given back. Takes the token lock.
Status clear_session(const ServiceContext& ctx, SessionEndReason reason);

// The profile operations of the session, as its owner does them.
void update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                    std::optional<OrganizationInfo> organization);
void save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed);
bool save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                             std::uint64_t generation);

// Revokes a refresh token of an ended session at the service on a pool
// thread (counted in `revocations`), or here when none can be had.
void revoke_in_background(const ServiceContext& ctx, std::string token);

// The text of profile.json for a profile (two-space indentation, no final
// line break).
Result<std::string> profile_file_text(const Profile& profile);

}  // namespace talmira
