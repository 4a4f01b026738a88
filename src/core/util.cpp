/*
 * Forwards events to the application handle and turns a failed emit into a log warning; the
 * emitter's lambda owns a share of the handle, keeping it alive.
 */
#include "core/util.h"

#include "base/log.h"

namespace talmira {

void emit_event(AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload) {
  auto r = app.emit(event, payload);
  if (!r.ok()) log::get("talmira_lib::util").warn("failed to emit {}: {}", event, r.error());
}

EventEmitter make_event_emitter(std::shared_ptr<AppHandle> app) {
  return [app = std::move(app)](const std::string& event, nlohmann::ordered_json payload) {
    emit_event(*app, event, payload);
  };
}

}  // namespace talmira
