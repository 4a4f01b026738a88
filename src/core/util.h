// Event emission to the page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace talmira {

// Sends an event; a refusal of the shell is logged as a warning and never
// reaches the caller. Any thread.
void emit_event(AppHandle& app, const std::string& event, const nlohmann::ordered_json& payload);

// A shared callable that emits through one application handle; what the
// engine supervisor is given instead of the shell itself. Copies share the
// handle; safe to call from any thread.
using EventEmitter = std::function<void(const std::string& event, nlohmann::ordered_json payload)>;

EventEmitter make_event_emitter(std::shared_ptr<AppHandle> app);

}  // namespace talmira
