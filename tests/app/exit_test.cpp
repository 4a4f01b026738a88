// The exit handler against the real supervisor and the fake engine: the
// main thread's wait stays within its bound even when the engine ignores
// the end of its input.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"
#include "app/lib.h"
#include "base/log.h"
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

}  // namespace
}  // namespace talmira
