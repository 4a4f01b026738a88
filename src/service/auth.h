// The sign-in session: the access token in memory, the refresh token in the
// credential store, the profile in memory and in "profile.json".
//
// Locks: `token_lock` is the outermost lock of the program and is held for
// a whole refresh, local end, sign-in or sign-out, across the HTTP request
// and the credential-store calls (on a task thread, never the GTK thread).
// While it is held, the profile lock or the data-folder file lock may be
// taken, one at a time. `profile_lock` is short and never held across I/O.
// `logged_in` is read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

class AuthState {
 public:
  // `keystore_service` is the application identifier; `store` the system's
  // credential store (platform::make_secret_service_store()).
  AuthState(std::string keystore_service, std::shared_ptr<platform::CredentialStore> store,
            AuthConfig config = {});
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const std::string keystore_service;
  const std::shared_ptr<platform::CredentialStore> store;
  const AuthConfig config;

  std::mutex token_lock;
  TokenCache token_cache;  // REQUIRES: token_lock held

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
// (without taking the token lock). Blocks.
Result<std::string> access_token(const ServiceContext& ctx);

// The cached access token when it can be had without waiting: signed in,
// the token lock free and the token fresh. Nothing otherwise (a renewal is
// due, or one is under way and holds the lock across its request): what
// wants the token then waits for it with access_token, where waiting for
// the service belongs. Never blocks.
std::optional<std::string> access_token_if_ready(const ServiceContext& ctx);

// Renews the session from the stored refresh token. REQUIRES: token_lock
// held by the caller; `cache` is ctx.auth.token_cache. Blocks.
Result<std::string> refresh_session(const ServiceContext& ctx, TokenCache& cache);

// Ends the session locally: token, flag, profile, profile.json, stored
// refresh token. REQUIRES: token_lock held. Emits nothing; never fails.
void clear_session(const ServiceContext& ctx, TokenCache& cache);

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
