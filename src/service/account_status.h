// The account status the page asks for, and the one road by which a
// "/v1/me" answer becomes the cached profile. Log target: talmira_lib::auth.
//
// Everything here that sends a request blocks the calling thread: call it
// from a task thread, never from the GTK thread.
#pragma once

#include <nlohmann/json.hpp>

#include "service/api.h"
#include "service/auth.h"
#include "base/error.h"

namespace talmira {

// The sign-in snapshot, after re-reading the account from the service when
// `refresh` is set, the user is signed in and the service was reachable at
// the last report. A failed refresh is absorbed: an ended session shows as
// signed out, any other failure is logged at Info and marks a cached user as
// coming from the cache. Never fails.
AuthStatus account_status(const ServiceContext& ctx, bool refresh);
// The answer of account_status when it does not ask the service (no
// refresh, signed out, or the service unreachable at the last report):
// from memory only, never blocks on the service.
AuthStatus account_status_from_memory(const ServiceContext& ctx, bool refresh);

// GET "/v1/me" (token required) and hands the body to apply_profile_reply;
// succeeds whatever that made of the body. The error is the request's.
Status fetch_profile(const ServiceContext& ctx);

// Reads a "/v1/me" body as a Profile; saves it as confirmed and announces
// "auth://changed". A body that is not a Profile is logged as a warning and
// changes nothing. Does not look at the signed-in flag. Never fails.
// `generation` is the session generation the request was sent under: a
// reply that lands after a sign-out or another sign-in is dropped (logged
// at Info) and changes nothing.
void apply_profile_reply(const ServiceContext& ctx, const nlohmann::json& body, std::uint64_t generation);

}  // namespace talmira
