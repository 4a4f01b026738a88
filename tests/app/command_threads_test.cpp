// Commands when threads run short: a command for which no thread can be
// started answers an error record and the program goes on; commands that
// wait do not take a thread each without limit, and work they hand on still
// runs while they wait.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "support/shell_state.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// From now on, on this thread only, every clone fails as when the system is
// out of threads (EAGAIN): the kernel's own refusal, which a limit on
// processes cannot give a test that runs as root.
bool forbid_new_threads_here() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;  // this thread only
}

struct Answer {
  runtime::Receiver<Reply> rx;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
};

Answer invoke(const std::string& cmd, std::shared_ptr<AppState> state) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto stx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Answer a{std::move(rx)};
  Invocation inv;
  inv.command = cmd;
  inv.window_label = "main";
  inv.respond = [stx, count = a.count](Reply r) {
    ++*count;
    stx->send(std::move(r));
  };
  EXPECT_TRUE(invoke_handler(inv, [state] { return state; }));
  return a;
}

bool wait_until(const std::function<bool()>& done, runtime::Duration within = 20s) {
  auto deadline = runtime::deadline_after(within);
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(CommandThreads, ACommandWithoutAThreadAnswersAnErrorAndTheProgramGoesOn) {
  // First in this process: the pool has no idle thread, so the command needs
  // a new one.
  ASSERT_EQ(runtime::pool_stats().threads, 0);
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");

  std::optional<Answer> refused;
  bool filtered = false;
  std::thread starved([&] {
    filtered = forbid_new_threads_here();
    if (filtered) refused = invoke("settings_get", state);
  });
  starved.join();
  ASSERT_TRUE(filtered) << "seccomp: " << std::strerror(errno);
  ASSERT_TRUE(refused);
  auto got = refused->rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value->ok);
  const auto& err = got.value->value;
  ASSERT_TRUE(err.is_object()) << err.dump();
  EXPECT_EQ(err["kind"], "internal");
  EXPECT_EQ(err["code"], "INTERNAL");
  EXPECT_EQ(err["message"], command_not_started().message);
  EXPECT_EQ(refused->count->load(), 1);

  // Threads can be had again: the same command is served.
  auto again = invoke("settings_get", state);
  auto served = again.rx.recv_for(10s);
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(served.value->ok) << served.value->value.dump();
}

TEST(CommandThreads, WaitingCommandsShareABoundedNumberOfThreadsAndAllAnswer) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data", nullptr, tmp / "out");
  // Every memory_sync waits for this permit.
  std::optional<runtime::Permit> held = state->jobs.memory_sync_lock.acquire();

  constexpr int kCalls = 300;
  std::vector<Answer> answers;
  for (int i = 0; i < kCalls; ++i) answers.push_back(invoke("memory_sync", state));
  ASSERT_TRUE(wait_until([&] { return state->jobs.memory_sync_lock.waiting_for_test() >= std::size_t{runtime::kMaxCommandTasks}; }));
  std::this_thread::sleep_for(50ms);  // room for more to start, were they allowed to
  auto stats = runtime::pool_stats();
  EXPECT_LE(stats.threads, runtime::kMaxCommandTasks + 8) << "threads for " << kCalls << " waiting commands";
  EXPECT_EQ(stats.commands_running, runtime::kMaxCommandTasks);
  EXPECT_EQ(stats.commands_waiting, std::size_t{kCalls - runtime::kMaxCommandTasks});

  // Work a waiting task hands on is not queued behind the commands.
  auto inner = runtime::spawn_with_result<int>([] { return 7; });
  auto inner_got = inner.recv_for(10s);
  ASSERT_TRUE(inner_got.ok());
  EXPECT_EQ(*inner_got.value, 7);

  // Once the permit goes, every command runs in turn and answers once.
  held.reset();
  for (auto& a : answers) {
    auto got = a.rx.recv_for(60s);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value->ok);  // not signed in
    EXPECT_EQ(got.value->value["code"], "AUTH_REQUIRED") << got.value->value.dump();
  }
  for (auto& a : answers) EXPECT_EQ(a.count->load(), 1);
  EXPECT_TRUE(wait_until([] { return runtime::pool_stats().commands_running == 0; }));
}

}  // namespace
}  // namespace talmira
