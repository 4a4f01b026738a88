// The exit handler against the real supervisor and the fake engine: the
// main thread's wait stays within its bound even when the engine ignores
// the end of its input.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <thread>

#include "harness.h"
#include "app/dispatch.h"
#include "app/lib.h"
#include "base/log.h"
#include "fixtures/test_service.h"
#include "runtime/oneshot.h"
#include "support/fake_credential_store.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using namespace std::chrono_literals;

const AssetTable kNoAssets{nullptr, 0, nullptr, 0, nullptr, 0};

TEST(OnExit, WithoutStateReturnsAtOnce) {
  StateRegistry registry;
  auto t0 = runtime::Clock::now();
  on_exit(registry);
  EXPECT_LT(runtime::Clock::now() - t0, 100ms);
}

TEST(OnExit, EngineThatIgnoresEndOfInputIsStoppedWithinTheBound) {
  testing::TempDir tmp;
  testing::install_fake_engine(tmp / "bin");
  testing::write_file(tmp / "scenario", "ready\nignore_eof\n");
  setenv("FAKE_ENGINE_SCENARIO", (tmp / "scenario").c_str(), 1);

  log::Capture cap;
  StateRegistry registry;
  SetupInputs in;
  in.data_dir = tmp / "data";
  in.backend_address = "https://127.0.0.1:8443";
  in.default_output_dir = tmp / "out";
  in.windows_version = "Linux";
  in.credential_store = std::make_shared<testing::FakeCredentialStore>();
  in.engine_program_dir = tmp / "bin";  // the product's timing otherwise
  ASSERT_TRUE(setup_app(build_context(kNoAssets), std::make_shared<testing::RecordingApp>(), registry, in).ok());
  auto state = registry.get();
  ASSERT_TRUE(state && state->engine);
  ASSERT_TRUE(state->engine->status.wait_for_value([](const EngineStatus& s) { return s.state == EngineState::Ready; },
                                                   runtime::deadline_after(30s)));
  pid_t pid = static_cast<pid_t>(state->engine->pid.load());
  ASSERT_GT(pid, 0);

  const EngineConfig& cfg = state->engine->engine_config;
  auto t0 = runtime::Clock::now();
  on_exit(registry);
  auto took = runtime::Clock::now() - t0;
  EXPECT_GE(took, cfg.stop_wait);
  EXPECT_LT(took, cfg.stop_wait + cfg.exit_wait + 500ms);
  EXPECT_TRUE(testing::process_gone(pid));
}

// A signed-in state over the local test service, registered as the
// program registers its own, with a refresh token stored to revoke.
std::shared_ptr<AppState> signed_in_state(testing::TestService& service, const testing::TempDir& tmp,
                                          StateRegistry& registry) {
  ApiClientOptions options;
  options.extra_ca_file = service.ca_file().string();
  auto api = ApiClient::create(service.base_url(), service.base_url(), "1.2.3", options);
  EXPECT_TRUE(api.ok());
  auto store = std::make_shared<testing::FakeCredentialStore>();
  store->put(std::string("refresh_token.") + TALMIRA_APP_ID, "refresh-1");
  auto state = std::make_shared<AppState>(std::make_shared<testing::RecordingApp>(), "1.2.3", tmp / "data",
                                          tmp / "out", "Linux", std::move(api).value(), store, nullptr);
  state->auth.seed_signed_in(true);
  state->net.online.store(true);
  EXPECT_TRUE(registry.manage(state));
  return state;
}

// Signs out through the dispatcher, as the page does; the answer comes
// before the revocation has ended.
void sign_out(const std::shared_ptr<AppState>& state) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto shared_tx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  Invocation inv;
  inv.command = "auth_logout";
  inv.window_label = "main";
  inv.respond = [shared_tx](Reply r) { shared_tx->send(std::move(r)); };
  ASSERT_TRUE(invoke_handler(inv, [state] { return state; }));
  auto got = rx.recv_for(60s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value->ok) << got.value->value.dump();
}

// A window closed right after the sign-out: the exit lets the revocation
// on its way reach the service, for a short while; one that takes longer
// is cut, and the log says so.
TEST(OnExit, GivesASignOutsRevocationAShortTimeAndLogsWhenItIsCut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds service_takes;
    bool cut;
  };
  const Case cases[] = {
      {"a revocation that takes a moment", 300ms, false},
      {"a revocation that never ends", 30min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    std::atomic<bool> answered{false};
    std::shared_ptr<AppState> state;
    {
      testing::TestService service;
      service.on("POST", "/v1/auth/logout", [&](const testing::LoggedRequest&) {
        auto r = testing::ScriptedReply::json(200, "{}");
        if (c.cut) {
          r.delay = c.service_takes;  // until the service stops
        } else {
          std::this_thread::sleep_for(c.service_takes);
          answered = true;
        }
        return r;
      });
      log::Capture cap;
      StateRegistry registry;
      state = signed_in_state(service, tmp, registry);
      ASSERT_NO_FATAL_FAILURE(sign_out(state));

      // Room enough for a loaded machine where it must not cut; short where
      // it must.
      const auto grace = c.cut ? std::chrono::milliseconds(500) : std::chrono::milliseconds(60s);
      auto t0 = runtime::Clock::now();
      on_exit(registry, grace);
      auto took = runtime::Clock::now() - t0;
      std::string logged;
      for (const auto& r : cap.records()) logged += r.text + "\n";
      SCOPED_TRACE("log:\n" + logged + "service saw " + std::to_string(service.count("/v1/auth/logout")) +
                   " revocation(s)");
      if (c.cut) {
        EXPECT_GE(took, grace);
        EXPECT_TRUE(cap.contains("exit cut short 1 server logout(s) still under way"));
        EXPECT_EQ(state->auth.revocations.under_way(), 1u);
      } else {
        EXPECT_TRUE(answered.load()) << "the exit did not wait for the revocation";
        EXPECT_EQ(state->auth.revocations.under_way(), 0u);
        EXPECT_FALSE(cap.contains("exit cut short"));
      }
    }
    // The service gone, whatever it held ends; nothing outlives the case.
    EXPECT_EQ(state->auth.revocations.wait_until(runtime::deadline_after(60s)), 0u);
  }
}

}  // namespace
}  // namespace talmira
