/*
 * Answers the history_list command with the run history's shared text.
 */
#include "core/commands/history.h"

#include "core/run_history.h"

namespace talmira::commands {

SharedText history_list(Storage& storage) { return history_list_text(storage); }

}  // namespace talmira::commands
