#include "core/commands/history.h"

#include "core/run_history.h"

namespace talmira::commands {

nlohmann::ordered_json history_list(Storage& storage) {
  SharedHistory entries = load_history_shared(storage);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (entries) {
    for (const auto& e : *entries) list.push_back(history_entry_to_json(e));
  }
  return list;
}

}  // namespace talmira::commands
