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
  auto begun = auth.begin(ctx, tokens);
  if (!begun.ok()) {
    // Revoked without the token lock: nobody waits for the service. The
    // earlier session stays as it was.
    wipe_secret(tokens.access_token);
    revoke_refresh_token(ctx, std::move(tokens.refresh_token), RevokeLog::Silent);
    return std::move(begun).error();
  }
  std::optional<std::string> replaced = std::move(begun).value();

  if (replaced) revoke_in_background(ctx, std::move(*replaced));
  if (fetch_afterwards) (void)fetch_profile(ctx);
  emit_auth_changed(ctx);
  return auth.snapshot();
}

}  // namespace talmira
