// The web processes a window test's program started: found among this
// process's descendants in /proc by their command name.
#pragma once

#include <sys/types.h>

#include <set>

namespace talmira::testing {

// The parent of a process, or 0 when it cannot be read.
pid_t parent_of(pid_t pid);

// The WebKit web processes among this process's descendants.
std::set<pid_t> web_processes();

}  // namespace talmira::testing
