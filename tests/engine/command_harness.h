// Set-up of the engine command tests: the session harness (local HTTPS
// service, client, connectivity, sign-in state, data folder) joined with a
// running fake engine, the job state, the path grants and a default output
// folder, handed to the commands as their context.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/jobs.h"
#include "harness.h"
#include "service/session_harness.h"

namespace talmira::testing {

// Every scenario records the request lines the engine received.
inline std::string recording(const std::string& scenario) { return "record $DIR/requests\nready\n" + scenario; }

struct CommandHarness : SessionHarness {
  explicit CommandHarness(const std::string& scenario, EngineConfig config = fast_engine_config())
      : engine(recording(scenario), std::move(config)) {
    EXPECT_TRUE(engine.wait_state(EngineState::Ready));
  }

  EngineHarness engine;
  JobState jobs;
  PathGrants grants;
  std::filesystem::path default_out = data.path() / "Документы" / "Тальмира";

  EngineCommandContext ctx() { return EngineCommandContext{sctx, &engine.engine(), jobs, grants, default_out}; }

  // Signed in with a cached token, a confirmed e-mail, the service known
  // reachable: everything AI and generation ask for.
  IssuedTokens ready_user(bool email_verified = true) {
    IssuedTokens t = signed_in();
    {
      Profile p;
      p.user = UserInfo{"42", "anna@clinic.ru", "Анна", email_verified};
      p.organization = OrganizationInfo{"7", "Клиника"};
      auth.seed_profile(p, true);
    }
    net.online.store(true);
    return t;
  }

  // The request lines the engine received, parsed, in order.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(engine.dir() / "requests");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The params of the requests of one method.
  std::vector<nlohmann::json> received_params(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : received())
      if (r.value("method", "") == method) out.push_back(r["params"]);
    return out;
  }
};

}  // namespace talmira::testing
