/*
 * Stores each accepted event under one mutex and wakes waiters. A refused name returns before
 * anything is stored, so it shows up in no list or count. The getters hand out copies, which
 * callers read without the lock.
 */
#include "support/recording_app.h"

namespace talmira::testing {

Result<void, std::string> RecordingApp::emit(const std::string& event,
                                             const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  if (refused_.count(event)) return std::string("event name refused");
  events_.push_back({event, nlohmann::json(payload), payload});
  cv_.notify_all();
  return {};
}

void RecordingApp::refuse(const std::string& event) {
  std::lock_guard lock(mu_);
  refused_.insert(event);
}

std::vector<SentEvent> RecordingApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<SentEvent> RecordingApp::events_named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<SentEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::size_t RecordingApp::count(const std::string& name) const {
  return events_named(name).size();
}

void RecordingApp::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool RecordingApp::wait_for(const std::string& name, std::size_t n, runtime::Deadline deadline) {
  std::unique_lock lock(mu_);
  // Events sent before the call count too, unless clear() removed them. The loop counts here
  // because count() would lock mu_ again, which this thread already holds.
  return cv_.wait_until(lock, deadline, [&] {
    std::size_t c = 0;
    for (const auto& e : events_)
      if (e.name == name) ++c;
    return c >= n;
  });
}

}  // namespace talmira::testing
