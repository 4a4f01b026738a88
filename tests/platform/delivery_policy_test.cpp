// The page bridge's delivery policy without a window: the main loop's turns
// are played by hand in the order the shell would run them.
#include "platform/shell/delivery_policy.h"

#include "core/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmira::platform {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Queue = DeliveryPolicy::Queue;

// The core's names, as its shell configuration gives them.
const BridgeNames kNames = [] {
  static const AssetTable no_assets{nullptr, 0, nullptr, 0, nullptr, 0};
  return shell_config(build_context(no_assets)).names;
}();

constexpr const char* kNet = "net://status";
constexpr const char* kEngine = "engine://status";

std::uint32_t listen(DeliveryPolicy& p, const std::string& event, std::int64_t handler) {
  auto id = p.listen(json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  EXPECT_TRUE(id.ok());
  return id.ok() ? id.value() : 0;
}

// What the page's handlers got, as "handler:payload".
struct Page {
  std::vector<std::string> got;
  void take(const std::vector<DeliveryPolicy::Delivery>& ds) {
    for (const auto& d : ds) got.push_back(std::to_string(d.handler) + ":" + d.payload.dump());
  }
};

// An emitted event and its turn on the main loop, later.
struct Emitted {
  std::string event;
  ordered_json payload;
};
Emitted emit(DeliveryPolicy& p, const std::string& event, ordered_json payload) {
  EXPECT_EQ(p.admit(event, payload), Queue::Event);
  return {event, std::move(payload)};
}

TEST(DeliveryPolicy, StateEventsReachTheFirstListenerInTheOrderTheyWereEmitted) {
  DeliveryPolicy p{DeliveryPolicy::Bounds{}, kNames};
  Page page;
  // "offline" waits for a listener; "online" is emitted and queued while
  // the page's listen comes in; the listen's held turn is queued behind it.
  page.take(p.event_turn(kNet, "offline"));
  EXPECT_EQ(p.held_count(), 1u);
  Emitted online = emit(p, kNet, "online");
  listen(p, kNet, 7);
  page.take(p.event_turn(online.event, online.payload));  // queued before the listen
  page.take(p.held_turn(kNet));
  EXPECT_EQ(page.got, (std::vector<std::string>{"7:\"offline\"", "7:\"online\""}));
  EXPECT_EQ(p.held_count(), 0u);
  // Then straight to the listener.
  page.take(p.event_turn(kNet, "offline"));
  EXPECT_EQ(page.got.back(), "7:\"offline\"");

  // One event's wait holds back no other event.
  page.got.clear();
  page.take(p.event_turn(kEngine, "starting"));
  page.take(p.event_turn(kNet, "online"));
  EXPECT_EQ(page.got, (std::vector<std::string>{"7:\"online\""}));
  listen(p, kEngine, 8);
  page.take(p.held_turn(kEngine));
  EXPECT_EQ(page.got.back(), "8:\"starting\"");
}

TEST(DeliveryPolicy, AStateEventEmittedDuringANewLoadWaitsForTheNewPage) {
  DeliveryPolicy p{DeliveryPolicy::Bounds{}, kNames};
  Page old_page, new_page;
  listen(p, kEngine, 1);
  old_page.take(p.event_turn(kEngine, "ready"));
  const auto gen = p.generation();

  Emitted restarting = emit(p, kEngine, "restarting");
  p.load_started();  // the page reloads before the event's turn
  old_page.take(p.event_turn(restarting.event, restarting.payload));
  old_page.take(p.event_turn(kEngine, "ready"));
  EXPECT_EQ(old_page.got, (std::vector<std::string>{"1:\"ready\""})) << "the page going away heard it";
  p.load_committed();
  EXPECT_EQ(p.listener_count(), 0u);
  EXPECT_GT(p.generation(), gen);
  listen(p, kEngine, 2);
  new_page.take(p.held_turn(kEngine));
  EXPECT_EQ(new_page.got, (std::vector<std::string>{"2:\"restarting\"", "2:\"ready\""}));

  // A load that fails before it commits leaves the old page, which gets
  // what waited.
  Page same;
  p.load_started();
  same.take(p.event_turn(kEngine, "failed"));
  EXPECT_TRUE(same.got.empty());
  same.take(p.load_failed());
  EXPECT_EQ(same.got, (std::vector<std::string>{"2:\"failed\""}));

  // A lost page: its listeners go, and what follows waits for the page
  // loaded anew.
  Page after;
  p.page_lost();
  EXPECT_EQ(p.listener_count(), 0u);
  after.take(p.event_turn(kEngine, "ready"));
  p.load_started();
  p.load_committed();
  listen(p, kEngine, 3);
  after.take(p.held_turn(kEngine));
  EXPECT_EQ(after.got, (std::vector<std::string>{"3:\"ready\""}));
}

TEST(DeliveryPolicy, ListenersOfALoadOnItsWayGetNothingUntilItCommits) {
  DeliveryPolicy p{DeliveryPolicy::Bounds{}, kNames};
  Page page;
  p.load_started();
  page.take(p.event_turn(kNet, "online"));
  listen(p, kNet, 4);  // the page going away still listens
  page.take(p.held_turn(kNet));
  EXPECT_TRUE(page.got.empty());
  p.load_committed();
  listen(p, kNet, 5);
  page.take(p.held_turn(kNet));
  EXPECT_EQ(page.got, (std::vector<std::string>{"5:\"online\""}));
}

TEST(DeliveryPolicy, ProgressIsNewestOnlyAndBoundedInFlight) {
  DeliveryPolicy::Bounds b;
  b.max_latest_in_flight = 2;
  b.max_latest_keys = 3;
  DeliveryPolicy p{b, kNames};
  listen(p, std::string(kNames.progress_event), 9);
  auto progress = [](const char* id, int n) { return ordered_json{{"id", id}, {"current", n}}; };
  const std::string ev(kNames.progress_event);
  EXPECT_EQ(p.admit(ev, progress("a", 1)), Queue::Latest);
  EXPECT_EQ(p.admit(ev, progress("a", 2)), Queue::Nothing);  // replaces 1
  EXPECT_EQ(p.admit(ev, progress("b", 1)), Queue::Latest);
  EXPECT_EQ(p.admit(ev, progress("c", 1)), Queue::Latest);
  EXPECT_EQ(p.admit(ev, progress("d", 1)), Queue::Nothing);  // past the keys' bound
  auto first = p.latest_turn();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].payload["current"], 2);
  EXPECT_TRUE(first[0].counted);
  EXPECT_TRUE(p.latest_turn().empty()) << "more than the bound in flight";
  // "c" answered meanwhile: its progress is stale.
  p.answer_leaves("c");
  p.latest_finished(first[0].generation);
  EXPECT_TRUE(p.latest_turn().empty());
  // A call of a page that went away no longer counts.
  p.load_started();
  p.load_committed();
  listen(p, ev, 10);
  EXPECT_EQ(p.admit(ev, progress("e", 1)), Queue::Latest);
  p.latest_finished(first[1].generation);
  EXPECT_EQ(p.latest_turn().size(), 1u);
}

TEST(DeliveryPolicy, BoundsDropOnlyWhatThePageCanLose) {
  DeliveryPolicy::Bounds b;
  b.max_waiting_events = 2;
  b.max_held_state_events = 3;
  DeliveryPolicy p{b, kNames};
  EXPECT_EQ(p.admit("drag://over", 1), Queue::Event);
  EXPECT_EQ(p.admit("drag://over", 2), Queue::Event);
  EXPECT_EQ(p.admit("drag://over", 3), Queue::Nothing);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.admit(kNet, i), Queue::Event) << "a state event dropped";
  // Nobody listens: past its bound the oldest waiting state event goes.
  Page page;
  for (int i = 0; i < 10; ++i) page.take(p.event_turn(kNet, i));
  listen(p, kNet, 1);
  page.take(p.held_turn(kNet));
  EXPECT_EQ(page.got, (std::vector<std::string>{"1:7", "1:8", "1:9"}));
  // A turn makes room again.
  p.event_turn("drag://over", 1);
  EXPECT_EQ(p.admit("drag://over", 4), Queue::Event);
}

}  // namespace
}  // namespace talmira::platform
