// Sign-in: the commands auth_login and auth_verify_email, and
// complete_sign_in, the one place where a token reply becomes a session.
// Log target: talmira_lib::auth.
//
// The sign-in request goes out once, without an access token and without
// holding a lock; the access-token lock is held from just before the
// credential-store write until the profile is saved. Everything here
// blocks: call it from a task thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"
#include "service/auth.h"

namespace talmira {

// POST "/v1/auth/login" {email, password} after the input rules.
Result<AuthStatus> auth_login(const ServiceContext& ctx, const std::string& email, const std::string& password);

// POST "/v1/auth/verify-email" {code, email} after the input rules; the
// service answers with a token reply, so this signs the user in as well.
Result<AuthStatus> auth_verify_email(const ServiceContext& ctx, const std::string& email, const std::string& code);

// Turns the body of a 2xx token reply into the session: the refresh token
// into the credential store, the access token and the profile into memory,
// "auth://changed" (twice when the profile had to be fetched). When the
// store refuses the token, the new session is revoked at the service
// (5 s, outcome ignored) and KEYRING_ERROR returned with nothing changed.
Result<AuthStatus> complete_sign_in(const ServiceContext& ctx, nlohmann::json body);

}  // namespace talmira
