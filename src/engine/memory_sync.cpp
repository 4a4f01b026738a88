/*
 * Runs one exchange as two halves in a fixed order: the engine's changed records go up to the
 * service, then the service's records come down into the engine. Each half confirms last: records
 * are marked clean after the upload has succeeded, and the new service cursor is stored after the
 * import has succeeded. A failing step returns its error at once and leaves that confirmation
 * undone, so the next run repeats the half.
 */
#include "engine/memory_sync.h"

#include <chrono>

#include "base/log.h"
#include "base/strict_json.h"
#include "service/auth.h"
#include "service/auth_errors.h"
#include "service/net.h"

namespace talmira {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

spdlog::logger& logger() { return log::get("talmira_lib::sync"); }

constexpr auto kServiceTimeout = 90s;

AppError bad_service_reply() { return bad_reply_error(); }

Result<SyncState, strict_json::Fault> decode_sync_state(const strict_json::Value& v) {
  SyncState s;
  auto fault = strict_json::read_record(v, "struct SyncState", {{"server_cursor", false, strict_json::into(s.server_cursor)}});
  if (fault) return *fault;
  return s;
}

// A non-empty text member of an object, if any.
std::optional<std::string> cursor_of(const json& reply) {
  // A missing, non-text or empty cursor comes out as nothing, so callers need a single test before
  // they mark or store a position.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("cursor");
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json memory_sync_result_json(const MemorySyncResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["imported"] = r.imported;
  j["exported"] = r.exported;
  j["cursor"] = r.cursor ? nlohmann::ordered_json(*r.cursor) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<std::vector<json>> parse_records(const json& reply) {
  if (!reply.is_object()) return std::vector<json>{};
  auto it = reply.find("records");
  if (it == reply.end() || it->is_null()) return std::vector<json>{};
  if (!it->is_array()) return bad_service_reply();
  return std::vector<json>(it->begin(), it->end());
}

SyncState load_sync_state(Storage& storage) {
  return storage.read_record<SyncState>(kSyncStateFile, decode_sync_state).value_or(SyncState{});
}

Status save_sync_state(Storage& storage, const SyncState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["server_cursor"] = state.server_cursor ? nlohmann::ordered_json(*state.server_cursor) : nullptr;
  std::string text = TRY(pretty_json_text(j));
  return storage.write_file(kSyncStateFile, text);
}

Result<MemorySyncResult> memory_sync(const EngineCommandContext& ctx) {
  // One synchronisation at a time; the next waits its turn.
  runtime::Permit permit = ctx.jobs.memory_sync_lock.acquire();
  const ServiceContext& svc = ctx.service;
  // Sign-in and connectivity are checked with the permit already held, so they describe the moment
  // this run starts rather than the moment it began to queue.
  if (!svc.auth.logged_in())
    return auth_required_error();
  TRY_STATUS(ensure_online(svc));

  MemorySyncResult out;

  // Up: what changed in the engine since the last upload.
  json exported = TRY(engine_request(ctx, "memory.export", json{{"dirty_only", true}}));
  auto records = parse_records(exported);
  // parse_records words its error as one about the service, but this reply came from the engine,
  // so the error is replaced.
  if (!records.ok())
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Модуль обработки вернул некорректные данные памяти.");
  out.exported = records.value().size();
  if (out.exported != 0) {
    std::optional<std::string> export_cursor = cursor_of(exported);
    ApiRequest upload = ApiRequest::post_json("/v1/memory", json{{"records", json(std::move(records).value())}});
    upload.timeout = kServiceTimeout;
    TRY(call(svc, upload));
    // Without a cursor nothing is marked, and the records go up again next time.
    if (export_cursor) TRY(engine_request(ctx, "memory.mark_clean", json{{"until", *export_cursor}}));
  }

  // Down: what the service gathered since the stored cursor.
  SyncState state = load_sync_state(svc.storage);
  // The stored cursor is reported unless the reply below brings a new one.
  out.cursor = state.server_cursor;
  ApiRequest download = ApiRequest::make(HttpMethod::Get, "/v1/memory");
  download.timeout = kServiceTimeout;
  if (state.server_cursor) download = add_query(std::move(download), "since", *state.server_cursor);
  ApiResponse got = TRY(call(svc, download));
  std::vector<json> incoming = TRY(parse_records(got.body));
  if (!incoming.empty()) {
    std::uint64_t sent = incoming.size();
    json imported = TRY(engine_request(ctx, "memory.import", json{{"records", json(std::move(incoming))}}));
    out.imported = sent;
    // The engine's own count replaces the number sent only when it is an unsigned number: for 5
    // records sent, {"imported": 3} reports 3, while a missing or textual count leaves 5.
    if (imported.is_object())
      if (auto it = imported.find("imported"); it != imported.end() && it->is_number_unsigned())
        out.imported = it->get<std::uint64_t>();
  }
  // This stands outside the branch above, so the cursor also moves on when no records came. A
  // failed import has already returned, which keeps the old cursor and lets the same records be
  // fetched again.
  if (auto cursor = cursor_of(got.body)) {
    TRY_STATUS(save_sync_state(svc.storage, SyncState{cursor}));
    out.cursor = std::move(cursor);
  }

  logger().info("memory sync: exported {}, imported {}", out.exported, out.imported);
  return out;
}

}  // namespace talmira
