/*
 * Ends the session on this machine first and only then, in auth_logout, tells the service. Both
 * local variants pass the ended session through announce, which emits the change event and picks
 * the answer, while the token to revoke travels beside it in LocalSignOut. The answer is settled
 * before the request goes out, so a failed revocation cannot alter it.
 */
#include "service/signout.h"


#include "base/log.h"
#include "core/storage.h"
#include "service/keystore.h"
#include "service/net.h"

namespace talmira {
namespace {

constexpr std::chrono::seconds kRevokeTimeout{5};

LocalSignOut announce(const ServiceContext& ctx, SessionEnd end) {
  LocalSignOut out{AuthStatus{}, std::move(end.to_revoke)};
  emit_auth_changed(ctx);
  // The event has gone out by now even if the deletion failed; that failure only replaces the
  // status in the answer.
  if (end.deleted.ok()) out.answer = ctx.auth.snapshot();
  else out.answer = std::move(end.deleted).error();
  return out;
}

}  // namespace

LocalSignOut sign_out_locally(const ServiceContext& ctx) {
  return announce(ctx, ctx.auth.end(ctx, SessionEndReason::SignOut));
}

std::optional<LocalSignOut> try_sign_out_locally(const ServiceContext& ctx) {
  std::optional<SessionEnd> end = ctx.auth.try_end(ctx, SessionEndReason::SignOut);
  if (!end) return std::nullopt;
  return announce(ctx, std::move(*end));
}

void revoke_refresh_token(const ApiContext& ctx, std::string token, RevokeLog log) {
  auto request = ApiRequest::post_json("/v1/auth/logout", nlohmann::json{{"refresh_token", token}});
  request.auth = AuthMode::None;
  request.timeout = kRevokeTimeout;
  auto sent = send_once(ctx, request, std::nullopt);
  // The JSON body holds its own copy of the token, so both are wiped, and only after send_once has
  // returned, because the request needs the body intact.
  wipe_secret(token);
  wipe_secret(std::get<nlohmann::json>(request.body.value)["refresh_token"].get_ref<std::string&>());
  if (!sent.ok() && log == RevokeLog::SkippedAsInfo)
    log::get("talmira_lib::auth").info("server logout skipped: {}", sent.error().code);
}

Result<AuthStatus> auth_logout(const ServiceContext& ctx) {
  LocalSignOut out = sign_out_locally(ctx);
  if (out.to_revoke) {
    Revocations::Held held = ctx.auth.revocations.hold();
    revoke_refresh_token(ctx, std::move(*out.to_revoke));
  }
  return std::move(out.answer);
}

}  // namespace talmira
