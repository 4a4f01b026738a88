// Sign-out at the user's request. Log target: talmira_lib::auth.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "service/api.h"
#include "service/auth.h"

namespace talmira {

// What the end of the session on this machine leaves to do: its answer,
// and the stored refresh token to revoke at the service (read before it
// was deleted, only while the service was known to be reachable).
struct LocalSignOut {
  Result<AuthStatus> answer;
  std::optional<std::string> to_revoke;
};

// Ends the session on this machine: access token, signed-in flag, profile
// cache, "profile.json", the stored refresh token; then "auth://changed".
// The answer is the signed-out status, or KEYRING_ERROR when the stored
// token could not be deleted (the local session is ended all the same).
// Holds the access-token lock throughout, but sends nothing. Blocks on the
// credential store.
LocalSignOut sign_out_locally(const ServiceContext& ctx);
// The same, but only when the access-token lock is free now; nothing (and
// nothing done) while a renewal holds it across its request.
std::optional<LocalSignOut> try_sign_out_locally(const ServiceContext& ctx);

// Whether a revocation that did not reach the service is logged.
enum class RevokeLog { SkippedAsInfo, Silent };

// Revokes a refresh token at the service (5 s; the outcome is only logged,
// or not even that) and wipes it. Takes no lock. Blocks.
void revoke_refresh_token(const ApiContext& ctx, std::string token, RevokeLog log = RevokeLog::SkippedAsInfo);

// The whole sign-out on the calling thread: sign_out_locally, then the
// revocation of the token it read. Blocks.
Result<AuthStatus> auth_logout(const ServiceContext& ctx);

}  // namespace talmira
