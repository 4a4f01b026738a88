#include "service/commands/account.h"

#include "base/log.h"
#include "runtime/hand_on.h"
#include "runtime/task.h"
#include "service/auth.h"
#include "service/passthrough.h"
#include "service/registration.h"
#include "service/signin.h"
#include "service/signout.h"

namespace talmira::commands {
namespace {

Result<nlohmann::ordered_json> status_reply(Result<AuthStatus> r) {
  if (!r.ok()) return std::move(r).error();
  return write_auth_status(r.value());
}

}  // namespace

Result<nlohmann::ordered_json> auth_login(const ServiceContext& ctx, const std::string& email,
                                          const std::string& password) {
  return status_reply(talmira::auth_login(ctx, email, password));
}

Result<nlohmann::ordered_json> auth_verify_email(const ServiceContext& ctx, const std::string& email,
                                                 const std::string& code) {
  return status_reply(talmira::auth_verify_email(ctx, email, code));
}

Result<nlohmann::ordered_json> auth_register(const ApiContext& ctx, const std::string& email,
                                             const std::string& password, const std::string& organization_name,
                                             const std::optional<std::string>& full_name) {
  return talmira::auth_register(ctx, email, password, organization_name, full_name);
}

Result<nlohmann::ordered_json> auth_resend_code(const ApiContext& ctx, const std::string& email) {
  return talmira::auth_resend_code(ctx, email);
}

Result<nlohmann::ordered_json> auth_logout(const ServiceContext& ctx) { return status_reply(talmira::auth_logout(ctx)); }

namespace {

using LogoutDone = std::function<void(Result<nlohmann::ordered_json>)>;

// Answers, then leaves the revocation to the service lane. The revocation
// keeps a copy of `done` (never called) for what it holds: the state
// behind `ctx` stays alive until the revocation has ended.
void answer_then_revoke(const ServiceContext& ctx, LocalSignOut out, LogoutDone& done) {
  std::optional<std::string> token = std::move(out.to_revoke);
  LogoutDone keep = token ? done : LogoutDone{};
  // Counted before the answer, while it may still wait for its turn: an
  // exit right after the answer gives it a moment to reach the service.
  auto held = token ? std::make_shared<Revocations::Held>(ctx.auth.revocations.hold()) : nullptr;
  done(status_reply(std::move(out.answer)));
  if (!token) return;
  auto shared = std::make_shared<std::string>(std::move(*token));
  wipe_secret(*token);
  ApiContext api = ctx;
  bool started = runtime::spawn_command(
      [api, shared, held, keep = std::move(keep)]() mutable {
        revoke_refresh_token(api, std::move(*shared));
        held.reset();  // before `keep` lets the state go
      },
      runtime::Lane::Service);
  if (!started) {
    wipe_secret(*shared);
    log::get("talmira_lib::auth").info("server logout skipped: {}", "no thread");
  }
}

}  // namespace

void auth_logout_then(const ServiceContext& ctx, LogoutDone done) {
  if (auto now = try_sign_out_locally(ctx)) return answer_then_revoke(ctx, std::move(*now), done);
  runtime::hand_on(
      runtime::Lane::Service, std::move(done),
      [ctx](LogoutDone& answer) { answer_then_revoke(ctx, sign_out_locally(ctx), answer); }, overloaded_error);
}

Result<nlohmann::ordered_json> api_request(const ServiceContext& ctx, std::string method, std::string path,
                                           std::optional<std::map<std::string, std::string>> query,
                                           std::optional<nlohmann::json> body,
                                           std::optional<std::string> idempotency_key) {
  return talmira::api_request(ctx, PassthroughArgs{std::move(method), std::move(path), std::move(query),
                                                   std::move(body), std::move(idempotency_key)});
}

}  // namespace talmira::commands
