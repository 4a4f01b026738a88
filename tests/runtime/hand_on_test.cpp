// Handing the rest of a command on to another lane: the work answers there,
// or, when no thread can be had, the refusal is the one answer and the work
// never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime/hand_on.h"
#include "runtime/oneshot.h"
#include "support/no_threads.h"

namespace talmira::runtime {
namespace {

using namespace std::chrono_literals;

struct Answers {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Sender<std::string>> tx;
  Receiver<std::string> rx;
  Answers() {
    auto [t, r] = oneshot<std::string>();
    tx = std::make_shared<Sender<std::string>>(std::move(t));
    rx = std::move(r);
  }
  std::function<void(std::string)> done() {
    return [count = count, tx = tx](std::string s) {
      ++*count;
      tx->send(std::move(s));
    };
  }
};

TEST(HandOn, TheWorkAnswersInItsLaneOrTheRefusalAnswersOnceWhenNoThreadCanBeHad) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto work = [runs](std::function<void(std::string)>& done) {
    ++*runs;
    done("worked");
  };
  auto refusal = [] { return std::string("refused"); };

  {
    // First in this process: no idle thread of the pool, so the task needs
    // a new one.
    ASSERT_EQ(pool_stats().threads, 0);
    Answers refused;
    ASSERT_TRUE(testing::run_without_new_threads([&] {
      hand_on(Lane::Service, refused.done(), work, refusal);
    }));
    auto got = refused.rx.recv_for(10s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got.value, "refused");
    EXPECT_EQ(*refused.count, 1);
    EXPECT_EQ(*runs, 0) << "the work never runs";
  }

  Answers answered;
  hand_on(Lane::Service, answered.done(), work, refusal);
  auto got = answered.rx.recv_for(20s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "worked");
  EXPECT_EQ(*answered.count, 1);
  EXPECT_EQ(*runs, 1);
}

}  // namespace
}  // namespace talmira::runtime
