// The run's standard input: lines written by the requests themselves while
// the pipe has room, the rest by the run's writer thread.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "engine/sidecar.h"

namespace talmira {
namespace {

spdlog::logger& logger() { return log::get("talmira_lib::sidecar"); }

// Writes as much of `bytes` as the pipe takes now. The bytes left over (none
// when all went), or the error's text.
Result<std::string_view, std::string> write_now(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Unexpected<std::string>{IoFailure::from_errno(n < 0 ? errno : EIO).describe()};
  }
  return bytes;
}

}  // namespace

std::optional<std::string> write_waiting(int fd, std::string_view bytes, int abort_fd) {
  for (;;) {
    auto rest = write_now(fd, bytes);
    if (!rest.ok()) return rest.error();
    bytes = rest.value();
    if (bytes.empty()) return std::nullopt;
    pollfd p[2] = {{fd, POLLOUT, 0}, {abort_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return IoFailure::from_errno(errno).describe();
    if (p[1].revents & POLLIN) return std::string();
  }
}

StdinPipe::StdinPipe(platform::UniqueFd fd) : fd_(std::move(fd)) {}

bool StdinPipe::send(std::string_view line) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (!queued_.empty() || writer_busy_) {
      // Behind bytes that wait for room: keep the order.
      queued_.append(line);
      wake = true;
    } else {
      auto rest = write_now(fd_.get(), line);
      if (!rest.ok()) {
        logger().warn("engine stdin write failed: {}", rest.error());
        closed_ = true;
        fd_.reset();
        wake = true;  // the writer ends too
      } else if (!rest.value().empty()) {
        queued_.assign(rest.value());
        wake = true;
      }
    }
  }
  if (wake) cv_.notify_one();
  return true;
}

void StdinPipe::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StdinPipe::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool StdinPipe::take(std::string& out, int& fd) {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return !queued_.empty() || closed_; });
  if (queued_.empty() || !fd_.valid()) return false;
  out.clear();
  out.swap(queued_);
  writer_busy_ = true;
  fd = fd_.get();
  return true;
}

void StdinPipe::taken_written() {
  MutexLock lock(mu_);
  writer_busy_ = false;
}

void StdinPipe::finish() {
  std::string dropped;
  {
    MutexLock lock(mu_);
    closed_ = true;
    writer_busy_ = false;
    dropped.swap(queued_);
    fd_.reset();
  }
  cv_.notify_all();
}

}  // namespace talmira
