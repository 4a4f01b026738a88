// Memory synchronisation: the engine's learned memory exchanged with the
// service in both directions. Exports the dirty records and uploads them,
// marks them clean, downloads what the service gathered since the stored
// cursor and imports it. The records are passed on unchanged; the only
// state kept is the service's cursor in "sync_state.json".
//
// Synchronisations queue on the memory-sync permit of the job state.
// Log target: talmira_lib::sync. Blocks: call it on a task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/storage.h"
#include "engine/jobs.h"

namespace talmira {

inline constexpr std::string_view kSyncStateFile = "sync_state.json";

struct SyncState {
  std::optional<std::string> server_cursor;
  bool operator==(const SyncState&) const = default;
};

struct MemorySyncResult {
  std::uint64_t imported = 0;
  std::uint64_t exported = 0;
  std::optional<std::string> cursor;
};

// {"imported", "exported", "cursor"} in this order.
nlohmann::ordered_json memory_sync_result_json(const MemorySyncResult& r);

// The records of a reply: "records" as an array gives its elements, null or
// a reply without it (or not an object) none; anything else is an INTERNAL
// error about the service's reply.
Result<std::vector<nlohmann::json>> parse_records(const nlohmann::json& reply);

// The stored state: nothing stored, unreadable or damaged (moved aside)
// gives no cursor. Takes the data-file lock (Storage::read_record).
SyncState load_sync_state(Storage& storage);

// Writes the state (indented, no final line break) under the data-file lock (Storage::write_file).
Status save_sync_state(Storage& storage, const SyncState& state);

// The command. Waits for the permit; then signed-in and online checks,
// export, upload, mark clean, download, import, cursor.
Result<MemorySyncResult> memory_sync(const EngineCommandContext& ctx);

}  // namespace talmira
