/*
 * Starts a child program with its three standard streams on pipes and looks after it until it has
 * been reaped. Spawning prepares arguments, environment and pipes, forks, and learns over a fourth
 * pipe whether exec worked; the caller then gets a handle owning the pid, a pidfd and the parent's
 * pipe ends. Waiting only observes the end and leaves the zombie, so the pid stays reserved for
 * signalling the group until reap collects it. Destroying the handle, or assigning over it, kills
 * a child not yet reaped and waits a bounded time.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

extern char** environ;

namespace talmira::platform {
namespace {

using std::chrono::nanoseconds;

constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

int poll_timeout_ms(nanoseconds left) {
  // Rounded up, so 0.3 ms left polls for 1 ms instead of spinning with a zero timeout. A limit
  // above INT_MAX is cut, and wait_readable polls again for the rest.
  if (left <= nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` is readable or the limit passes; retried on EINTR with
// the time that is left. 1 readable, 0 time-out, -1 error (errno set).
int wait_readable(int fd, nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, poll_timeout_ms(deadline - std::chrono::steady_clock::now()));
    if (r > 0) return 1;
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int waitid_retry(int pidfd, siginfo_t* info, int options) {
  for (;;) {
    // Cleared before each try, so wait_exit can read si_pid 0 as "nothing ended" and not as
    // leftover data.
    std::memset(info, 0, sizeof *info);
    int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), info, options);
    if (r == 0 || errno != EINTR) return r;
  }
}

pid_t waitpid_retry(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

SpawnError spawn_error(int err) {
  return SpawnError{err, IoFailure::from_errno(err).describe()};
}

// Moves `fd` onto `target` in the child, leaving it inheritable.
void child_dup(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so exec would close
  // the stream; here the flag is cleared by hand. A real dup2 copy starts without it.
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(fd, target);
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// These errors lie in the program's path or format, so the same command would fail again. Others,
// such as EAGAIN from fork or EMFILE from pipe2, may pass.
bool SpawnError::permanent() const {
  return os_error == ENOENT || os_error == ENOTDIR || os_error == ENOEXEC;
}

std::string describe_exit(const ExitStatus& status) {
  switch (status.kind) {
    case ExitStatus::Kind::Exited:
      // A negative code is a signal: a child ended by SIGKILL reads "exit code -9".
      return fmt::format("exit code {}", status.code);
    case ExitStatus::Kind::WaitFailed:
      return fmt::format("wait failed: {}", status.error);
    case ExitStatus::Kind::StillRunning:
      break;
  }
  return "still running";
}

// Process-wide: writing to a child that has closed its stdin then fails with EPIPE instead of
// ending this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

IoResult<std::string> executable_dir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return IoFailure::from_errno(errno);
  // readlink cuts a long path silently, so a completely filled buffer is treated as too long.
  if (static_cast<std::size_t>(n) >= buf.size())
    return IoFailure::custom("the path of the executable is too long");
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  if (slash == std::string::npos) return IoFailure::custom("the path of the executable is not absolute");
  // "/opt/app/tool" gives "/opt/app", while "/tool" keeps its slash and gives "/".
  buf.resize(slash == 0 ? 1 : slash);
  return buf;
}

// ---------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this == &o) return *this;
  // The child held so far is killed and reaped first, which can block for up to 5 s. The source
  // ends with pid -1, so its destructor signals nothing.
  destroy();
  pid_ = std::exchange(o.pid_, -1);
  pidfd_ = std::move(o.pidfd_);
  stdin_ = std::move(o.stdin_);
  stdout_ = std::move(o.stdout_);
  stderr_ = std::move(o.stderr_);
  own_group_ = std::exchange(o.own_group_, false);
  exited_ = std::exchange(o.exited_, false);
  exit_ = std::move(o.exit_);
  reaped_ = std::exchange(o.reaped_, false);
  return *this;
}

ChildProcess::~ChildProcess() { destroy(); }

void ChildProcess::destroy() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    reap(std::chrono::seconds(5));
  }
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

ExitStatus ChildProcess::wait_exit(nanoseconds limit) {
  // A seen end is cached, so later calls answer at once, even after reap has collected the child.
  if (exited_) return exit_;
  ExitStatus st;
  if (pid_ <= 0) {
    st.kind = ExitStatus::Kind::WaitFailed;
    st.error = "no process";
    return st;
  }
  int r = wait_readable(pidfd_.get(), limit);
  if (r == 0) return st;  // still running
  siginfo_t info;
  // The pidfd turns readable when the child ends. WNOWAIT leaves it uncollected, so kill_group can
  // still reach leftover group members without hitting a reused pid.
  if (r < 0 || waitid_retry(pidfd_.get(), &info, WEXITED | WNOWAIT) != 0) {
    st.kind = ExitStatus::Kind::WaitFailed;
    st.error = IoFailure::from_errno(errno).describe();
    return st;
  }
  if (info.si_pid == 0) return st;  // not ended after all
  st.kind = ExitStatus::Kind::Exited;
  // exit(3) gives 3; death by signal 9 gives -9.
  st.code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  exited_ = true;
  exit_ = st;
  return st;
}

void ChildProcess::kill_group() {
  // Once reaped, the pid may belong to an unrelated process, so nothing is signalled.
  if (pid_ <= 0 || reaped_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left the group
}

bool ChildProcess::reap(nanoseconds limit) {
  if (pid_ <= 0 || reaped_) return true;
  // False only when the limit passes with the child still running; a failed wait goes on to try
  // collecting it.
  if (wait_exit(limit).kind == ExitStatus::Kind::StillRunning) return false;
  siginfo_t info;
  if (waitid_retry(pidfd_.get(), &info, WEXITED) != 0) {
    int status = 0;
    waitpid_retry(pid_, &status, WNOHANG);
  }
  reaped_ = true;
  return true;
}

// ---------------------------------------------------------------------------

Result<ChildProcess, SpawnError> spawn_process(const ProcessCommand& command) {
  ignore_sigpipe();

  // Everything the child needs is prepared before fork: after it, the child
  // only makes system calls.
  std::vector<std::string> arg_store;
  arg_store.reserve(command.args.size() + 1);
  arg_store.push_back(command.program);
  for (const auto& a : command.args) arg_store.push_back(a);
  // Pointers are taken only once arg_store is complete, since growth could move the strings; envp
  // is built the same way.
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Inherited entries with an overridden name are dropped, so the program does not see both the
  // old and the new value.
  std::set<std::string> replaced;
  for (const auto& [name, value] : command.env) replaced.insert(name);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (replaced.count(name)) continue;
    env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return spawn_error(errno);
  // Each pair is wrapped at once, so an early return closes every pipe opened so far.
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd report_r(report[0]), report_w(report[1]);

  const pid_t parent = ::getpid();
  const char* program = command.program.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return spawn_error(errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // An ignored signal and the signal mask both survive execve, so the program would otherwise
    // start with SIGPIPE ignored and the caller's blocked signals.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    child_dup(in_r.get(), 0);
    child_dup(out_w.get(), 1);
    child_dup(err_w.get(), 2);
    // Descriptors the parent itself inherited without close-on-exec stay
    // out of the engine too.
    ::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    ::execve(program, argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(report_w.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  // Both sides set the group, so it holds whichever runs first.
  ::setpgid(pid, pid);
  // The parent's copies of the child's ends must go: an open report_w would keep the read below
  // from ever seeing end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();

  // Blocks until exec succeeds, which closes the close-on-exec report pipe and yields zero bytes,
  // or until the child sends its errno.
  int child_errno = 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_errno) break;
  }
  if (got > 0) {
    int status = 0;
    // The failed child is collected here, as no handle will exist to do it. A partly received
    // errno becomes EIO.
    waitpid_retry(pid, &status, 0);
    return spawn_error(got == sizeof child_errno ? child_errno : EIO);
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved before the calls below can overwrite errno. The program is already running, so it is
    // killed and collected before the error is returned.
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid_retry(pid, &status, 0);
    return spawn_error(e);
  }

  ChildProcess child;
  child.pid_ = pid;
  // Checked, not assumed, because both setpgid results are ignored; kill_group signals -pid only
  // if the group exists.
  child.own_group_ = ::getpgid(pid) == pid;
  child.pidfd_.reset(pidfd);
  // Only the parent's ends become non-blocking; the child's ends are separate open files and keep
  // blocking.
  set_nonblocking(in_w.get());
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  child.stdin_ = std::move(in_w);
  child.stdout_ = std::move(out_r);
  child.stderr_ = std::move(err_r);
  return child;
}

}  // namespace talmira::platform
