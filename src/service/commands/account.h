// Command bodies of the account side: sign-in, registration, sign-out and
// the service pass-through. Each answers the JSON the page reads or an
// error. Blocking: they run on their command task.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"

namespace talmira::commands {

Result<nlohmann::ordered_json> auth_login(const ServiceContext& ctx, const std::string& email,
                                          const std::string& password);
Result<nlohmann::ordered_json> auth_verify_email(const ServiceContext& ctx, const std::string& email,
                                                 const std::string& code);
Result<nlohmann::ordered_json> auth_register(const ApiContext& ctx, const std::string& email,
                                             const std::string& password, const std::string& organization_name,
                                             const std::optional<std::string>& full_name);
Result<nlohmann::ordered_json> auth_resend_code(const ApiContext& ctx, const std::string& email);
Result<nlohmann::ordered_json> auth_logout(const ServiceContext& ctx);
// The same command, answered through `done` once, as soon as the session
// has ended on this machine: on the calling thread when the access-token
// lock is free, else (a renewal holds it across its request) on a command
// thread of the service lane. The revocation at the service follows the
// answer on a command thread of the service lane. The state behind `ctx`
// must outlive the revocation.
void auth_logout_then(const ServiceContext& ctx, std::function<void(Result<nlohmann::ordered_json>)> done);
Result<nlohmann::ordered_json> api_request(const ServiceContext& ctx, std::string method, std::string path,
                                           std::optional<std::map<std::string, std::string>> query,
                                           std::optional<nlohmann::json> body,
                                           std::optional<std::string> idempotency_key);

}  // namespace talmira::commands
