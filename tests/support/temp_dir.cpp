#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALMIRA_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALMIRA_TEST_SANITIZER 1
#endif
#endif
#ifdef TALMIRA_TEST_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace talmira::testing {

namespace {

// The folders alive now, so that a test the sanitizer ends (it leaves
// without running destructors) does not leave them behind.
struct Live {
  std::mutex mu;
  std::map<std::filesystem::path, pid_t> paths;  // and the process that made each
};
Live& live() {
  static Live* l = new Live;  // never destroyed: the death callback may run after static destruction
  return *l;
}

#ifdef TALMIRA_TEST_SANITIZER
// Only a sanitizer's death callback calls it.
void remove_live_folders() {
  Live& l = live();
  std::unique_lock lock(l.mu, std::try_to_lock);  // never wait in a dying process
  if (!lock) return;
  for (const auto& [p, maker] : l.paths) {
    if (maker != getpid()) continue;  // a forked child that dies leaves the parent's
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}
#endif

void watch(const std::filesystem::path& p) {
#ifdef TALMIRA_TEST_SANITIZER
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_set_death_callback(remove_live_folders); });
#endif
  Live& l = live();
  std::lock_guard lock(l.mu);
  l.paths[p] = getpid();
}

void unwatch(const std::filesystem::path& p) {
  Live& l = live();
  std::lock_guard lock(l.mu);
  l.paths.erase(p);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talmira-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  watch(path_);
}

TempDir::~TempDir() {
  unwatch(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talmira::testing
