// What the page bridge hands to the page, when and to whom, without GTK:
// which events wait for a listener and in what order they reach it, which
// may be replaced by newer ones, and the bounds on what waits.
//
// Events, by the names the core gives (BridgeNames). Each request's
// progress (the progress event with the request's key) is shown newest
// only: one waits per request, replaced by each newer one, and at most
// `max_latest_in_flight` script calls of them are out at a time. State
// events (the engine's status, connectivity, the sign-in) are delivered
// each, in the order they were emitted, never merged or dropped;
// one that no page of the current load will hear (nobody listens yet, a
// new main-frame load has started, the page was lost) waits for the next
// listener of that event, and every state event of that name waits behind
// it until that listener's turn comes. Other events are bounded by count.
//
// Answers. The bytes of answers on their way to the page are counted
// against one bound; an answer that would pass it is refused.
//
// Threads: admit() and the reply-byte count from any thread; everything
// else on the main thread, in the order of the main loop's turns (the shell
// runs each turn as one item of its queue).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/shell/bridge.h"

namespace talmira::platform {

class DeliveryPolicy {
 public:
  struct Bounds {
    // Events waiting for the main loop (other than state and newest-only
    // ones): far above what a working core sends between two turns.
    std::size_t max_waiting_events = 4096;
    // Requests with progress waiting.
    std::size_t max_latest_keys = 4096;
    // Newest-only script calls out at a time.
    int max_latest_in_flight = 4;
    // State events waiting for a listener: far above what one page load
    // sees; past it the oldest goes (and is logged).
    std::size_t max_held_state_events = 256;
  };

  // One script call to make: `handler` of the page gets the record of
  // `event` with the listener's `id`. `counted` calls count against
  // max_latest_in_flight until latest_finished(generation).
  struct Delivery {
    std::string event;
    std::uint32_t id = 0;
    std::int64_t handler = 0;
    nlohmann::ordered_json payload;
    bool counted = false;
    std::uint64_t generation = 0;
  };

  DeliveryPolicy(Bounds bounds, BridgeNames names);

  bool is_state_event(std::string_view event) const;
  const BridgeNames& names() const { return names_; }

  // ---- any thread --------------------------------------------------------

  // What emit() queues for the main loop: a turn of this event
  // (event_turn), a turn of the newest-only events (latest_turn), or
  // nothing (merged into one already waiting, or dropped past a bound).
  enum class Queue { Event, Latest, Nothing };
  Queue admit(const std::string& event, const nlohmann::ordered_json& payload);

  // ---- main thread -------------------------------------------------------

  // The turn of an event admit() queued: the calls to make now (none when
  // it waits for a listener).
  std::vector<Delivery> event_turn(const std::string& event, const nlohmann::ordered_json& payload);
  // Newest-only events that may go now.
  std::vector<Delivery> latest_turn();
  // A counted call of the page of `generation` has finished.
  void latest_finished(std::uint64_t generation);
  // The request's answer leaves now: its progress that has not left is
  // stale.
  void answer_leaves(const std::string& request_id);

  // plugin:event|listen and unlisten of the current page. After a listen
  // the caller queues held_turn(event) behind the listen's answer.
  Result<std::uint32_t, std::string> listen(const nlohmann::json& args);
  Result<void, std::string> unlisten(const nlohmann::json& args);
  // The state events of `event` that waited, in order, for the listeners
  // there are now (nothing while a new load is on its way).
  std::vector<Delivery> held_turn(const std::string& event);

  // The page's life. A new main-frame load has started: state events wait
  // for its page. It committed: the old page's listeners go. It failed
  // before committing: the old page stays, and what waited goes to its
  // listeners. The page was lost (its web process ended): its listeners go
  // and state events wait for the page loaded anew.
  void load_started();
  void load_committed();
  std::vector<Delivery> load_failed();
  void page_lost();

  std::uint64_t generation() const { return generation_; }
  std::size_t held_count() const { return held_.size(); }
  std::size_t listener_count() const { return listeners_.size(); }

 private:
  using LatestKey = std::pair<std::string, std::string>;  // event, request id
  std::optional<LatestKey> latest_only_key(const std::string& event, const nlohmann::ordered_json& payload) const;
  void note_dropped_locked(const std::string& event) REQUIRES(mu_);
  bool waits(const std::string& event) const;
  void hold(const std::string& event, nlohmann::ordered_json payload);
  std::vector<Delivery> to_listeners(const std::string& event, const nlohmann::ordered_json& payload, bool counted);

  const Bounds bounds_;
  const BridgeNames names_;

  Mutex mu_;
  std::map<LatestKey, nlohmann::ordered_json> latest_ GUARDED_BY(mu_);
  std::deque<LatestKey> latest_order_ GUARDED_BY(mu_);
  std::size_t events_waiting_ GUARDED_BY(mu_) = 0;
  bool dropping_ GUARDED_BY(mu_) = false;


  // Main thread.
  ListenerTable listeners_;
  std::deque<std::pair<std::string, nlohmann::ordered_json>> held_;
  bool loading_ = false;
  int latest_in_flight_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace talmira::platform
