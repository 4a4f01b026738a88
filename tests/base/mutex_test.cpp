/*
 * Drives the annotated mutex, its scoped lock and its condition variable through a small shared
 * counter. Eight threads raise it while the main thread waits for the total; then a scoped lock is
 * let go and retaken by hand.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talmira {
namespace {

class Counter {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++value_;
    changed_.notify_all();
  }
  int wait_for_value(int wanted) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The analysis does not carry the held lock into a lambda, so the predicate states again that
    // it reads value_ under mu_.
    changed_.wait(lock, [&]() REQUIRES(mu_) { return value_ >= wanted; });
    return value_;
  }
  bool try_add() EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    ++value_;
    mu_.unlock();
    return true;
  }
  Mutex& mutex() { return mu_; }

 private:
  Mutex mu_;
  CondVar changed_;
  int value_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsAndWakesWaiters) {
  Counter counter;
  std::vector<std::thread> adders;
  for (int i = 0; i < 8; ++i) {
    adders.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) counter.add();
    });
  }
  EXPECT_EQ(counter.wait_for_value(8000), 8000);
  for (auto& t : adders) t.join();
}

TEST(Mutex, ScopedLockLetsGoEarlyAndTakesAgain) {
  Counter counter;
  Mutex& mu = counter.mutex();
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(counter.try_add());
    lock.lock();
    bool taken = true;
    // The attempt comes from a second thread because this one holds the mutex; taken starts true
    // so that a false must come from try_add.
    std::thread other([&] { taken = counter.try_add(); });
    other.join();
    EXPECT_FALSE(taken);
  }
  EXPECT_TRUE(counter.try_add());
}

}  // namespace
}  // namespace talmira
