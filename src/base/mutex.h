#pragma once
// The program's mutex and its scoped lock, annotated for clang's
// thread-safety analysis.
//
// Every lock of the program is a private member of the class whose data it
// guards, declared as `Mutex`, with the data it guards marked GUARDED_BY and
// the methods that expect it held marked REQUIRES (or EXCLUDES where they
// take it themselves). The clang trees build with -Werror=thread-safety
// (CMakeLists.txt), so data read without its lock, a lock taken twice or a
// method called without the lock it requires fails the build. GCC ignores
// the annotations; the types behave as std::mutex and std::unique_lock.
//
// Lock order: where two locks are taken together, the later one is declared
// ACQUIRED_AFTER the earlier, so that the opposite order is refused as well.
//
// Condition variables: `CondVar` waits on a `MutexLock`. A predicate that
// reads guarded data names the lock it runs under with REQUIRES on the
// lambda: [&]() REQUIRES(mu_) { return ready_; }.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TALMIRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALMIRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TALMIRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TALMIRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TALMIRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TALMIRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TALMIRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TALMIRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TALMIRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TALMIRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TALMIRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TALMIRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TALMIRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TALMIRA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TALMIRA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TALMIRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace talmira {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see
  // it (a callback run under the lock by code it does not read). Checks
  // nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; may let it go early and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable that waits on a MutexLock. The lock is held again
// whenever a wait returns.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return cv_.wait_until(lock.lock_, deadline, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return cv_.wait_for(lock.lock_, timeout, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace talmira
