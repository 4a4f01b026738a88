#include "service/signout.h"

#include "base/log.h"
#include "core/storage.h"
#include "service/keystore.h"
#include "service/net.h"

namespace talmira {
namespace {

constexpr std::chrono::seconds kRevokeTimeout{5};

// REQUIRES: token_lock held.
void revoke_stored(const ServiceContext& ctx) {
  if (!ctx.net.online.load()) return;
  auto stored = keystore_read(ctx.auth.store, ctx.auth.keystore_service);
  if (!stored.ok() || !stored.value()) return;  // a failed read is logged by the store layer
  std::string token = std::move(*stored.value());
  auto request = ApiRequest::post_json("/v1/auth/logout", nlohmann::json{{"refresh_token", token}});
  request.auth = AuthMode::None;
  request.timeout = kRevokeTimeout;
  auto sent = send_once(ctx, request, std::nullopt);
  wipe_secret(token);
  wipe_secret(std::get<nlohmann::json>(request.body.value)["refresh_token"].get_ref<std::string&>());
  if (!sent.ok()) log::get("talmira_lib::auth").info("server logout skipped: {}", sent.error().code);
}

}  // namespace

Result<AuthStatus> auth_logout(const ServiceContext& ctx) {
  AuthState& auth = ctx.auth;
  Status deleted;
  {
    std::lock_guard lock(auth.token_lock);
    revoke_stored(ctx);
    TokenCache& cache = auth.token_cache;
    if (cache.access_token) wipe_secret(*cache.access_token);
    cache.access_token.reset();
    auth.logged_in.store(false);
    {
      std::lock_guard profile(auth.profile_lock);
      auth.profile_cache = ProfileCache{};
      auth.session_generation.fetch_add(1);
    }
    delete_profile_file(ctx.storage);
    deleted = keystore_delete(auth.store, auth.keystore_service);
  }
  emit_auth_changed(ctx);
  if (!deleted.ok()) return std::move(deleted).error();
  return auth_status_snapshot(auth);
}

}  // namespace talmira
