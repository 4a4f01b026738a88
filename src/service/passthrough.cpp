/*
 * Lets the page call a short list of service routes. plan_passthrough normalises the method,
 * checks the shape of the path, finds the first matching RouteRule and tests the query and the key
 * before it builds a request, so a refused call costs no traffic. api_request sends that plan and,
 * once the call has succeeded, runs the route's after-step on the account state before it returns
 * status and body.
 */
#include "service/passthrough.h"

#include <array>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "service/account_status.h"
#include "service/auth.h"

namespace talmira {
namespace {

struct QueryRule {
  std::string_view name;
  std::vector<std::string_view> allowed;  // empty: any value
  // Counted in code points after trimming. A rule that leaves this at 0 refuses every value that
  // is not blank.
  std::size_t max_chars = 0;
  bool digits_only = false;
};

using AfterStep = PassthroughPlan::AfterStep;

struct RouteRule {
  std::string_view method;
  std::string_view pattern;
  std::vector<QueryRule> query;
  bool sign_in_optional = false;
  bool long_timeout = false;
  AfterStep after = AfterStep::None;
};

// In order of lookup.
const std::array<RouteRule, 5>& routes() {
  // The two flags in a row are sign_in_optional, then long_timeout; only the support chat sets
  // one, which gives it 90 seconds. The array size is part of the type, so a new row means
  // changing it here and in the return type.
  static const std::array<RouteRule, 5> table = {{
      {"GET", "/v1/me", {}, false, false, AfterStep::Profile},
      {"GET", "/v1/ai/status", {}, false, false, AfterStep::None},
      {"POST", "/v1/support/chat", {}, false, true, AfterStep::None},
      {"POST", "/v1/auth/verify-email", {}, false, false, AfterStep::EmailVerified},
      {"POST", "/v1/auth/resend-code", {}, false, false, AfterStep::None},
  }};
  return table;
}

constexpr std::chrono::seconds kLongTimeout{90};
constexpr std::string_view kRefused = "Этот запрос к серверу недоступен из интерфейса программы.";

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

// The details carry the page's own text, not the normalised method, cut so that an oversized
// argument cannot swell the error.
AppError route_refusal(const PassthroughArgs& args) {
  return AppError::make(ErrorKind::NotAllowed, "METHOD_NOT_ALLOWED", kRefused)
      .with_detail("method", truncate_chars(args.method, 10))
      .with_detail("path", truncate_chars(args.path, 200));
}

AppError query_refusal() { return AppError::make(ErrorKind::NotAllowed, "METHOD_NOT_ALLOWED", kRefused); }

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lengths are in bytes. "/v1/me" passes; "/v1/" alone fails on its closing slash, and "?" or "%"
// fails the character test, so a query cannot be slipped in through the path.
bool path_shape_ok(std::string_view path) {
  if (path.size() < 4 || path.substr(0, 4) != "/v1/" || path.size() > 200) return false;
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  if (path.back() == '/') return false;
  for (char c : path)
    if (!ascii_alnum(c) && c != '-' && c != '/' && c != '_') return false;
  return true;
}

// A leading slash yields an empty first segment: "/v1/me" gives "", "v1", "me". Patterns are split
// the same way, so positions line up. The views point into the argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool id_segment(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Segment counts must agree, so "/v1/me/x" does not match "/v1/me". A "{id}" in the pattern takes
// one segment that id_segment accepts; other segments must be equal, letter case included.
bool pattern_matches(std::string_view pattern, std::string_view path) {
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      if (!id_segment(got[i])) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

// Only ASCII letters are raised, so " get " becomes "GET" and matches the table's spelling.
std::string matching_method(std::string_view raw) {
  std::string m = trim_unicode(raw);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return m;
}

// Each character of a valid UTF-8 text, as code points.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_prefix_bytes(text.substr(i), 1);
    // Keeps the loop moving: a length of 0 would leave the index where it is for good.
    if (len == 0) len = 1;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    // Strips the marker bits and joins the payload bits. The bytes E2 82 AC give 0x2000 + 0x80 +
    // 0x2C = 0x20AC, the euro sign.
    char32_t cp = b(0);
    if (len == 2) cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    else if (len == 3) cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    else if (len == 4) cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The accepted pairs in key order, or the query refusal.
Result<std::vector<std::pair<std::string, std::string>>> check_query(
    const RouteRule& route, const std::optional<std::map<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> accepted;
  if (!query) return accepted;
  for (const auto& [key, raw] : *query) {
    const QueryRule* rule = nullptr;
    for (const QueryRule& r : route.query)
      if (r.name == key) rule = &r;
    // Tested before the value is looked at, so an unknown name refuses the whole query even when
    // its value is blank.
    if (rule == nullptr) return query_refusal();
    std::string value = trim_unicode(raw);
    // A blank value of a known name is left out of the request rather than refused.
    if (value.empty()) continue;
    auto chars = code_points(value);
    if (chars.size() > rule->max_chars) return query_refusal();
    for (char32_t c : chars) {
      // Refuses control characters, DEL and the 0x80 to 0x9F range included, that are still inside
      // the value after trimming.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return query_refusal();
      if (rule->digits_only && (c < U'0' || c > U'9')) return query_refusal();
    }
    if (!rule->allowed.empty()) {
      bool listed = false;
      for (std::string_view a : rule->allowed) listed = listed || a == value;
      if (!listed) return query_refusal();
    }
    accepted.emplace_back(key, std::move(value));
  }
  return accepted;
}

}  // namespace

Status check_idempotency_key(std::string_view key) {
  bool ok = !key.empty() && key.size() <= 128;
  for (char c : key) ok = ok && (ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_');
  if (!ok) return AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Некорректный ключ идемпотентности.");
  return {};
}

void mark_email_verified(const ServiceContext& ctx) {
  auto [cached, generation] = ctx.auth.profile();
  if (cached.profile) {
    // Set and saved before the reload, so that the confirmation does not depend on "/v1/me"
    // answering.
    cached.profile->user.email_verified = true;
    (void)ctx.auth.save_profile_if_current(ctx, *cached.profile, cached.confirmed, generation);
  }
  Status reloaded = fetch_profile(ctx);
  if (!reloaded.ok()) auth_log().info("profile reload after e-mail verification failed: {}", reloaded.error().code);
  emit_auth_changed(ctx);
}

Result<PassthroughPlan> plan_passthrough(const PassthroughArgs& args) {
  const std::string method = matching_method(args.method);
  if (!path_shape_ok(args.path)) return route_refusal(args);
  const RouteRule* route = nullptr;
  for (const RouteRule& r : routes()) {
    if (r.method == method && pattern_matches(r.pattern, args.path)) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) return route_refusal(args);

  auto pairs = TRY(check_query(*route, args.query));
  std::optional<std::string> key;
  // An empty key counts as not given; check_idempotency_key itself would refuse it.
  if (args.idempotency_key && !args.idempotency_key->empty()) {
    TRY_STATUS(check_idempotency_key(*args.idempotency_key));
    key = *args.idempotency_key;
  }

  // Anything but GET is sent as POST, which holds while the table lists only these two; a route
  // with a third method needs a change here.
  ApiRequest request = ApiRequest::make(method == "GET" ? HttpMethod::Get : HttpMethod::Post, args.path);
  for (const auto& [k, v] : pairs) request = add_query(std::move(request), k, v);
  request.idempotency_key = std::move(key);
  request.timeout = route->long_timeout ? std::chrono::nanoseconds(kLongTimeout) : kDefaultRequestTimeout;
  request.auth = route->sign_in_optional ? AuthMode::Optional : AuthMode::Required;
  // A POST without a body sends an empty object; a body given with a GET is ignored.
  if (request.method == HttpMethod::Post)
    request = std::move(request).set_body(ApiBody::json(args.body ? *args.body : nlohmann::json::object()));
  return PassthroughPlan{std::move(request), route->after};
}

Result<nlohmann::ordered_json> api_request(const ServiceContext& ctx, const PassthroughArgs& args) {
  PassthroughPlan plan = TRY(plan_passthrough(args));
  // Read before the call, so that the profile step gets the generation current at sending, not one
  // that began while the call was waiting.
  const std::uint64_t generation = ctx.auth.generation();
  auto response = TRY(call(ctx, plan.request));

  switch (plan.after) {
    case AfterStep::Profile: apply_profile_reply(ctx, response.body, generation); break;
    case AfterStep::EmailVerified: mark_email_verified(ctx); break;
    case AfterStep::None: break;
  }

  nlohmann::ordered_json out;
  out["status"] = response.status;
  out["body"] = nlohmann::ordered_json(response.body);
  return out;
}

}  // namespace talmira
