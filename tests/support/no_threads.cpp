/*
 * Makes threads scarce in two ways: a seccomp filter that fails clone calls on one thread, and
 * pool tasks that block on a shared gate. A filter cannot be taken off again, so
 * run_without_new_threads puts it on a thread that ends with the call.
 */
#include "support/no_threads.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace talmira::testing {

bool forbid_new_threads_here() {
  // Jump counts skip instructions: a match on clone skips 2, past the clone3 test and the ALLOW,
  // to the EAGAIN result; clone3 skips 1 to the same place. Another architecture is allowed
  // through, as its call numbers differ.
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
  // Without this flag the kernel refuses a filter from an unprivileged thread.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;  // this thread only
}

bool run_without_new_threads(const std::function<void()>& fn) {
  bool filtered = false;
  std::thread starved([&] {
    filtered = forbid_new_threads_here();
    if (filtered) fn();
  });
  starved.join();
  return filtered;
}

PoolThreadsHeld::PoolThreadsHeld() {
  using namespace std::chrono_literals;
  const auto deadline = runtime::deadline_after(20s);
  for (;;) {
    runtime::PoolStats s = runtime::pool_stats();
    if (s.threads == s.busy) {
      held_ = true;
      return;
    }
    if (runtime::Clock::now() > deadline) return;
    // Taken by an idle thread (or by a new one, when the last check came
    // before an idle thread woke for the previous task: one more is harmless).
    (void)runtime::spawn([gate = gate_] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    });
    std::this_thread::sleep_for(2ms);
  }
}

PoolThreadsHeld::~PoolThreadsHeld() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
  }
  gate_->cv.notify_all();
}

}  // namespace talmira::testing
