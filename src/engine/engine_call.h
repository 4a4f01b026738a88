// The page's road to the engine: engine_call forwards one request of the
// ten allowed methods, with the path checks of its method and the AI block
// the core adds itself; engine_status answers the status snapshot.
//
// Log target: talmira_lib::engine_api. engine_call blocks until the engine
// answers (and for the token of its AI block), engine_call_then only while
// the engine starts: call them on a task thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/paths.h"
#include "engine/jobs.h"

namespace talmira {

// The allowed methods, compared byte for byte.
bool is_allowed_engine_method(std::string_view method);

// The text of a string member of `params`; INVALID_INPUT "Некорректные
// параметры запроса." when it is absent or not a string.
Result<std::string> require_string_param(const nlohmann::json& params, std::string_view key);

// Refuses a save target that is one of the chosen input tables.
Status check_export_target(std::string_view path, const PathGrants& grants);

// Records the threshold the engine reported for a session (replacing one).
void remember_threshold(JobState& jobs, const std::string& session_id, double threshold);

// The threshold recorded for a session, if any.
std::optional<double> session_threshold(JobState& jobs, const std::string& session_id);

// The command: see the file comment. The engine's result unchanged, or an
// AppError (the checks' own, or the engine bridge's).
Result<nlohmann::json> engine_call(const EngineCommandContext& ctx, const std::string& method,
                                   std::optional<nlohmann::json> params,
                                   std::optional<std::string> request_id);

// The same command without a thread waiting for the engine's answer, the
// page's road: the checks, the start wait and the sending run on the
// calling thread; the result reaches `done` once (see sidecar_request_then
// for the thread), as the bytes the engine sent it as (checked, never built
// into a tree: the page gets them unchanged).
// An AI block whose token cannot be had without waiting (a renewal is due
// or under way) is built on a command thread of the service lane, and the
// request then sent from one of the engine lane: the calling thread never
// waits for the service. The state behind `ctx` must outlive the answer.
void engine_call_then(const EngineCommandContext& ctx, const std::string& method,
                      std::optional<nlohmann::json> params, std::optional<std::string> request_id,
                      EngineTextHandler done);

// {"state", "engine_version", "message"}; the initial status without an
// engine. Never waits, never fails.
nlohmann::ordered_json engine_status(const EngineShared* engine);

}  // namespace talmira
