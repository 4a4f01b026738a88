#include "service/commands/account.h"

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

Result<nlohmann::ordered_json> api_request(const ServiceContext& ctx, std::string method, std::string path,
                                           std::optional<std::map<std::string, std::string>> query,
                                           std::optional<nlohmann::json> body,
                                           std::optional<std::string> idempotency_key) {
  return talmira::api_request(ctx, PassthroughArgs{std::move(method), std::move(path), std::move(query),
                                                   std::move(body), std::move(idempotency_key)});
}

}  // namespace talmira::commands
