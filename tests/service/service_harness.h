// Shared set-up of the service-client tests: a local HTTPS service, a
// client that trusts its CA, a connectivity state and a recording app.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include "service/api.h"
#include "fixtures/test_service.h"
#include "service/net.h"
#include "support/recording_app.h"

namespace talmira::testing {

using namespace std::chrono_literals;

inline ApiClient make_client(const std::string& base, const std::string& ca_file,
                             std::optional<std::string> accepted = std::nullopt) {
  ApiClientOptions options;
  options.extra_ca_file = ca_file;
  auto client = ApiClient::create(base, accepted ? accepted : std::optional<std::string>(base), "1.2.3", options);
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// The deadline for something the test's own peer does at once (the local
// service answering, the fake engine's next line): it passes only when
// that peer failed, so it leaves room for a machine twice as busy as its
// cores, sanitizers and all.
inline runtime::Deadline soon() { return runtime::deadline_after(60s); }

struct ApiHarness {
  TestService service;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  NetState net;
  ApiClient api = make_client(service.base_url(), service.ca_file());
  ApiContext ctx{api, net, *app};

  // Finished probes; kept alive by the launcher itself, so a probe that
  // ends after a test never touches freed memory through it.
  struct ProbeCount {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
  };
  std::shared_ptr<ProbeCount> probes = std::make_shared<ProbeCount>();

  // A probe after a time-out runs check_connectivity on this harness.
  void install_probe() {
    net.set_probe_launcher([this, probes = probes] {
      check_connectivity(ctx);
      std::lock_guard lock(probes->mu);
      ++probes->finished;
      probes->cv.notify_all();
    });
  }
  bool wait_probes(int n) {
    std::unique_lock lock(probes->mu);
    return probes->cv.wait_until(lock, soon(), [&] { return probes->finished >= n; });
  }
  ~ApiHarness() { net.set_probe_launcher(nullptr); }
};

}  // namespace talmira::testing
