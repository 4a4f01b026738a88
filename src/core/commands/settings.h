// The commands settings_get and settings_set.
//
// Both answer the settings record in field order (settings_to_json). They
// run on a command task's worker thread and block on the storage locks.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/paths.h"
#include "core/storage.h"

namespace talmira::commands {

// The current settings. Never fails.
nlohmann::ordered_json settings_get(Storage& storage);

// Stores new settings and answers them. In order, the first failure ending
// the command with nothing changed:
//   - a threshold not finite, not > 0 or > 100: validation "INVALID_INPUT";
//   - an output folder (trimmed; empty means none) that does not normalise,
//     or is neither the default output folder, nor the current one, nor
//     granted as an output folder: not_allowed "PATH_NOT_ALLOWED";
//   - the file text cannot be made: internal "INTERNAL";
//   - "settings.json" cannot be written: "IO_ERROR" (cache and file keep
//     the old settings).
// The folder is stored in its normalised form.
Result<nlohmann::ordered_json> settings_set(Storage& storage, const PathGrants& grants,
                                            const std::filesystem::path& default_output_dir,
                                            const Settings& settings);

}  // namespace talmira::commands
