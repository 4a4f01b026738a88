/*
 * Registers an account and asks for a new confirmation code. Both commands trim and check their
 * input first, so bad input is answered without a request, and then go through post_once, which
 * sends without a token and turns a failed send or status into an error. The answer is rebuilt
 * from chosen members of the reply, with defaults from text_member_or, so a reply that lacks them
 * still counts as success.
 */
#include "service/registration.h"

#include "base/text.h"
#include "service/validate.h"

namespace talmira {
namespace {

AppError invalid(std::string_view message) {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT", message);
}

// The reply's member when the body is an object and the member a string.
std::string text_member_or(const nlohmann::json& body, const char* key, std::string_view fallback) {
  if (body.is_object()) {
    auto it = body.find(key);
    // A member of another type, such as a numeric status, falls through to the fallback instead of
    // throwing.
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

Result<nlohmann::json> post_once(const ApiContext& ctx, std::string path, nlohmann::json body) {
  ApiRequest request = ApiRequest::post_json(std::move(path), std::move(body));
  request.auth = AuthMode::None;
  // The result is kept, not unwrapped with TRY at once, because an early return on a failed send
  // would skip the wipe of the password in the request body.
  auto sent = send_once(ctx, request, std::nullopt);
  if (auto* json = std::get_if<nlohmann::json>(&request.body.value); json && json->contains("password"))
    wipe_secret((*json)["password"].get_ref<std::string&>());
  auto response = TRY(std::move(sent));
  auto passed = TRY(check_status(std::move(response)));
  return std::move(passed.body);
}

}  // namespace

Result<nlohmann::ordered_json> auth_register(const ApiContext& ctx, const std::string& email,
                                             const std::string& password, const std::string& organization_name,
                                             const std::optional<std::string>& full_name) {
  std::string address = trim_unicode(email);
  // The address is checked and sent trimmed, the password exactly as typed, since spaces may
  // belong to it.
  TRY_STATUS(check_credentials(address, password));
  std::string organization = trim_unicode(organization_name);
  std::size_t org_chars = utf8_length(organization);
  if (org_chars == 0 || org_chars > kMaxNameChars)
    return invalid("Укажите название организации (до 200 символов).");
  std::optional<std::string> name;
  if (full_name) {
    std::string trimmed = trim_unicode(*full_name);
    if (utf8_length(trimmed) > kMaxNameChars) return invalid("Имя слишком длинное (до 200 символов).");
    // A name of blanks only counts as not given, and full_name is then left out of the body.
    if (!trimmed.empty()) name = std::move(trimmed);
  }

  nlohmann::json body{{"email", address}, {"organization_name", organization}, {"password", password}};
  if (name) body["full_name"] = *name;
  nlohmann::json reply = TRY(post_once(ctx, "/v1/auth/register", std::move(body)));

  nlohmann::ordered_json out;
  out["status"] = text_member_or(reply, "status", "verification_sent");
  out["message"] = text_member_or(reply, "message", "Мы отправили код подтверждения на указанную почту.");
  return out;
}

Result<nlohmann::ordered_json> auth_resend_code(const ApiContext& ctx, const std::string& email) {
  std::string address = trim_unicode(email);
  TRY_STATUS(check_email(address));
  nlohmann::json reply = TRY(post_once(ctx, "/v1/auth/resend-code", nlohmann::json{{"email", address}}));
  nlohmann::ordered_json out;
  out["status"] = text_member_or(reply, "status", "sent");
  return out;
}

}  // namespace talmira
