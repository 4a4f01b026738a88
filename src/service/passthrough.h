// The page's pass-through to a fixed list of service routes (api_request).
//
// The method, the path, the query and the idempotency key are checked
// against the route list before anything is sent; the request goes out
// through `call` with the signed-in user's access token; the routes that
// change what the core knows of the account get an after-step. Blocks:
// call from a task thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"

namespace talmira {

struct PassthroughArgs {
  std::string method;
  std::string path;
  std::optional<std::map<std::string, std::string>> query;  // ordered by key, byte-wise
  std::optional<nlohmann::json> body;
  std::optional<std::string> idempotency_key;
};

// What the route list makes of the page's arguments: the request to send
// and the after-step of the matched route.
struct PassthroughPlan {
  enum class AfterStep : std::uint8_t { None, Profile, EmailVerified };
  ApiRequest request;
  AfterStep after = AfterStep::None;
};

// The checks of the method, path, query and key, then the request; the
// route or query refusal (METHOD_NOT_ALLOWED) or INVALID_INPUT. Sends nothing.
Result<PassthroughPlan> plan_passthrough(const PassthroughArgs& args);

// {"status","body"} of a 2xx reply; every refusal and failure as an error.
Result<nlohmann::ordered_json> api_request(const ServiceContext& ctx, const PassthroughArgs& args);

// 1..128 bytes of A-Z, a-z, 0-9, "-", ".", ":", "_"; else INVALID_INPUT.
Status check_idempotency_key(std::string_view key);

// After a confirmed e-mail address: the cached profile marked verified and
// saved, the profile reloaded from "/v1/me" (a failure only logged), then
// "auth://changed".
void mark_email_verified(const ServiceContext& ctx);

}  // namespace talmira
