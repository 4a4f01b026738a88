// Helpers for tests of the data folder and result folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/storage.h"

namespace talmira::testing {

// The names in a folder, sorted.
std::vector<std::string> dir_names(const std::filesystem::path& dir);

// File operations whose rename fails with `err` for the first `failures`
// attempts (then renames for real) and whose sleeps are recorded, not slept.
struct ScriptedFileOps {
  int failures = 0;
  int err = 16;  // EBUSY
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::filesystem::path> rename_sources;
  int attempts = 0;
  std::mutex mu;

  FileOps ops();
};

}  // namespace talmira::testing
