#include "service/account_status.h"

#include "service/account.h"
#include "base/log.h"
#include "service/net.h"

namespace talmira {
namespace {

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

// The snapshot when the service could not confirm the profile just now: any
// cached user counts as coming from the cache, confirmed earlier or not.
AuthStatus unconfirmed_snapshot(AuthState& auth) {
  AuthStatus status = auth_status_snapshot(auth);
  status.from_cache = status.user.has_value();
  return status;
}

}  // namespace

AuthStatus account_status_from_memory(const ServiceContext& ctx, bool refresh) {
  if (!refresh || !ctx.auth.logged_in()) return auth_status_snapshot(ctx.auth);
  return unconfirmed_snapshot(ctx.auth);
}

AuthStatus account_status(const ServiceContext& ctx, bool refresh) {
  if (!refresh || !ctx.auth.logged_in() || !ctx.net.online.load()) return account_status_from_memory(ctx, refresh);

  Status fetched = fetch_profile(ctx);
  if (fetched.ok()) return auth_status_snapshot(ctx.auth);
  // An auth failure means the service client has ended the session.
  if (fetched.error().kind == ErrorKind::Auth) return auth_status_snapshot(ctx.auth);
  auth_log().info("profile refresh failed: {}", fetched.error().code);
  return unconfirmed_snapshot(ctx.auth);
}

Status fetch_profile(const ServiceContext& ctx) {
  std::uint64_t generation = ctx.auth.generation();
  auto response = TRY(call(ctx, ApiRequest::make(HttpMethod::Get, "/v1/me")));
  apply_profile_reply(ctx, response.body, generation);
  return {};
}

void apply_profile_reply(const ServiceContext& ctx, const nlohmann::json& body, std::uint64_t generation) {
  auto profile = read_profile(body);
  if (!profile.ok()) {
    auth_log().warn("unexpected /v1/me body: {}", profile.error().text);
    return;
  }
  if (!ctx.auth.save_profile_if_current(ctx, profile.value(), true, generation)) {
    auth_log().info("profile reply dropped: the session changed while it was on its way");
    return;
  }
  emit_auth_changed(ctx);
}

}  // namespace talmira
