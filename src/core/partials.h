// Unfinished result folders: the folders a run writes into before it has
// completed. Their names begin with the bytes ".Пересчёт " and end with
// ".partial", with at least one byte between.
//
// After a failed run, cleanup_partials removes those that appeared during
// it; at start, clean_stale_partials removes those last written at least
// 600 s ago. Both block (listing, recursive removal, retry pauses): run them
// on the blocking worker pool. Neither reports an error: what cannot be read
// counts as empty, what cannot be removed is left in place and logged.
//
// Removal never follows a symbolic link: a link inside a removed folder is
// removed as a link and its target left untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace talmira {

// A listed unfinished folder.
struct PartialFolder {
  std::string name;       // the folder's name, not its path
  std::int64_t modified;  // last write, 100 ns units since 1601-01-01 UTC

  bool operator==(const PartialFolder&) const = default;
};

// 100 ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;
inline constexpr std::int64_t kStaleAfterSeconds = 600;

std::int64_t file_time_from(const struct timespec& ts);

// What the clean-ups do to the system, replaceable in tests.
struct PartialsEnv {
  // The current time, 100 ns units since 1601-01-01 UTC.
  std::function<std::int64_t()> now;
  // fstatat(2) of an entry of an open folder, not following links: 0 or errno.
  std::function<int(int dir_fd, const char* name, struct stat* out)> stat_entry;
  // Removes the folder `name` inside `folder` with all it holds, links as
  // links: 0, or errno (ENOENT when it no longer exists).
  std::function<int(const std::filesystem::path& folder, const std::string& name)> remove_tree;
  // The pause between two removal attempts.
  std::function<void(std::chrono::milliseconds)> sleep;

  static PartialsEnv system();
};

// The name rule, on the UTF-8 bytes, case-sensitive.
bool is_partial_name(std::string_view name);

// The unfinished folders directly inside `folder`, in listing order:
// directories (not links to them) whose name is valid UTF-8 and follows the
// name rule. Empty when the folder cannot be read.
std::vector<PartialFolder> list_partials(const std::filesystem::path& folder,
                                         const PartialsEnv& env = PartialsEnv::system());

// Removes each named folder inside `folder` (names not following the rule,
// or holding "/", are skipped): up to 10 attempts 300 ms apart, then the
// warning "cannot remove unfinished folder {}: {}". A folder that no longer
// exists is passed over silently. Returns how many were removed.
std::size_t remove_unfinished_folders(const std::filesystem::path& folder,
                                      const std::vector<std::string>& names,
                                      const PartialsEnv& env = PartialsEnv::system());

// Removes the unfinished folders of `folder` whose names are not in
// `before` (taken before the run), in ascending byte order of the names.
std::size_t cleanup_partials(const std::filesystem::path& folder,
                             const std::set<std::string>& before,
                             const PartialsEnv& env = PartialsEnv::system());

// In each folder in turn, removes the unfinished folders last written at
// least 600 s before the time the clean-up started (a time after it is
// never stale), so that a folder written since the start never counts as
// stale however long the clean-up takes.
void clean_stale_partials(const std::vector<std::filesystem::path>& folders,
                          const PartialsEnv& env = PartialsEnv::system());

}  // namespace talmira
