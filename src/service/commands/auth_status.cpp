/*
 * Gives the account snapshot as JSON, at once from memory or, when a refresh really has to ask the
 * service, from a task on the service lane.
 */
#include "service/commands/auth_status.h"

#include <memory>

#include "runtime/hand_on.h"
#include "runtime/task.h"
#include "service/account_status.h"
#include "service/net.h"

namespace talmira::commands {

nlohmann::ordered_json auth_status(const ServiceContext& ctx, bool refresh) {
  return write_auth_status(account_status(ctx, refresh));
}

void auth_status_then(const ServiceContext& ctx, bool refresh, CommandDone done) {
  const bool asks_service = refresh && ctx.auth.logged_in() && ctx.net.online.load();
  if (!asks_service) return done(write_auth_status(account_status_from_memory(ctx, refresh)));
  // `ctx` is copied into the task, since the caller's reference may be gone when it runs.
  runtime::hand_on(
      runtime::Lane::Service, std::move(done), [ctx](CommandDone& answer) { answer(auth_status(ctx, true)); },
      overloaded_error);
}

}  // namespace talmira::commands
