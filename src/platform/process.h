// Child processes with piped standard streams, each in a process group of
// its own (the group is what the rest of the program treats as the job that
// holds the child and everything it starts).
//
// Contract:
// - spawn_process() forks. The child asks for SIGKILL when the forking
//   *thread* ends (PR_SET_PDEATHSIG), so call it only from a thread that
//   lives at least as long as the child (the engine supervisor's thread).
// - Every descriptor is close-on-exec in the parent; the child gets only
//   its three pipe ends as 0, 1 and 2.
// - An exec failure comes back as a SpawnError with the child's errno.
// - SIGPIPE is ignored process-wide from the first spawn on, so a write to
//   a pipe whose reader is gone fails with EPIPE instead of killing us.
// - A ChildProcess that is destroyed while not reaped kills its whole group
//   and reaps the child.
// Not thread-safe: one owner uses a ChildProcess at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talmira::platform {

// Owns one file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What to start: the program (a path, not searched in PATH), its arguments
// (without the program name) and environment entries that replace or add
// to the parent's own environment.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

struct SpawnError {
  int os_error = 0;
  std::string text;  // "<system description> (os error N)" or own text

  // The failures that trying again cannot mend: a missing file or folder on
  // the way, or a file that is not an executable this machine can run.
  bool permanent() const;
};

// How waiting for a child ended.
struct ExitStatus {
  enum class Kind { Exited, WaitFailed, StillRunning };
  Kind kind = Kind::StillRunning;
  // Exited: the exit status, or minus the signal number when a signal
  // ended the child.
  int code = 0;
  std::string error;  // WaitFailed
};

// "exit code {}", "wait failed: {}" or "still running".
std::string describe_exit(const ExitStatus& status);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the child has ended.
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes, non-blocking and close-on-exec. Take
  // them to hand them to other threads.
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }
  UniqueFd& stderr_fd() { return stderr_; }

  // Waits at most `limit` for the child to end; the child is not reaped,
  // so its process group stays reserved until reap(). Retries on EINTR.
  ExitStatus wait_exit(std::chrono::nanoseconds limit);
  // Whether the child is known to have ended (a wait saw it).
  bool exited() const { return exited_; }

  // Whether the child leads a process group of its own.
  bool own_group() const { return own_group_; }

  // SIGKILL to every process of the child's group (to the child alone when
  // it has no group of its own); errors are ignored (the group may already
  // be empty).
  void kill_group();

  // Collects the ended child. Waits at most `limit` for it to end first;
  // false when it still runs (it stays owned and is killed on destruction).
  bool reap(std::chrono::nanoseconds limit);

 private:
  friend Result<ChildProcess, SpawnError> spawn_process(const ProcessCommand& command);
  void destroy();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  bool own_group_ = false;
  bool exited_ = false;
  ExitStatus exit_;
  bool reaped_ = false;
};

Result<ChildProcess, SpawnError> spawn_process(const ProcessCommand& command);

// The folder of the running executable (from /proc/self/exe).
IoResult<std::string> executable_dir();

// Ignores SIGPIPE for the whole process (idempotent).
void ignore_sigpipe();

}  // namespace talmira::platform
