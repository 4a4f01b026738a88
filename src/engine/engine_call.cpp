#include "engine/engine_call.h"

#include <array>

#include "base/log.h"
#include "core/storage.h"
#include "runtime/hand_on.h"
#include "runtime/task.h"
#include "service/auth.h"
#include "service/net.h"

namespace talmira {

using nlohmann::json;

namespace {

spdlog::logger& logger() { return log::get("talmira_lib::engine_api"); }

constexpr std::array<std::string_view, 10> kAllowedMethods = {
    "session.create", "session.close",     "files.inspect",       "files.remove",  "files.set_mapping",
    "files.export_normalized", "analysis.run", "review.resolve", "preview.calculation", "memory.stats",
};

AppError bad_params() {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Некорректные параметры запроса.");
}

// The AI block for one call, or nothing when AI may not be used now. When
// `may_wait` is false and the token cannot be had without waiting (it must
// be renewed, or a renewal holds the token lock across its request),
// `waits` is set instead: the block is then built where waiting for the
// service belongs.
struct AiBlock {
  std::optional<json> block;
  bool waits = false;
};

AiBlock ai_block(const EngineCommandContext& ctx, bool may_wait) {
  const ServiceContext& svc = ctx.service;
  std::optional<std::string> base;
  if (auto b = api_base_url(svc.api); b.ok()) base = std::string(b.value());
  if (!svc.auth.logged_in()) return {};
  const std::optional<Profile> cached = svc.auth.profile().first.profile;
  const bool verified = cached && cached->user.email_verified;
  if (!verified || !svc.net.online.load() || !load_settings(svc.storage).use_ai || !base) return {};
  if (!may_wait) {
    auto ready = access_token_if_ready(svc);
    if (!ready) return {std::nullopt, true};
    return {json{{"base_url", *base}, {"access_token", std::move(*ready)}}};
  }
  auto token = access_token(svc);
  if (!token.ok()) {
    logger().info("AI not available for this call: {}", token.error().message);
    return {};
  }
  return {json{{"base_url", *base}, {"access_token", std::move(token).value()}}};
}

}  // namespace

Result<json> engine_request(const EngineCommandContext& ctx, std::string_view method, json params,
                            std::optional<std::string> request_id, std::vector<std::string>* repeated) {
  if (ctx.engine == nullptr)
    return AppError::make(ErrorKind::Engine, "ENGINE_UNAVAILABLE", kMsgReinstall);
  return sidecar_request(*ctx.engine, method, std::move(params), std::move(request_id), repeated);
}

bool is_allowed_engine_method(std::string_view method) {
  for (std::string_view m : kAllowedMethods)
    if (m.size() == method.size() && m == method) return true;
  return false;
}

Result<std::string> require_string_param(const json& params, std::string_view key) {
  if (!params.is_object()) return bad_params();
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return bad_params();
  return it->get<std::string>();
}

Status check_export_target(std::string_view path, const PathGrants& grants) {
  if (is_path_allowed(grants, PathKind::Input, path))
    return AppError::make(ErrorKind::NotAllowed, "PATH_NOT_ALLOWED",
                          "Нельзя сохранить копию поверх исходного файла — выберите другое имя.");
  return ok_status();
}

void remember_threshold(JobState& jobs, const std::string& session_id, double threshold) {
  jobs.session_thresholds.remember(session_id, threshold);
}

std::optional<double> session_threshold(JobState& jobs, const std::string& session_id) {
  return jobs.session_thresholds.find(session_id);
}

namespace {

// A request the checks let through: the params as the engine gets them and
// the session they are for. `ai_waits`: the method takes an AI block that
// could not be built without waiting for the token (see add_ai_block).
struct Checked {
  json params;
  std::optional<std::string> session_id;
  bool ai_waits = false;
};

// Whether the method takes an AI block in this call.
bool takes_ai_block(const std::string& method, const json& params) {
  if (method == "files.inspect") return true;
  if (method != "analysis.run") return false;
  auto it = params.find("use_ai");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// Puts the AI block (or its absence) into the params.
void place_ai_block(const std::string& method, json& params, std::optional<json> ai) {
  if (method == "analysis.run") params["use_ai"] = ai.has_value();
  if (ai) params["ai"] = std::move(*ai);
}

// Steps 4-6 for a request whose block waits for the token: waits for it.
void add_ai_block(const EngineCommandContext& ctx, const std::string& method, Checked& checked) {
  place_ai_block(method, checked.params, ai_block(ctx, true).block);
  checked.ai_waits = false;
}

// Steps 1 to 7: the allow-list, the params, the paths and the AI block
// (left to add_ai_block when it would wait and `may_wait` is false).
Result<Checked> check_call(const EngineCommandContext& ctx, const std::string& method, std::optional<json> params_in,
                           bool may_wait) {
  // 1. The allow-list.
  if (!is_allowed_engine_method(method))
    return AppError::make(ErrorKind::NotAllowed, "METHOD_NOT_ALLOWED",
                          "Это действие недоступно из интерфейса программы.")
        .with_detail("method", truncate_chars(method, 100));

  // 2. A params object; the page never supplies the AI block.
  json params = json::object();
  if (params_in && !params_in->is_null()) {
    if (!params_in->is_object()) return bad_params();
    params = std::move(*params_in);
  }
  params.erase("ai");

  // 3. The paths the method names. The engine is given the path in the
  // form that was checked: a text with blanks around it has the key of the
  // chosen file but would name another one.
  if (method == "files.export_normalized") {
    std::string out = TRY(require_string_param(params, "output_path"));
    TRY_STATUS(require_allowed_path(ctx.grants, PathKind::SaveCopy, out));
    TRY_STATUS(check_export_target(out, ctx.grants));
    if (auto checked = normalize_path(out)) params["output_path"] = *checked;
  } else if (method == "files.inspect") {
    std::string path = TRY(require_string_param(params, "path"));
    TRY_STATUS(require_allowed_path(ctx.grants, PathKind::Input, path));
    if (auto checked = normalize_path(path)) params["path"] = *checked;
  }

  // 4-6. The AI block, where the method takes one.
  bool ai_waits = false;
  if (takes_ai_block(method, params)) {
    AiBlock ai = ai_block(ctx, may_wait);
    ai_waits = ai.waits;
    if (!ai_waits) place_ai_block(method, params, std::move(ai.block));
  } else if (method == "analysis.run") {
    params["use_ai"] = false;
  }

  // 7. The session the request is for.
  Checked checked{std::move(params), std::nullopt, ai_waits};
  if (auto it = checked.params.find("session_id"); it != checked.params.end() && it->is_string())
    checked.session_id = it->get<std::string>();
  return checked;
}

// 9. The threshold the analysis settled on.
void after_reply(JobState& jobs, const std::string& method, const std::optional<std::string>& session_id,
                 const Result<json>& result) {
  if (result.ok() && method == "analysis.run" && session_id && result.value().is_object()) {
    auto it = result.value().find("threshold_pct");
    if (it != result.value().end() && it->is_number()) remember_threshold(jobs, *session_id, it->get<double>());
  }
}

// The same for a result that is handed on as it came: only the one member
// is read from its bytes.
void after_reply(JobState& jobs, const std::string& method, const std::optional<std::string>& session_id,
                 const Result<ResultText>& result) {
  if (!result.ok() || method != "analysis.run" || !session_id) return;
  auto threshold = result.value().member("threshold_pct");
  if (threshold && threshold->is_number()) remember_threshold(jobs, *session_id, threshold->get<double>());
}

}  // namespace

Result<json> engine_call(const EngineCommandContext& ctx, const std::string& method, std::optional<json> params_in,
                         std::optional<std::string> request_id) {
  Checked checked = TRY(check_call(ctx, method, std::move(params_in), true));
  // 8. The request.
  auto result = engine_request(ctx, method, std::move(checked.params), std::move(request_id));
  after_reply(ctx.jobs, method, checked.session_id, result);
  return result;
}

namespace {

// 8 and 9 without a waiting thread. The result is only handed on to the
// page: it stays the bytes it came as.
void send_checked(const EngineCommandContext& ctx, const std::string& method, Checked checked,
                  std::optional<std::string> request_id, EngineTextHandler done) {
  if (ctx.engine == nullptr) return done(AppError::make(ErrorKind::Engine, "ENGINE_UNAVAILABLE", kMsgReinstall));
  JobState& jobs = ctx.jobs;
  sidecar_request_text_then(*ctx.engine, method, std::move(checked.params), std::move(request_id),
                            [&jobs, method, session_id = std::move(checked.session_id),
                             done = std::move(done)](Result<ResultText> result) {
                              after_reply(jobs, method, session_id, result);
                              done(std::move(result));
                            });
}

}  // namespace

void engine_call_then(const EngineCommandContext& ctx, const std::string& method, std::optional<json> params_in,
                      std::optional<std::string> request_id, EngineTextHandler done) {
  auto checked = check_call(ctx, method, std::move(params_in), false);
  if (!checked.ok()) return done(checked.error());
  if (!checked->ai_waits) return send_checked(ctx, method, std::move(checked).value(), std::move(request_id), std::move(done));

  // The AI block waits for the token, that is for the service: it is built
  // in the service's lane, and the request goes back to the engine's to be
  // sent, so that nothing in the engine's lane waits for the service.
  runtime::hand_on(
      runtime::Lane::Service, std::move(done),
      [ctx, method, checked = std::move(checked).value(),
       request_id = std::move(request_id)](EngineTextHandler& answer) mutable {
        add_ai_block(ctx, method, checked);
        runtime::hand_on(
            runtime::Lane::Engine, std::move(answer),
            [ctx, method, checked = std::move(checked), request_id = std::move(request_id)](
                EngineTextHandler& answer) mutable {
              send_checked(ctx, method, std::move(checked), std::move(request_id), std::move(answer));
            },
            overloaded_error);
      },
      overloaded_error);
}

nlohmann::ordered_json engine_status(const EngineShared* engine) {
  return engine_status_json(engine ? read_engine_status(*engine) : EngineStatus{});
}

}  // namespace talmira
