// An application handle that records the events sent to it, for tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "runtime/clock.h"

namespace talmira::testing {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
  nlohmann::ordered_json ordered;  // the payload as sent, members in order
};

class RecordingApp : public AppHandle {
 public:
  Result<void, std::string> emit(const std::string& event, const nlohmann::ordered_json& payload) override;

  // Names the shell will refuse, to exercise the failure path.
  void refuse(const std::string& event);

  std::vector<SentEvent> events() const;
  std::vector<SentEvent> events_named(const std::string& name) const;
  std::size_t count(const std::string& name) const;
  void clear();

  // Waits until at least `n` events of that name were sent.
  bool wait_for(const std::string& name, std::size_t n, runtime::Deadline deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
  std::set<std::string> refused_;
};

}  // namespace talmira::testing
