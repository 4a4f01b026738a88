/*
 * Decides which events are queued, merged, held or dropped on their way to the page, and turns
 * those that may go into one Delivery for each listener. An event enters through admit(), whose
 * answer tells the caller which turn to queue; event_turn() or latest_turn() then makes the
 * deliveries on the main thread. mu_ covers only what admit() shares with the main thread, while
 * the listeners, the held state events and the in-flight count are touched without it. A page
 * change raises generation_, so calls made for the old page stop counting.
 */
#include "platform/shell/delivery_policy.h"

#include <algorithm>

#include "base/log.h"

namespace talmira::platform {

namespace {
constexpr const char* kTarget = "talmira_lib::shell";
}  // namespace

DeliveryPolicy::DeliveryPolicy(Bounds bounds, BridgeNames names) : bounds_(bounds), names_(std::move(names)) {}

bool DeliveryPolicy::is_state_event(std::string_view event) const {
  return std::find(names_.state_events.begin(), names_.state_events.end(), event) != names_.state_events.end();
}

std::optional<DeliveryPolicy::LatestKey> DeliveryPolicy::latest_only_key(const std::string& event,
                                                                         const nlohmann::ordered_json& payload) const {
  // An empty progress name turns merging off, and progress without a string key is treated as an
  // ordinary event.
  if (names_.progress_event.empty() || event != names_.progress_event || !payload.is_object()) return std::nullopt;
  auto id = payload.find(names_.progress_key);
  if (id == payload.end() || !id->is_string()) return std::nullopt;
  return LatestKey{event, id->get<std::string>()};
}

void DeliveryPolicy::note_dropped_locked(const std::string& event) {
  // One warning per run of drops: the flag is cleared when something is queued again.
  if (dropping_) return;
  dropping_ = true;
  log::get(kTarget).warn("too many events waiting for the page; dropping {} and what follows", event);
}

DeliveryPolicy::Queue DeliveryPolicy::admit(const std::string& event, const nlohmann::ordered_json& payload) {
  MutexLock lock(mu_);
  if (auto key = latest_only_key(event, payload)) {
    auto it = latest_.find(*key);
    if (it != latest_.end()) {
      // The key keeps its place in latest_order_, so a request that reports often neither loses
      // its turn nor delays others.
      it->second = payload;
      return Queue::Nothing;
    }
    if (latest_.size() >= bounds_.max_latest_keys) {
      note_dropped_locked(event);
      return Queue::Nothing;
    }
    // The map copies the key before the next line moves it away.
    latest_.emplace(*key, payload);
    latest_order_.push_back(std::move(*key));
    dropping_ = false;
    return Queue::Latest;
  }
  // State events are few and each one matters: none is dropped.
  if (!is_state_event(event) && events_waiting_ >= bounds_.max_waiting_events) {
    note_dropped_locked(event);
    return Queue::Nothing;
  }
  // State events count too: with 4096 waiting and a bound of 4096 another event is dropped, but a
  // state event makes it 4097.
  ++events_waiting_;
  dropping_ = false;
  return Queue::Event;
}

bool DeliveryPolicy::waits(const std::string& event) const {
  if (loading_) return true;
  for (const auto& e : held_)
    if (e.first == event) return true;  // the older ones go first
  return listeners_.for_event(event).empty();
}

void DeliveryPolicy::hold(const std::string& event, nlohmann::ordered_json payload) {
  if (held_.size() >= bounds_.max_held_state_events) {
    log::get(kTarget).warn("too many state events waiting for a listener; the oldest ({}) goes", held_.front().first);
    held_.pop_front();
  }
  held_.emplace_back(event, std::move(payload));
}

std::vector<DeliveryPolicy::Delivery> DeliveryPolicy::to_listeners(const std::string& event,
                                                                   const nlohmann::ordered_json& payload,
                                                                   bool counted) {
  std::vector<Delivery> out;
  for (const auto& l : listeners_.for_event(event)) {
    out.push_back(Delivery{event, l.id, l.handler, payload, counted, generation_});
    if (counted) ++latest_in_flight_;
  }
  return out;
}

std::vector<DeliveryPolicy::Delivery> DeliveryPolicy::event_turn(const std::string& event,
                                                                 const nlohmann::ordered_json& payload) {
  {
    MutexLock lock(mu_);
    // Taken off before the event may be held, since held_ has its own bound.
    if (events_waiting_ > 0) --events_waiting_;
  }
  if (is_state_event(event) && waits(event)) {
    hold(event, payload);
    return {};
  }
  return to_listeners(event, payload, false);
}

std::vector<DeliveryPolicy::Delivery> DeliveryPolicy::latest_turn() {
  std::vector<Delivery> out;
  // With a bound of 4, 3 calls out and one listener, one key leaves and the loop ends at 4. A key
  // nobody listens for is discarded without raising the count, so the loop goes on to the next.
  while (latest_in_flight_ < bounds_.max_latest_in_flight) {
    LatestKey key;
    nlohmann::ordered_json payload;
    {
      MutexLock lock(mu_);
      if (latest_order_.empty()) break;
      key = std::move(latest_order_.front());
      latest_order_.pop_front();
      auto it = latest_.find(key);
      if (it == latest_.end()) continue;  // its answer left meanwhile
      payload = std::move(it->second);
      latest_.erase(it);
    }
    auto now = to_listeners(key.first, payload, true);
    for (auto& d : now) out.push_back(std::move(d));
  }
  return out;
}

void DeliveryPolicy::latest_finished(std::uint64_t generation) {
  // A late finish from an old page must not lower the new page's count, which started again at 0.
  if (generation == generation_ && latest_in_flight_ > 0) --latest_in_flight_;
}

void DeliveryPolicy::answer_leaves(const std::string& request_id) {
  MutexLock lock(mu_);
  // The key stays in latest_order_, where latest_turn() skips it once it finds no payload.
  latest_.erase(LatestKey{names_.progress_event, request_id});
}

Result<std::uint32_t, std::string> DeliveryPolicy::listen(const nlohmann::json& args) {
  return listeners_.listen(args);
}

Result<void, std::string> DeliveryPolicy::unlisten(const nlohmann::json& args) { return listeners_.unlisten(args); }

std::vector<DeliveryPolicy::Delivery> DeliveryPolicy::held_turn(const std::string& event) {
  std::vector<Delivery> out;
  if (loading_ || listeners_.for_event(event).empty()) return out;
  std::deque<std::pair<std::string, nlohmann::ordered_json>> rest;
  for (auto& e : held_) {
    if (e.first != event) {
      rest.push_back(std::move(e));
      continue;
    }
    auto now = to_listeners(e.first, e.second, false);
    for (auto& d : now) out.push_back(std::move(d));
  }
  // What is left are the events of other names, still in their order.
  held_.swap(rest);
  return out;
}

// The listeners stay until the commit, because a failed load leaves the old page in use.
void DeliveryPolicy::load_started() { loading_ = true; }

void DeliveryPolicy::load_committed() {
  loading_ = false;
  listeners_.clear();
  // The old page will not finish its calls: they no longer count.
  ++generation_;
  latest_in_flight_ = 0;
}

std::vector<DeliveryPolicy::Delivery> DeliveryPolicy::load_failed() {
  loading_ = false;
  // The names are gathered first because held_turn() replaces held_ and would break a loop over
  // it. Names without a listener stay held.
  std::vector<std::string> names;
  for (const auto& e : held_)
    if (std::find(names.begin(), names.end(), e.first) == names.end()) names.push_back(e.first);
  std::vector<Delivery> out;
  for (const auto& name : names)
    for (auto& d : held_turn(name)) out.push_back(std::move(d));
  return out;
}

void DeliveryPolicy::page_lost() {
  loading_ = true;
  listeners_.clear();
  ++generation_;
  latest_in_flight_ = 0;
}

}  // namespace talmira::platform
