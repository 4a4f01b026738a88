// The per-session job state of the engine commands, and what those commands
// are handed of the shared state.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/paths.h"
#include "engine/sidecar.h"
#include "runtime/semaphore.h"
#include "service/api.h"

namespace talmira {

// Per-session job state shared by the engine commands and output generation.
struct JobState {
  // The comparison threshold each session last asked for.
  class Thresholds {
   public:
    void remember(const std::string& session_id, double threshold) EXCLUDES(mu_) {
      MutexLock lock(mu_);
      by_session_[session_id] = threshold;
    }
    std::optional<double> find(const std::string& session_id) EXCLUDES(mu_) {
      MutexLock lock(mu_);
      auto it = by_session_.find(session_id);
      if (it == by_session_.end()) return std::nullopt;
      return it->second;
    }
    std::size_t size() EXCLUDES(mu_) {
      MutexLock lock(mu_);
      return by_session_.size();
    }

   private:
    Mutex mu_;
    std::map<std::string, double> by_session_ GUARDED_BY(mu_);
  };
  Thresholds session_thresholds;
  runtime::Semaphore generation_lock{1};   // only ever tried (generation, window close)
  runtime::Semaphore memory_sync_lock{1};  // awaited: synchronisations queue
};

// What engine_call, output generation and memory synchronisation need of the
// shared state. The references must outlive the call. `engine` is null only
// in states built without an engine (some tests): requests then fail with
// ENGINE_UNAVAILABLE.
struct EngineCommandContext {
  ServiceContext service;  // the service client, connectivity, sign-in, data folder, app handle
  EngineShared* engine;
  JobState& jobs;
  PathGrants& grants;
  const std::filesystem::path& default_output_dir;
};

// sidecar_request on the context's engine, or ENGINE_UNAVAILABLE without one.
Result<nlohmann::json> engine_request(const EngineCommandContext& ctx, std::string_view method,
                                      nlohmann::json params,
                                      std::optional<std::string> request_id = std::nullopt,
                                      std::vector<std::string>* repeated = nullptr);

}  // namespace talmira
