#include "service/signin.h"

#include "base/log.h"
#include "base/text.h"
#include "core/storage.h"
#include "service/account_status.h"
#include "service/auth_errors.h"
#include "service/keystore.h"
#include "service/net.h"
#include "service/signout.h"
#include "service/validate.h"

namespace talmira {
namespace {

AppError bad_reply() { return bad_reply_error(); }

void wipe_token_members(nlohmann::json& body) {
  if (!body.is_object()) return;
  for (const char* key : {"access_token", "refresh_token"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) wipe_secret(it->get_ref<std::string&>());
  }
}

// One request without a token, then the status check and the sign-in.
Result<AuthStatus> sign_in_with(const ServiceContext& ctx, std::string path, nlohmann::json body) {
  ApiRequest request = ApiRequest::post_json(std::move(path), std::move(body));
  request.auth = AuthMode::None;
  auto sent = send_once(ctx, request, std::nullopt);
  // The body may carry the password.
  if (auto* json = std::get_if<nlohmann::json>(&request.body.value); json && json->contains("password"))
    wipe_secret((*json)["password"].get_ref<std::string&>());
  if (!sent.ok()) return std::move(sent).error();
  auto passed = check_status(std::move(sent).value());
  if (!passed.ok()) return std::move(passed).error();
  return complete_sign_in(ctx, std::move(passed.value().body));
}

}  // namespace

Result<AuthStatus> auth_login(const ServiceContext& ctx, const std::string& email, const std::string& password) {
  std::string address = trim_unicode(email);
  TRY_STATUS(check_credentials(address, password));
  return sign_in_with(ctx, "/v1/auth/login", nlohmann::json{{"email", address}, {"password", password}});
}

Result<AuthStatus> auth_verify_email(const ServiceContext& ctx, const std::string& email, const std::string& code) {
  std::string address = trim_unicode(email);
  TRY_STATUS(check_email(address));
  std::string digits = TRY(normalize_code(code));
  return sign_in_with(ctx, "/v1/auth/verify-email", nlohmann::json{{"code", digits}, {"email", address}});
}

Result<AuthStatus> complete_sign_in(const ServiceContext& ctx, nlohmann::json body) {
  AuthState& auth = ctx.auth;
  auto read = read_token_pair(body);
  wipe_token_members(body);
  if (!read.ok()) return bad_reply();
  TokenPair tokens = std::move(read).value();
  const bool fetch_afterwards = !tokens.user || !tokens.organization;

  // The refresh token of the session this one replaces, if any: that
  // session ends here, at the service too.
  std::optional<std::string> replaced;
  {
    std::unique_lock lock(auth.token_lock);
    if (ctx.net.online.load()) {
      auto earlier = keystore_read(auth.store, auth.keystore_service);
      // A failed read is logged by the store layer.
      if (earlier.ok() && earlier.value()) replaced = std::move(*earlier.value());
    }
    auto stored = keystore_write(auth.store, tokens.refresh_token, auth.keystore_service);
    if (!stored.ok()) {
      // Revoked without the token lock: nobody waits for the service. The
      // earlier session stays as it was.
      lock.unlock();
      if (replaced) wipe_secret(*replaced);
      wipe_secret(tokens.access_token);
      revoke_refresh_token(ctx, std::move(tokens.refresh_token), RevokeLog::Silent);
      return std::move(stored).error();
    }
    if (replaced && *replaced == tokens.refresh_token) {
      wipe_secret(*replaced);
      replaced.reset();
    }
    wipe_secret(tokens.refresh_token);

    TokenCache& cache = auth.token_cache;
    if (cache.access_token) wipe_secret(*cache.access_token);
    cache.access_token = std::move(tokens.access_token);
    cache.expires_at = auth.config.now() + auth.token_lifetime(tokens.expires_in);
    begin_new_session(auth);
    // Whoever waits for a renewal of the earlier session gets the new token;
    // what that renewal brings back is revoked.
    settle_renewal(auth, *cache.access_token);
    // The file may still hold an earlier account's records (a start-up
    // restore that could not read the credential store leaves it): it goes
    // now, and the new session writes its own records when it has them.
    delete_profile_file(ctx.storage);
    auth.logged_in.store(true);
    update_profile(ctx, std::move(tokens.user), std::move(tokens.organization));
  }

  if (replaced) revoke_in_background(ctx, std::move(*replaced));
  if (fetch_afterwards) (void)fetch_profile(ctx);
  emit_auth_changed(ctx);
  return auth_status_snapshot(auth);
}

}  // namespace talmira
