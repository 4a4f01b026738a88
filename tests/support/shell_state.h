// A shared state for shell tests without start-up: a real service client
// over an address that is never contacted, an in-memory credential store and
// no engine unless given.
#pragma once

#include <filesystem>
#include <memory>

#include "app/lib.h"

namespace talmira::testing {

std::shared_ptr<AppState> make_shell_state(const std::filesystem::path& data_dir,
                                           std::shared_ptr<AppHandle> app = nullptr,
                                           std::filesystem::path default_output_dir = "/tmp/Тальмира",
                                           std::shared_ptr<EngineShared> engine = nullptr);

}  // namespace talmira::testing
