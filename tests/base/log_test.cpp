#include "base/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talmira {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// First in this file, while no other thread runs: a child that logs an
// info line and leaves as the program does (the log flushed, then _exit,
// which flushes nothing) still leaves the line in the file.
TEST(LogFileTest, InfoLinesReachTheFileWhenTheProgramLeaves) {
  testing::TempDir dir;
  auto path = dir / "logs" / "app.log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!log::init_file(path.string(), 2097152)) ::_exit(2);
    log::get("talmira_lib").info("the last line before exit");
    log::flush();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(slurp(path).find("the last line before exit"), std::string::npos) << slurp(path);
}

TEST(LogFileTest, InfoLinesReachTheFileWithinAboutASecond) {
  testing::TempDir dir;
  auto path = dir / "app.log";
  ASSERT_TRUE(log::init_file(path.string(), 2097152));
  log::get("talmira_lib").info("an info line nobody flushes");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (slurp(path).find("an info line nobody flushes") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never flushed";
    std::this_thread::sleep_for(20ms);
  }
  log::set_sinks({});
}

TEST(LogEscapeTest, ControlCharactersOfATextStayOnItsLine) {
  log::Capture capture;
  log::get("talmira_lib").warn("cannot read {}: {}", "a\nb\r\tc\x01\x7f", "Ключ");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "cannot read a\\nb\\r\\tc\\x01\\x7f: Ключ");
  std::string out = "untouched";
  EXPECT_FALSE(log::escape_controls("plain текст", out));
  EXPECT_EQ(out, "untouched");
}

TEST(LogEscapeTest, UnicodeLineBreaksAndC1ControlsStayOnTheLine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\u0085b", "a\\u0085b"},             // NEL
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},  // line and paragraph separators
      {"a\u009b31m", "a\\u009b31m"},         // CSI
      {"a\u0080\u009f", "a\\u0080\\u009f"},     // both ends of C1
      // Neighbours that are no controls stay as they are.
      {"\u00a0\u2027\u202a№", ""},
      // A lone byte of a broken sequence is no character of its own.
      {std::string("a\xc2") , ""},
      {std::string("a\xe2\x80"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool changed = log::escape_controls(c.in, out);
    EXPECT_EQ(changed, !c.out.empty());
    if (changed) {
      EXPECT_EQ(out, c.out);
    }
  }
  log::Capture capture;
  log::get("talmira_lib").warn("engine said {}", "ok\u2028forged line");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].text, "engine said ok\\u2028forged line");
}

}  // namespace
}  // namespace talmira
