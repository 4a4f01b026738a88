// The command auth_status.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"

namespace talmira::commands {

// The sign-in snapshot {"logged_in","user","organization","from_cache"},
// re-read from the service first when `refresh` is set (see
// account_status). Never answers an error. Blocks while refreshing.
nlohmann::ordered_json auth_status(const ServiceContext& ctx, bool refresh);

// The same command, answered through `done` once. What the core already
// knows is answered at once on the calling thread; only a refresh that
// asks the service (signed in, the service reachable at the last report)
// goes on on a command thread of the service lane. The only error is the
// overload one, when that thread cannot be had. The state behind `ctx`
// must outlive the answer.
using CommandDone = std::function<void(Result<nlohmann::ordered_json>)>;
void auth_status_then(const ServiceContext& ctx, bool refresh, CommandDone done);

}  // namespace talmira::commands
