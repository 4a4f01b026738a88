// Connectivity: whether the service was reachable at the last report.
//
// Every part of the core reports what it learned through set_online, which
// logs changes, sends "net://status" to the page and wakes the listeners of
// the notifier. The flags are atomics that any thread may read at any time;
// a report changes them and publishes the change as one step under a short
// lock of its own, so that two opposite reports at once leave the flag, the
// notifier and the page with the same (last) value. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "runtime/watch.h"

namespace talmira {

class AppHandle;
struct ApiContext;

struct NetConfig {
  // Total time allowed for one GET "/healthz".
  std::chrono::milliseconds probe_timeout{4000};
  // Period of the background connectivity loop.
  std::chrono::milliseconds probe_interval{30000};
};

class NetState {
 public:
  explicit NetState(NetConfig config = {}) : config(config) {}
  NetState(const NetState&) = delete;
  NetState& operator=(const NetState&) = delete;

  const NetConfig config;
  // Latest online flag for listeners inside the core; version() counts reports
  // that reached it.
  runtime::Watch<bool> notifier{false};
  std::atomic<bool> online{false};
  std::atomic<bool> known{false};  // once true, stays true

  // Records a report (set_online).
  void report(AppHandle& app, bool online) EXCLUDES(report_mu_);

  // How a reachability probe is started after a request timed out. The shell
  // installs one that finds the registered shared state and runs
  // check_connectivity; until then (start-up not finished) nothing happens.
  void set_probe_launcher(std::function<void()> launcher) EXCLUDES(launcher_mu_);
  // Runs the launcher as a detached task; does nothing without one.
  void start_probe() EXCLUDES(launcher_mu_);

 private:
  // Held by report() from the change of the flags to the end of its
  // publication, so that reports are published in the order they changed
  // the flags; taken alone (emission only queues the event).
  Mutex report_mu_;
  Mutex launcher_mu_;
  std::function<void()> launcher_ GUARDED_BY(launcher_mu_);
};

// {"online": value}: the event payload and the net_check reply.
nlohmann::ordered_json write_net_status(bool online);

// Records a report; see the header comment. Never fails.
void set_online(NetState& net, AppHandle& app, bool online);

// GET "/healthz" at the base address with the probe time-out; only a 2xx
// reply counts as reachable. Reports the result through set_online and
// returns it. Without an accepted base address: false, no request. Blocks.
bool check_connectivity(const ApiContext& ctx);

// The check before work that needs the service: success at once when the
// service is known to be reachable; otherwise one check_connectivity decides.
// Fails with "network" "OFFLINE". Takes no lock. Blocks (the probe only).
Result<void> ensure_online(const ApiContext& ctx);

}  // namespace talmira
