// The command history_list.
#pragma once

#include <nlohmann/json.hpp>

#include "core/run_history.h"
#include "core/storage.h"

namespace talmira::commands {

// Every entry of the run history in file order (newest first), each in the
// form of write_history_entry, as one JSON text; an empty array when the
// history is missing, unreadable or damaged. Never fails. Readers of the
// same unchanged file share one text (history_list_text).
SharedText history_list(Storage& storage);

}  // namespace talmira::commands
