// The running application as the core sees it: what the core may ask of
// the shell. The GTK shell implements it; tests use a recording fake.
// Every member may be called from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talmira {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Writes the payload as JSON, its members in the order the record has
  // them, and delivers it to every listener of the event (the page's
  // subscriptions and listeners inside the core). An error text when the
  // shell refuses the event.
  virtual Result<void, std::string> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace talmira
