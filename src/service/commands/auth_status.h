// The command auth_status.
#pragma once

#include <nlohmann/json.hpp>

#include "service/api.h"

namespace talmira::commands {

// The sign-in snapshot {"logged_in","user","organization","from_cache"},
// re-read from the service first when `refresh` is set (see
// account_status). Never answers an error. Blocks while refreshing.
nlohmann::ordered_json auth_status(const ServiceContext& ctx, bool refresh);

}  // namespace talmira::commands
