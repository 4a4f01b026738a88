// The error records of the sign-in session and of the service's replies,
// each made in one place.
#pragma once

#include "base/error.h"

namespace talmira {

// auth AUTH_REQUIRED: nobody is signed in (nothing was sent).
AppError auth_required_error();
// auth UNAUTHORIZED: the service ended the session (a refresh token or a
// freshly renewed access token rejected).
AppError session_ended_error();
// internal INTERNAL: a reply of the service that is not what it should be.
AppError bad_reply_error();
// internal INTERNAL: a renewal of the access token that ended without an
// outcome (its thread could not start, or left by an exception).
AppError renewal_failed_error();

}  // namespace talmira
