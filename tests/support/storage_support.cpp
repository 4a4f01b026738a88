/*
 * Lists folders in a repeatable order and builds file operations that follow a script. Both
 * lambdas capture this, so the ScriptedFileOps must outlive the FileOps made from it.
 */
#include "support/storage_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace talmira::testing {

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

FileOps ScriptedFileOps::ops() {
  FileOps o;
  o.rename = [this](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(mu);
    ++attempts;
    rename_sources.push_back(from);
    // With failures at 2, attempts 1 and 2 return err and the third renames.
    if (attempts <= failures) return err;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  o.sleep = [this](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
  };
  return o;
}

}  // namespace talmira::testing
