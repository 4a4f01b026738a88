// The engine process command and the process layer under it.
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "base/log.h"
#include "platform/process.h"
#include "engine/sidecar.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Built on first use and kept until the program ends, so the reference stays valid for whoever
// holds it.
testing::RecordingApp& app() {
  static testing::RecordingApp a;
  return a;
}

TEST(EngineCommandTest, ProgramBesideTheExecutableWithDataFolderAndEnvironment) {
  TempDir tmp;
  testing::install_fake_engine(tmp / "bin");
  auto cmd = engine_command(app(), tmp / "my data", tmp / "bin");
  ASSERT_TRUE(cmd.ok());
  // The data folder has a space in its name and must still arrive as one argument, without
  // quoting.
  EXPECT_EQ(cmd->program, (tmp / "bin" / "ledra-engine").string());
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--data-dir", (tmp / "my data").string()}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(cmd->env, (Env{{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}, {"PYTHONUNBUFFERED", "1"}}));
}

TEST(EngineCommandTest, MissingEngineOrAFolderInItsPlaceAsksForReinstall) {
  TempDir tmp;
  fs::create_directories(tmp / "with-folder" / "ledra-engine");
  fs::create_directories(tmp / "empty");
  // The expected path of the last case is built from this, so it is checked before the table uses
  // it.
  auto own_dir = platform::executable_dir();
  ASSERT_TRUE(own_dir.ok());
  struct Case {
    std::optional<fs::path> dir;
    fs::path expected_program;
  } cases[] = {
      {tmp / "empty", tmp / "empty" / "ledra-engine"},
      {tmp / "with-folder", tmp / "with-folder" / "ledra-engine"},
      // No folder given: the folder of the running executable, where the
      // test binary has no engine beside it.
      {std::nullopt, fs::path(own_dir.value()) / "ledra-engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_program.string());
    log::Capture capture;
    auto factory = make_engine_command_factory(std::make_shared<testing::RecordingApp>(), tmp / "data", c.dir);
    auto r = factory();
    ASSERT_FALSE(r.ok());
    // Starting again cannot bring back a missing program, so the error rules out a retry.
    EXPECT_FALSE(r.error().retry);
    EXPECT_EQ(r.error().message, "Не удалось запустить модуль обработки. Переустановите программу.");
    EXPECT_TRUE(capture.contains("engine binary not found: " + c.expected_program.string()));
  }
}

TEST(EngineCommandTest, TheEngineGetsItsArgumentsAndTheEnvironmentOverrides) {
  // Inherited by the engine; the command replaces the Python variables.
  ::setenv("PYTHONIOENCODING", "latin-1", 1);
  ::setenv("PYTHONUTF8", "0", 1);
  ::setenv("TALMIRA_TEST_MARK", "inherited", 1);
  // The variables must be set before this line, because the engine inherits the environment as it
  // is when the process starts.
  testing::EngineHarness h("dump $DIR/dump.json\nready\n");
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  auto dump = nlohmann::json::parse(testing::read_file(h.dir() / "dump.json"));
  EXPECT_EQ(dump["argv"], nlohmann::json({"--data-dir", h.data_dir().string()}));
  EXPECT_EQ(dump["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(dump["env"]["PYTHONUTF8"], "1");
  EXPECT_EQ(dump["env"]["PYTHONUNBUFFERED"], "1");
  // The command's variables are laid over the inherited environment and do not replace it as a
  // whole.
  EXPECT_EQ(dump["env"]["TALMIRA_TEST_MARK"], "inherited");
  ::unsetenv("PYTHONIOENCODING");
  ::unsetenv("PYTHONUTF8");
  ::unsetenv("TALMIRA_TEST_MARK");
}

// A missing path or a file that is no program is permanent, while a refused permission is not, so
// the two kinds can be handled differently.
TEST(ProcessTest, ExecFailuresAreClassified) {
  TempDir tmp;
  // The content starts neither as an ELF file nor with "#!", and the file is executable, so exec
  // fails with ENOEXEC and not over permissions.
  testing::write_file(tmp / "garbage", "\x7f\x01 not a program");
  ::chmod((tmp / "garbage").c_str(), 0755);
  // The reverse case: a proper script start but no execute bit for anyone, which gives EACCES even
  // to root.
  testing::write_file(tmp / "not-executable", "#!/bin/sh\n");
  ::chmod((tmp / "not-executable").c_str(), 0644);
  struct Case {
    fs::path program;
    int os_error;
    bool permanent;
  } cases[] = {
      {tmp / "missing", ENOENT, true},
      {tmp / "garbage" / "below-a-file", ENOTDIR, true},
      {tmp / "garbage", ENOEXEC, true},
      {tmp / "not-executable", EACCES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    // The exec failure comes back as the result of the spawn itself, not as a child that exits
    // early.
    auto r = platform::spawn_process(platform::ProcessCommand{c.program.string(), {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_error, c.os_error);
    EXPECT_EQ(r.error().permanent(), c.permanent);
    EXPECT_NE(r.error().text.find("os error"), std::string::npos);
  }
}

// The scenario travels as a file whose path is in the environment, so `tmp` has to outlive the
// child's reading of it.
platform::ChildProcess start_fake(const TempDir& tmp, const std::string& scenario) {
  testing::write_file(tmp / "scenario", scenario);
  auto r = platform::spawn_process(
      platform::ProcessCommand{FAKE_ENGINE_PATH, {}, {{"FAKE_ENGINE_SCENARIO", (tmp / "scenario").string()}}});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return std::move(r.value());
}

TEST(ProcessTest, ExitCodesAndSignals) {
  TempDir tmp;
  auto child = start_fake(tmp, "exit 7\n");
  auto st = child.wait_exit(10s);
  EXPECT_EQ(platform::describe_exit(st), "exit code 7");
  EXPECT_TRUE(child.reap(1s));

  auto hung = start_fake(tmp, "hang\n");
  // A zero wait only looks at the state and returns at once.
  EXPECT_EQ(platform::describe_exit(hung.wait_exit(0s)), "still running");
  hung.kill_group();
  // A death by signal is shown as the negative signal number: SIGKILL is 9, hence -9.
  EXPECT_EQ(platform::describe_exit(hung.wait_exit(10s)), "exit code -9");
}

TEST(ProcessTest, KillingTheGroupEndsAGrandchildAndTheChildOwnsOnlyItsPipes) {
  TempDir tmp;
  // The order of the scenario matters: the grandchild's pid is written before the readiness line,
  // so the file is there once stdout has something to read.
  auto child = start_fake(tmp, "grandchild " + (tmp / "gc").string() + "\nready\n");
  // The readiness line arrives through the non-blocking stdout pipe.
  pollfd p{child.stdout_fd().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  pid_t gc = std::stoi(testing::read_file(tmp / "gc"));
  EXPECT_FALSE(testing::process_gone(gc));
  // The child's pid is also the id of its process group, and the grandchild belongs to that group.
  // This is what lets kill_group reach both.
  EXPECT_EQ(::getpgid(gc), child.pid());

  // The engine holds its three pipes and nothing else of ours.
  int open_fds = 0;
  // On Linux this folder has one entry for each open descriptor of the process.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    (void)e;
    ++open_fds;
  }
  // At most three: stdin, stdout and stderr. A higher count would mean that a descriptor of the
  // test program leaked through exec.
  EXPECT_LE(open_fds, 3);

  child.kill_group();
  EXPECT_TRUE(child.reap(10s));
  // The grandchild is not a child of this process and cannot be waited for, so its end is polled
  // for, up to ten seconds.
  auto deadline = runtime::deadline_after(10s);
  while (!testing::process_gone(gc) && runtime::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(testing::process_gone(gc));
}

}  // namespace
}  // namespace talmira
