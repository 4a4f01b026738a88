// Authorised requests: the token by the request's mode, one renewal and
// one resend when the service answers 401.
#include "service/api.h"
#include "service/auth.h"
#include "service/auth_errors.h"
#include "base/log.h"

namespace talmira {
namespace {

AppError unauthorized() { return session_ended_error(); }
AppError auth_required() { return auth_required_error(); }

// A token to replace the rejected one: another task's fresh renewal when
// there is one, else the renewal under way or a new one (single flight).
Result<std::string> renew_token(const ServiceContext& ctx, const std::string& rejected) {
  if (!ctx.auth.logged_in()) return auth_required();
  return ctx.auth.renew(ctx, rejected);
}

}  // namespace

Result<ApiResponse> send_authorized(const ServiceContext& ctx, const ApiRequest& request) {
  std::optional<std::string> token;
  switch (request.auth) {
    case AuthMode::None:
      break;
    case AuthMode::Optional:
      if (ctx.auth.logged_in()) {
        auto t = ctx.auth.access_token(ctx);
        if (t.ok()) token = std::move(t).value();
        else if (t.error().kind == ErrorKind::Network) return std::move(t).error();
      }
      break;
    case AuthMode::Required:
      if (!ctx.auth.logged_in()) return auth_required();
      token = TRY(ctx.auth.access_token(ctx));
      break;
  }

  auto first = TRY(send_once(ctx, request, token));
  if (!token || first.status != 401) {
    if (token) wipe_secret(*token);
    return first;
  }

  auto renewed = renew_token(ctx, *token);
  wipe_secret(*token);
  if (renewed.ok()) {
    auto second = send_once(ctx, request, renewed.value());
    wipe_secret(renewed.value());
    if (!second.ok() || second->status != 401) return second;
    log::get("talmira_lib::api").warn("{} rejected a freshly refreshed token; ending session", request.path);
    (void)ctx.auth.end(ctx, SessionEndReason::RenewedTokenRejected);
    emit_auth_changed(ctx);
  } else if (renewed.error().code != "UNAUTHORIZED" && renewed.error().code != "AUTH_REQUIRED") {
    return std::move(renewed).error();
  }

  if (request.auth == AuthMode::Optional) return send_once(ctx, request, std::nullopt);
  return unauthorized();
}

Result<ApiResponse> call(const ServiceContext& ctx, const ApiRequest& request) {
  auto response = TRY(send_authorized(ctx, request));
  return check_status(std::move(response));
}

}  // namespace talmira
