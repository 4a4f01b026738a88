#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watch.h"

namespace talmira::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, ValueClosedAndTimeout) {
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv(), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = rx.recv_for(5s);
    EXPECT_EQ(r.status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.recv_for(20ms).timed_out());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShotTest, SenderDroppedOnAnotherThreadWakesTheReceiver) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto dropped = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(TaskPoolTest, BlockingTasksDoNotStarveOthers) {
  // Eight tasks that each wait for all the others: only possible when the
  // pool grows past every busy thread.
  constexpr int n = 8;
  // Shared with the tasks, which may outlive a failed test.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Semaphore>(0);
  for (int i = 0; i < n; ++i) {
    spawn([arrived, done] {
      ++*arrived;
      while (arrived->load() < n) std::this_thread::sleep_for(1ms);
      done->give_back_for_test();
    });
  }
  std::vector<Permit> got;
  for (int i = 0; i < n; ++i) {
    auto p = done->acquire_until(deadline_after(60s));
    ASSERT_TRUE(p);
    got.push_back(std::move(*p));
  }
}

TEST(TaskPoolTest, SpawnWithResult) {
  auto rx = spawn_with_result<int>([] { return 41 + 1; });
  EXPECT_EQ(rx.recv(), 42);
}

TEST(SemaphoreTest, TryAcquireAndRelease) {
  Semaphore s(1);
  auto p = s.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(s.try_acquire());
  p->release();
  EXPECT_TRUE(s.try_acquire());
  EXPECT_EQ(s.available(), 1);  // the temporary permit above went back
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto p = s.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Wait until this waiter is queued before starting the next.
    while (s.waiting_for_test() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(s.try_acquire()) << "try_acquire must not jump the queue";
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SemaphoreTest, AcquireUntilTimesOutAndLeavesTheQueue) {
  Semaphore s(1);
  auto held = s.try_acquire();
  EXPECT_FALSE(s.acquire_until(deadline_after(20ms)));
  EXPECT_EQ(s.waiting_for_test(), 0u);
  held.reset();
  EXPECT_TRUE(s.try_acquire());
}

TEST(WatchTest, VersionsAndWaits) {
  Watch<int> w(0);
  auto v0 = w.version();
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    w.set(5);
  });
  auto v1 = w.wait_changed(v0, deadline_after(10s));
  t.join();
  EXPECT_NE(v1, v0);
  EXPECT_EQ(w.get(), 5);
  EXPECT_FALSE(w.modify([](int&) { return false; }));
  EXPECT_EQ(w.version(), v1);
  EXPECT_EQ(w.wait_changed(v1, deadline_after(10ms)), v1);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> c;
  EXPECT_TRUE(c.send(1));
  c.close();
  EXPECT_FALSE(c.send(2));
  EXPECT_EQ(c.recv_until(), 1);
  EXPECT_EQ(c.recv_until(), std::nullopt);
}

TEST(TimerTest, RunInTheOrderOfTheirTimeAndACancelledOneNever) {
  // Shared with the timers: on an early return they may still run.
  struct Ran {
    std::mutex mu;
    std::vector<int> order;
  };
  auto ran = std::make_shared<Ran>();
  auto record = [ran](int n) {
    return [ran, n] {
      std::lock_guard lock(ran->mu);
      ran->order.push_back(n);
    };
  };
  // The timer's thread waits in the first timer until the rest are armed
  // and one is cancelled, so they are all due by then whatever the load.
  auto [open_tx, open_rx] = oneshot<int>();
  auto gate = std::make_shared<Receiver<int>>(std::move(open_rx));
  auto [done_tx, done_rx] = oneshot<int>();
  auto done = std::make_shared<Sender<int>>(std::move(done_tx));
  auto at = Clock::now();
  ASSERT_TRUE(run_at(at, [gate] { (void)gate->recv_for(std::chrono::seconds(20)); }));
  // Armed out of order; the one cancelled falls due first.
  ASSERT_TRUE(run_at(at + std::chrono::microseconds(3), record(3)));
  auto cancelled = run_at(at + std::chrono::microseconds(1), record(99));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(run_at(at + std::chrono::microseconds(2), record(2)));
  ASSERT_TRUE(run_at(at + std::chrono::microseconds(1), record(1)));
  ASSERT_TRUE(run_at(at + std::chrono::microseconds(4), [done] { done->send(0); }));
  cancel_timer(*cancelled);
  cancel_timer(*cancelled);  // twice is nothing
  open_tx.send(0);
  ASSERT_TRUE(done_rx.recv_for(std::chrono::seconds(20)).ok());
  std::lock_guard lock(ran->mu);
  EXPECT_EQ(ran->order, (std::vector<int>{1, 2, 3}));
}

// The timer's thread waits for the earliest timer without the lock; a
// cancel meanwhile frees that entry, and the wait must not read it again
// when it wakes (under AddressSanitizer a read of the freed entry fails
// the test).
TEST(TimerTest, ATimerCancelledWhileTheThreadWaitsForItIsNeverRun) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto far = run_at(Clock::now() + 1h, [ran] { ++*ran; });
    ASSERT_TRUE(far);
    // The thread has taken the far timer for its wait and let the lock go.
    auto deadline = deadline_after(20s);
    while (timer_waited_for() != far->id) {
      ASSERT_LT(Clock::now(), deadline) << "the timer's thread never waited for the far timer";
      std::this_thread::sleep_for(1ms);
    }
    cancel_timer(*far);
    // An earlier timer wakes the wait; the thread goes on to it.
    auto [tx, rx] = oneshot<int>();
    auto done = std::make_shared<Sender<int>>(std::move(tx));
    ASSERT_TRUE(run_at(Clock::now(), [done] { done->send(1); }));
    auto woke = rx.recv_for(20s);
    ASSERT_TRUE(woke.ok()) << "the timer armed after the cancel never ran";
  }
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace talmira::runtime
