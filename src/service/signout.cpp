#include "service/signout.h"

#include <mutex>

#include "base/log.h"
#include "core/storage.h"
#include "service/keystore.h"
#include "service/net.h"

namespace talmira {
namespace {

constexpr std::chrono::seconds kRevokeTimeout{5};

// REQUIRES: token_lock held.
LocalSignOut end_locally(const ServiceContext& ctx) {
  AuthState& auth = ctx.auth;
  LocalSignOut out{AuthStatus{}, std::nullopt};
  if (ctx.net.online.load()) {
    auto stored = keystore_read(auth.store, auth.keystore_service);
    // A failed read is logged by the store layer.
    if (stored.ok() && stored.value()) out.to_revoke = std::move(*stored.value());
  }
  // Whoever waits for a renewal stops waiting now: the session is over.
  Status deleted = clear_session(ctx, auth.token_cache);
  if (!deleted.ok()) out.answer = std::move(deleted).error();
  return out;
}

LocalSignOut announce(const ServiceContext& ctx, LocalSignOut out) {
  emit_auth_changed(ctx);
  if (out.answer.ok()) out.answer = auth_status_snapshot(ctx.auth);
  return out;
}

}  // namespace

LocalSignOut sign_out_locally(const ServiceContext& ctx) {
  LocalSignOut out{AuthStatus{}, std::nullopt};
  {
    std::lock_guard lock(ctx.auth.token_lock);
    out = end_locally(ctx);
  }
  return announce(ctx, std::move(out));
}

std::optional<LocalSignOut> try_sign_out_locally(const ServiceContext& ctx) {
  LocalSignOut out{AuthStatus{}, std::nullopt};
  {
    std::unique_lock lock(ctx.auth.token_lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    out = end_locally(ctx);
  }
  return announce(ctx, std::move(out));
}

void revoke_refresh_token(const ApiContext& ctx, std::string token, RevokeLog log) {
  auto request = ApiRequest::post_json("/v1/auth/logout", nlohmann::json{{"refresh_token", token}});
  request.auth = AuthMode::None;
  request.timeout = kRevokeTimeout;
  auto sent = send_once(ctx, request, std::nullopt);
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
