// Output generation: the last step of a recalculation. Checks the request,
// holds the one generation permit, drives the engine through "plan.get" and
// "output.generate" with "generate://stage" events, grants what the engine
// wrote, and records the run in the history.
//
// Log target: talmira_lib::generate. Blocks for the whole run: call it on a
// task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/partials.h"
#include "core/run_history.h"
#include "engine/jobs.h"

namespace talmira {

struct GenerationOutcome {
  nlohmann::json result;  // the reply of "output.generate", unchanged
  HistoryEntry entry;
};

// The run; see the file comment. `partials` is how unfinished folders are
// listed and removed (the system's by default).
Result<GenerationOutcome> run_generation(const EngineCommandContext& ctx, const std::string& session_id,
                                         const std::string& output_dir, const std::string& mode,
                                         const PartialsEnv& partials = PartialsEnv::system());

// The command's reply: {"result": ..., "history_entry": ...}.
Result<nlohmann::ordered_json> generate_outputs(const EngineCommandContext& ctx, const std::string& session_id,
                                                const std::string& output_dir, const std::string& mode);

// The normalised output folder when it is the default, the stored or a
// chosen one; created with its parents. PATH_NOT_ALLOWED or IO_ERROR.
Result<std::string> check_output_dir(const EngineCommandContext& ctx, const std::string& output_dir);

// Sends "generate://stage" {"stage": stage}; a failure is only logged.
void emit_stage(AppHandle& app, std::string_view stage);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now_iso();
// Seconds since 1970-01-01 in that form; a time before 1970 gives
// 1970-01-01T00:00:00Z.
std::string utc_iso_from_unix(std::int64_t seconds);

// One element of the reply's "files": a pair when "source" and "output"
// are both strings.
std::optional<HistoryFile> read_output_files(const nlohmann::json& element);

// The reply's "stats": an object of the seven counters (missing ones 0) or
// an array of up to seven in field order; all zeros when it does not read.
AnalysisStats read_run_stats(const nlohmann::json* stats);

// A new random version-4 UUID, hyphenated, lower case.
std::string new_uuid_v4();

}  // namespace talmira
