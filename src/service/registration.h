// The commands before a first sign-in: auth_register and auth_resend_code.
// One request each, without an access token; neither touches the session.
// Blocks: call from a task thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"

namespace talmira {

// POST "/v1/auth/register" {email, full_name (when given), organization_name,
// password} after the input rules; answers {"status","message"}.
Result<nlohmann::ordered_json> auth_register(const ApiContext& ctx, const std::string& email,
                                             const std::string& password, const std::string& organization_name,
                                             const std::optional<std::string>& full_name);

// POST "/v1/auth/resend-code" {email}; answers {"status"}.
Result<nlohmann::ordered_json> auth_resend_code(const ApiContext& ctx, const std::string& email);

}  // namespace talmira
