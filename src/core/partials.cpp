#include "core/partials.h"

#include <cerrno>
#include <ctime>
#include <limits>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

namespace talmira {
namespace {

constexpr std::string_view kPrefix = ".Пересчёт ";
constexpr std::string_view kSuffix = ".partial";
constexpr int kRemoveAttempts = 10;
constexpr std::chrono::milliseconds kRemovePause(300);

spdlog::logger& logger() { return log::get("talmira_lib::partials"); }

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Which mount an open folder belongs to: the mount id where the kernel
// tells it, else the device (which misses bind mounts of one file system).
struct MountOf {
  dev_t dev = 0;
  std::uint64_t mnt_id = 0;
  bool has_mnt_id = false;
  bool operator==(const MountOf&) const = default;
};

int mount_of(int fd, MountOf& out) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return errno;
  out.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.has_mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0;
  out.mnt_id = out.has_mnt_id ? sx.stx_mnt_id : 0;
  return 0;
}

// Removes the directory `name` in the open folder `parent_fd` with all it
// holds. Entries are opened relative to their folder and never through a
// link, so a link swapped in meanwhile is removed as a link, not entered. A
// folder of another mount (a mount point inside) is not entered either: the
// removal fails with EXDEV.
int remove_dir_at(int parent_fd, const char* name, const MountOf& mount) {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  MountOf self;
  int refused = mount_of(fd, self);
  if (refused == 0 && !(self == mount)) refused = EXDEV;
  if (refused != 0) {
    ::close(fd);
    return refused;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int result = 0;
  while (result == 0) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      result = errno;
      break;
    }
    if (is_dot_or_dotdot(e->d_name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) result = errno;
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    int err = 0;
    if (is_dir) {
      err = remove_dir_at(fd, e->d_name, mount);
      // Replaced by a link or a file since it was listed: remove that instead.
      if (err == ELOOP || err == ENOTDIR) err = ::unlinkat(fd, e->d_name, 0) == 0 ? 0 : errno;
    } else if (::unlinkat(fd, e->d_name, 0) != 0) {
      err = errno;
    }
    if (err != 0 && err != ENOENT) result = err;
  }
  ::closedir(dir);
  if (result != 0) return result;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

int remove_tree_at(const std::filesystem::path& folder, const std::string& name) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  MountOf mount;
  int err = mount_of(fd, mount);
  if (err == 0) err = remove_dir_at(fd, name.c_str(), mount);
  ::close(fd);
  return err;
}

}  // namespace

std::int64_t file_time_from(const struct timespec& ts) {
  // Times beyond the scale (file systems allow odd ones) are pinned to its ends.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t units;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), 10'000'000, &units)) {
    return ts.tv_sec < 0 ? kMin : kMax;
  }
  std::int64_t out;
  if (__builtin_add_overflow(units, kFileTimeUnixEpoch + ts.tv_nsec / 100, &out)) {
    return units < 0 ? kMin : kMax;
  }
  return out;
}

PartialsEnv PartialsEnv::system() {
  PartialsEnv env;
  env.now = [] {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return file_time_from(ts);
  };
  env.stat_entry = [](int dir_fd, const char* name, struct stat* out) {
    return ::fstatat(dir_fd, name, out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  };
  env.remove_tree = remove_tree_at;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

bool is_partial_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() + 1 && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

std::vector<PartialFolder> list_partials(const std::filesystem::path& folder,
                                         const PartialsEnv& env) {
  std::vector<PartialFolder> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  int fd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (!utf8_valid(name) || !is_partial_name(name)) continue;
    struct stat st;
    if (env.stat_entry(fd, e->d_name, &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;  // files and links are not unfinished folders
    out.push_back(PartialFolder{std::string(name), file_time_from(st.st_mtim)});
  }
  ::closedir(dir);
  return out;
}

std::size_t remove_unfinished_folders(const std::filesystem::path& folder,
                                      const std::vector<std::string>& names,
                                      const PartialsEnv& env) {
  std::size_t removed = 0;
  for (const auto& name : names) {
    // Names come from a listing of `folder`; one that holds a separator
    // would reach outside it.
    if (!is_partial_name(name) || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    for (int attempt = 1;; ++attempt) {
      int err = env.remove_tree(folder, name);
      if (err == 0) {
        ++removed;
        break;
      }
      if (err == ENOENT) break;  // gone already
      if (attempt == kRemoveAttempts) {
        logger().warn("cannot remove unfinished folder {}: {}", name,
                      IoFailure::from_errno(err).describe());
        break;
      }
      env.sleep(kRemovePause);
    }
  }
  return removed;
}

std::size_t cleanup_partials(const std::filesystem::path& folder,
                             const std::set<std::string>& before, const PartialsEnv& env) {
  std::set<std::string> after;
  for (auto& p : list_partials(folder, env)) after.insert(std::move(p.name));
  std::vector<std::string> fresh;
  for (const auto& name : after) {
    if (!before.count(name)) fresh.push_back(name);
  }
  std::size_t removed = remove_unfinished_folders(folder, fresh, env);
  if (removed >= 1) logger().info("removed {} unfinished result folder(s)", removed);
  return removed;
}

void clean_stale_partials(const std::vector<std::filesystem::path>& folders,
                          const PartialsEnv& env) {
  constexpr std::int64_t kLimit = kStaleAfterSeconds * 10'000'000;
  // The time is read once, as the clean-up starts, before any listing, and
  // every folder is judged by it. The clean-up starts with the program, and
  // a run's folder is made later and is written to from then on, so it is
  // never 600 s older than this time, however long a listing or a removal
  // holds the clean-up (a mount that stops answering can hold it for good
  // while runs go on beside it): a folder a run is writing is never taken
  // for a stale one.
  const std::int64_t now = env.now();
  for (const auto& folder : folders) {
    auto listed = list_partials(folder, env);
    std::vector<std::string> stale;
    for (auto& p : listed) {
      std::int64_t age;
      if (__builtin_sub_overflow(now, p.modified, &age)) {
        age = p.modified < 0 ? std::numeric_limits<std::int64_t>::max() : -1;
      }
      if (age >= kLimit) stale.push_back(std::move(p.name));
    }
    std::size_t removed = remove_unfinished_folders(folder, stale, env);
    if (removed >= 1) {
      logger().info("removed {} stale unfinished result folder(s) in {}", removed, folder.string());
    }
  }
}

}  // namespace talmira
