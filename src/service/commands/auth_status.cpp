#include "service/commands/auth_status.h"

#include "service/account_status.h"

namespace talmira::commands {

nlohmann::ordered_json auth_status(const ServiceContext& ctx, bool refresh) {
  return write_auth_status(account_status(ctx, refresh));
}

}  // namespace talmira::commands
