#include "support/web_processes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace talmira::testing {

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold anything: the
  // fields after it are read from its last closing one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c.rfind("WebKitWebProces", 0) != 0) continue;  // the kernel keeps 15 characters
    const pid_t pid = std::stoi(name);
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
      if (p == getpid()) {
        out.insert(pid);
        break;
      }
  }
  return out;
}

}  // namespace talmira::testing
