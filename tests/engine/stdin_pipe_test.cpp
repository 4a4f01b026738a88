// The engine's standard input as requests use it, over a real pipe: lines
// that do not fit wait for the writer and keep their order, the pipe closes
// once the writer has finished, and a pipe whose reader is gone ends the
// channel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "engine/sidecar.h"

namespace talmira {
namespace {

struct PipePair {
  PipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = platform::UniqueFd(fds[0]);
    write_end = platform::UniqueFd(fds[1]);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  platform::UniqueFd read_end, write_end;
};

// What the run's writer thread does, with a blocking wait for room.
void drain(StdinPipe& pipe) {
  std::string bytes;
  int fd = -1;
  while (pipe.take(bytes, fd)) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5000);
      }
    }
    pipe.taken_written();
  }
  pipe.finish();
}

TEST(StdinPipe, LinesLargerThanThePipeArriveWholeAndInOrder) {
  PipePair pp;
  auto pipe = std::make_shared<StdinPipe>(std::move(pp.write_end));
  std::string received;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(pp.read_end.get(), buf, sizeof buf);
      if (n <= 0) break;  // end of stream once the pipe is closed
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::string expected;
  // Several pipe buffers' worth, sent before the writer runs at all: the
  // first goes straight in, the rest waits, and a short line sent after a
  // waiting one must not overtake it.
  for (int i = 0; i < 8; ++i) {
    std::string line = std::string(static_cast<std::size_t>(30000 + i * 7000), static_cast<char>('a' + i)) + "\n";
    if (i % 3 == 2) line = std::to_string(i) + "\n";
    // Not ASSERT: a return here would leave the reader running.
    EXPECT_TRUE(pipe->send(line));
    expected += line;
  }
  std::thread writer([&] { drain(*pipe); });
  EXPECT_TRUE(pipe->send("last\n"));
  expected += "last\n";
  pipe->close();
  EXPECT_FALSE(pipe->send("after close\n"));
  writer.join();
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes arrived torn or out of order";
}

TEST(StdinPipe, AReaderGoneEndsTheChannel) {
  ::signal(SIGPIPE, SIG_IGN);
  log::Capture capture;
  PipePair pp;
  auto pipe = std::make_shared<StdinPipe>(std::move(pp.write_end));
  pp.read_end.reset();
  // The line was handed over; its request learns the outcome from the
  // run's stop, as when the writer thread fails on it.
  EXPECT_TRUE(pipe->send("{\"id\":\"x\"}\n"));
  EXPECT_TRUE(capture.contains("engine stdin write failed: "));
  EXPECT_TRUE(pipe->closed());
  EXPECT_FALSE(pipe->send("{\"id\":\"y\"}\n"));
  // The writer has nothing left to do.
  std::string bytes;
  int fd = -1;
  EXPECT_FALSE(pipe->take(bytes, fd));
}

}  // namespace
}  // namespace talmira
