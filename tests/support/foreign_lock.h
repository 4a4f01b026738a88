// Another process that holds an advisory lock (flock) of a file, as a
// second program or another user's reader of the data folder would: taken
// before the constructor returns, held until the object goes (the process
// is then killed and reaped) or `hold` has passed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

namespace talmira::testing {

class ForeignFileLock {
 public:
  // `operation`: LOCK_SH or LOCK_EX. held() tells whether it was had.
  ForeignFileLock(const std::filesystem::path& path, int operation, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    if (pid == 0) {
      // Only async-signal-safe calls here: the test program has threads.
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, operation) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::poll(nullptr, 0, static_cast<int>(hold.count()));
      ::_exit(0);
    }
    pid_ = pid;
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    held_ = ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignFileLock() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ForeignFileLock(const ForeignFileLock&) = delete;
  ForeignFileLock& operator=(const ForeignFileLock&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace talmira::testing
