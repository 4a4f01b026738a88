// Sign-out at the user's request. Log target: talmira_lib::auth.
#pragma once

#include "base/error.h"
#include "service/api.h"
#include "service/auth.h"

namespace talmira {

// Revokes the stored refresh token at the service when the service is known
// to be reachable (5 s, outcome only logged), then always ends the session
// on this machine: access token, signed-in flag, profile cache,
// "profile.json", the stored refresh token; then "auth://changed". Answers
// the signed-out status, or KEYRING_ERROR when the stored token could not
// be deleted (the local session is ended all the same). Holds the
// access-token lock throughout. Blocks.
Result<AuthStatus> auth_logout(const ServiceContext& ctx);

}  // namespace talmira
