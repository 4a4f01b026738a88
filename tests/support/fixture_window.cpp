/*
 * Runs the program's shell in-process and hands its web view to a test body. The files under
 * `home` and the set-up hook are prepared first; then the shell's main loop blocks the caller
 * while the scenario waits for the page, then for the engine, and calls the body. A weak pointer
 * to the running shell lets the body reach it through fixture_shell.
 */
#include "support/fixture_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "support/fake_credential_store.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Weak, so it does not keep the shell alive after a run; lock() then gives null.
std::weak_ptr<platform::Shell> running_shell;
}  // namespace

std::shared_ptr<platform::Shell> fixture_shell() { return running_shell.lock(); }

bool wait_for_new_page(WebKitWebView* view, const std::string& old_mark, const std::function<bool()>& ready) {
  // The mark lives on the old page's window and a fresh load lacks it. Without that test the old
  // page, already loaded, would pass at once.
  const std::string loaded = "return window.__fixtureLoaded === true && !window." + old_mark + ";";
  return pump_main_loop_until([&] { return (!ready || ready()) && try_run_in_page(view, loaded, 10s) == json(true); },
                              90s);
}

void run_fixture_window(const fs::path& home, const fs::path& engine,
                        const std::string& engine_scenario,
                        const std::function<void(WebKitWebView*)>& body, platform::ShellOptions options,
                        EngineConfig engine_config) {
  write_file(home / "scenario", engine_scenario);
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario").c_str(), 1);
  fs::create_directories(home / "bin");
  // Throws if the link already exists, so each run needs a fresh `home`.
  fs::create_symlink(engine, home / "bin" / kEngineProgramName);

  // Static, so later runs in the same process reuse the context built by the first.
  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  std::weak_ptr<platform::Shell> weak;
  bool set_up = false;

  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, weak,
      [&](const std::shared_ptr<platform::Shell>&) {
        SetupInputs in;
        in.data_dir = home / "data" / TALMIRA_APP_ID;
        in.backend_address = "https://127.0.0.1:9";
        in.default_output_dir = home / "Documents" / "Тальмира";
        in.windows_version = "Linux";
        // In memory, so a test stays out of the user's real credentials.
        in.credential_store = std::make_shared<FakeCredentialStore>();
        in.engine_program_dir = home / "bin";
        in.engine_config = engine_config;
        in.background = [](std::shared_ptr<AppState>) {};
        return in;
      },
      [&](bool ok) { set_up = ok; });
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), options);
  ASSERT_TRUE(shell);
  weak = shell;
  running_shell = shell;

  // A lambda of its own because a failed ASSERT returns only from the function it stands in;
  // control still comes back to the quit() below.
  std::function<void()> scenario = [&] {
    WebKitWebView* view = find_web_view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_main_loop_until(
        [&] {
          return try_run_in_page(view, "return window.__fixtureLoaded === true;", 10s) == json(true);
        },
        90s));
    // Asked second, since the question itself travels through the loaded page's bridge.
    ASSERT_TRUE(pump_main_loop_until(
        [&] {
          return run_in_page(
                     view,
                     "return (await window.__TALMIRA_IPC__.invoke('engine_status', {})).state;",
                     20s) == json("ready");
        },
        60s));
    body(view);
  };

  run_when_ready(set_up, [&] {
    scenario();
    if (auto shell = weak.lock()) shell->quit();  // also after a failed assertion
  });

  // Blocks until the shell quits. The locals captured by reference above stay valid meanwhile, and
  // the registry is wound down only after the loop has ended.
  int status = shell->run();
  on_exit(registry);
  EXPECT_EQ(status, 0);
}

}  // namespace talmira::testing
