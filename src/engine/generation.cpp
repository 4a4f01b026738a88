/*
 * Runs one full recalculation: checks the request, asks the engine for a plan, has it write the
 * files for that plan, grants access to the results and records a history entry. generate_outputs
 * wraps run_generation, which holds the generation lock from its early checks until it returns, so
 * runs never overlap. The plan's hash travels from the first engine reply into the second request,
 * and the second reply feeds both the grants and the history. Stage events go out before the plan,
 * before the files and after success.
 */
#include "engine/generation.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "core/storage.h"
#include "core/util.h"
#include "engine/engine_call.h"
#include "runtime/task.h"
#include "service/auth.h"
#include "service/auth_errors.h"
#include "service/net.h"

namespace talmira {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

spdlog::logger& logger() { return log::get("talmira_lib::generate"); }

AppError invalid(std::string_view message) { return AppError::make(ErrorKind::Validation, "INVALID_INPUT", message); }

// A string member of an object reply, if any.
std::optional<std::string> string_member(const json& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A snapshot of the partial folders already present. run_generation takes it before the engine
// starts writing, so that cleanup can tell older leftovers from the folder of the failed run.
std::set<std::string> partial_names(const fs::path& folder, const PartialsEnv& env) {
  std::set<std::string> names;
  for (const PartialFolder& p : list_partials(folder, env))
    if (is_partial_name(p.name)) names.insert(p.name);
  return names;
}

// Registers the paths the engine reported as generated, so that later checks of that kind accept
// them. Missing or non-string members are skipped, and one malformed file element does not stop
// the others.
void grant_outputs(PathGrants& grants, const json& reply) {
  if (!reply.is_object()) return;
  for (const char* key : {"output_dir", "report_path"})
    if (auto v = string_member(reply, key)) grant_path(grants, PathKind::Generated, *v);
  auto files = reply.find("files");
  if (files == reply.end() || !files->is_array()) return;
  for (const json& f : *files)
    if (auto out = string_member(f, "output")) grant_path(grants, PathKind::Generated, *out);
}

}  // namespace

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form has 36 characters and a terminating zero, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string utc_iso_from_unix(std::int64_t seconds) {
  // Times before 1970 become the epoch itself, which also keeps the divisions below on
  // non-negative numbers.
  if (seconds < 0) seconds = 0;
  // Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  // Day 0 moves to 1 March of year 0, so the leap day falls at the end of a counted year and needs
  // no special case. An era is 400 years, or 146097 days.
  days += 719468;
  std::int64_t era = days / 146097;
  std::int64_t doe = days - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: 0 is March, 10 is January and 11 is February, so the last two
  // belong to the next calendar year. Example: 951782400 seconds is day 11016, shifted to 730484;
  // era 4, day 146096 of it, year 399, day 365 and mp 11 follow, giving 2000-02-29.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::string utc_now_iso() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return utc_iso_from_unix(std::chrono::floor<std::chrono::seconds>(since).count());
}

// A failed run sends no stage of its own: the last one emitted stays "plan" or "generate", and the
// error reaches the caller through the result.
void emit_stage(AppHandle& app, std::string_view stage) {
  emit_event(app, "generate://stage", json{{"stage", stage}});
}

std::optional<HistoryFile> read_output_files(const json& element) {
  auto source = string_member(element, "source");
  auto output = string_member(element, "output");
  if (!source || !output) return std::nullopt;
  return HistoryFile{std::move(*source), std::move(*output)};
}

// Accepts the counters as an object by name or as an array in the order of kNames, which must
// match the order of `fields`. Absent counters stay 0, so [5, 2] sets materials_total to 5 and
// materials_changed to 2. One unreadable counter, such as -1 or 3.0, or an array longer than seven
// discards the whole set.
AnalysisStats read_run_stats(const json* stats) {
  AnalysisStats out;
  if (stats == nullptr) return out;
  std::array<std::uint64_t*, 7> fields = {&out.materials_total,   &out.materials_changed, &out.sets_recalculated,
                                          &out.techcards_affected, &out.cells_changed,     &out.review_required,
                                          &out.unit_questions};
  static constexpr std::array<const char*, 7> kNames = {"materials_total",   "materials_changed", "sets_recalculated",
                                                        "techcards_affected", "cells_changed",     "review_required",
                                                        "unit_questions"};
  // A counter is a whole number from 0 up, written without fraction or exponent.
  auto count = [](const json& v) -> std::optional<std::uint64_t> {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
  };
  if (stats->is_object()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto it = stats->find(kNames[i]);
      if (it == stats->end()) continue;
      auto c = count(*it);
      if (!c) return AnalysisStats{};
      *fields[i] = *c;
    }
    return out;
  }
  if (stats->is_array()) {
    if (stats->size() > fields.size()) return AnalysisStats{};
    for (std::size_t i = 0; i < stats->size(); ++i) {
      auto c = count((*stats)[i]);
      if (!c) return AnalysisStats{};
      *fields[i] = *c;
    }
    return out;
  }
  return AnalysisStats{};
}

// Accepts the default folder, the one stored in the settings or one granted as an output folder,
// and creates it only after that. The normalized path is returned, so the engine writes to the
// same path that was checked.
Result<std::string> check_output_dir(const EngineCommandContext& ctx, const std::string& output_dir) {
  auto normalized = normalize_path(output_dir);
  if (!normalized) return path_not_allowed();
  bool accepted = same_path(*normalized, ctx.default_output_dir.string());
  if (!accepted) {
    auto stored = load_settings(ctx.service.storage).output_dir;
    accepted = stored && same_path(*normalized, *stored);
  }
  if (!accepted) accepted = is_path_allowed(ctx.grants, PathKind::OutputFolder, *normalized);
  if (!accepted) return path_not_allowed();
  std::error_code ec;
  fs::create_directories(fs::path(*normalized), ec);
  if (ec) return io_error("Не удалось создать папку для обновлённых файлов", IoFailure::from_errno(ec.value()));
  return std::move(*normalized);
}

// Cheap argument checks come first, then the lock, the login and the connection; no folder is
// created and no engine request is sent until they pass.
Result<GenerationOutcome> run_generation(const EngineCommandContext& ctx, const std::string& session_id,
                                         const std::string& output_dir, const std::string& mode,
                                         const PartialsEnv& partials) {
  if (mode != "full") return invalid("Неизвестный режим пересчёта.");
  if (session_id.empty() || session_id.size() > 128 || !is_valid_id(session_id))
    return invalid("Некорректный идентификатор пересчёта.");
  // Held until the run ends, however it ends.
  std::optional<runtime::Permit> permit = ctx.jobs.generation_lock.try_acquire();
  // A second run is refused at once instead of waiting its turn.
  if (!permit) return invalid("Файлы уже формируются. Дождитесь окончания.");
  if (!ctx.service.auth.logged_in())
    return auth_required_error();
  TRY_STATUS(ensure_online(ctx.service));
  std::string folder = TRY(check_output_dir(ctx, output_dir));

  // The plan.
  emit_stage(ctx.service.app, "plan");
  json plan = TRY(engine_request(ctx, "plan.get", json{{"session_id", session_id}, {"mode", "full"}}));
  auto plan_hash = string_member(plan, "plan_hash");
  if (!plan_hash || plan_hash->empty())
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Модуль обработки вернул некорректный план пересчёта.");
  // Optional in the plan: without it the history falls back to the threshold remembered for the
  // session, then to the one in the settings.
  std::optional<double> plan_threshold;
  if (auto it = plan.find("threshold_pct"); it != plan.end() && it->is_number()) plan_threshold = it->get<double>();

  // The files.
  emit_stage(ctx.service.app, "generate");
  json params = {{"session_id", session_id}, {"output_dir", folder}, {"plan_hash", *plan_hash}, {"mode", "full"}};
  // Must be taken before the request: a later snapshot would include this run's own folder and
  // cleanup would spare it.
  std::set<std::string> before = partial_names(folder, partials);
  std::vector<std::string> repeated;  // objects of the reply that gave a member twice
  auto generated = engine_request(ctx, "output.generate", std::move(params), std::nullopt, &repeated);
  if (!generated.ok()) {
    // Only the unfinished folder this run left goes; its outcome does not matter.
    auto done = runtime::spawn_with_result<std::size_t>(
        [folder, before, &partials] { return cleanup_partials(folder, before, partials); });
    (void)done.recv();
    // The cleanup task borrows `partials`, so its result is received before this return; the lock
    // is also still held meanwhile.
    return std::move(generated).error();
  }
  json reply = std::move(generated).value();
  grant_outputs(ctx.grants, reply);
  emit_stage(ctx.service.app, "complete");

  // The history entry.
  double threshold = plan_threshold ? *plan_threshold
                                    : session_threshold(ctx.jobs, session_id)
                                          .value_or(load_settings(ctx.service.storage).threshold_pct);
  HistoryEntry entry;
  entry.id = new_uuid_v4();
  entry.created_at = utc_now_iso();
  entry.output_dir = string_member(reply, "output_dir").value_or("");
  entry.report_path = string_member(reply, "report_path").value_or("");
  entry.threshold_pct = threshold;
  if (reply.is_object()) {
    auto stats = reply.find("stats");
    // Counters given twice do not read: all seven are 0.
    bool stats_repeated = std::find(repeated.begin(), repeated.end(), "/stats") != repeated.end();
    if (!stats_repeated) entry.stats = read_run_stats(stats == reply.end() ? nullptr : &*stats);
    auto files = reply.find("files");
    if (files != reply.end() && files->is_array())
      for (const json& f : *files)
        if (auto hf = read_output_files(f)) entry.files.push_back(std::move(*hf));
  }
  // The files already exist by now, so a history that cannot be saved is only logged and the run
  // still succeeds.
  if (auto saved = append_history_entry(ctx.service.storage, entry); !saved.ok())
    logger().error("cannot save history: {}", saved.error().message);
  return GenerationOutcome{std::move(reply), std::move(entry)};
}

Result<nlohmann::ordered_json> generate_outputs(const EngineCommandContext& ctx, const std::string& session_id,
                                                const std::string& output_dir, const std::string& mode) {
  auto outcome = TRY(run_generation(ctx, session_id, output_dir, mode));
  nlohmann::ordered_json reply;
  // The outer object keeps insertion order, "result" before "history_entry"; the members inside
  // the result come in the sorted order of the plain json type.
  reply["result"] = nlohmann::ordered_json(outcome.result);
  reply["history_entry"] = history_entry_to_json(outcome.entry);
  return reply;
}

}  // namespace talmira
