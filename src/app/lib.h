// The spine of the program: start-up, the one shared state, window events
// and shut-down. Log target: talmira_lib.
//
// Composition: AppState holds one member per line, in declaration (and
// release) order; each member that another module specifies is created by one
// step of setup_app, marked "step N" below and in lib.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "service/api.h"
#include "core/app_context.h"
#include "service/auth.h"
#include "service/background.h"
#include "platform/app_handle.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "core/commands/dialogs.h"
#include "core/commands/open.h"
#include "core/config.h"
#include "service/net.h"
#include "core/paths.h"
#include "platform/shell/shell.h"
#include "runtime/semaphore.h"
#include "engine/jobs.h"
#include "engine/sidecar.h"
#include "core/storage.h"

namespace talmira {

// The one shared state, created by setup_app and registered once. Members
// after `windows_version` are synchronised internally by their modules; the
// first five never change.
struct AppState {
  std::shared_ptr<AppHandle> app;            // the shell (events, folders)
  std::string app_version;                   // step 2
  std::filesystem::path data_dir;            // step 1
  std::filesystem::path default_output_dir;  // step 7
  std::string windows_version;               // step 8
  ApiClient api;                             // step 5: over the checked address (step 3)
  NetState net;                              // step 9: offline, not yet known
  AuthState auth;                            // step 9: the identifier names the credential entry
  std::shared_ptr<EngineShared> engine;      // step 6
  Storage storage;                           // step 9: over data_dir
  PathGrants grants;                         // step 9: every set empty
  JobState jobs;                             // step 9
  // Set by setup_app before the state is registered, unchanged afterwards.
  std::shared_ptr<platform::DialogFacility> dialogs;  // null: every dialog counts as cancelled
  std::shared_ptr<platform::Opener> opener;           // the desktop's opener unless given

  AppState(std::shared_ptr<AppHandle> app_, std::string app_version_, std::filesystem::path data_dir_,
           std::filesystem::path default_output_dir_, std::string windows_version_, ApiClient api_,
           std::shared_ptr<platform::CredentialStore> credential_store, std::shared_ptr<EngineShared> engine_,
           NetConfig net_config = {}, AuthConfig auth_config = {})
      : app(std::move(app_)),
        app_version(std::move(app_version_)),
        data_dir(std::move(data_dir_)),
        default_output_dir(std::move(default_output_dir_)),
        windows_version(std::move(windows_version_)),
        api(std::move(api_)),
        net(net_config),
        auth(TALMIRA_APP_ID, std::move(credential_store), std::move(auth_config)),
        engine(std::move(engine_)),
        storage(data_dir) {}

  // The sign-in session's work still under way (a renewal's request, a
  // revocation) refers to the members above and below: it ends first.
  ~AppState() { auth.wait_idle(); }

  // What the service client needs of the state.
  ApiContext api_context() { return ApiContext{api, net, *app}; }
  ServiceContext service_context() { return ServiceContext{{api, net, *app}, auth, storage}; }
  // What the engine commands need of the state.
  EngineCommandContext engine_context() {
    return EngineCommandContext{service_context(), engine.get(), jobs, grants, default_output_dir};
  }
  // What the dialog and opening commands need of the state.
  commands::DialogContext dialog_context() { return {dialogs.get(), grants, storage, default_output_dir, nullptr}; }
  commands::OpenContext open_context() {
    return {opener.get(), grants, storage, default_output_dir, data_dir, nullptr};
  }
};

// The shell's state registry: holds the one AppState. Any thread.
class StateRegistry {
 public:
  // False (and the new state dropped) when one is registered already.
  bool manage(std::shared_ptr<AppState> state) EXCLUDES(mu_);
  std::shared_ptr<AppState> get() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<AppState> state_ GUARDED_BY(mu_);
};

// What setup_app reads from the outside world; tests pass their own.
struct SetupInputs {
  std::optional<std::filesystem::path> data_dir;  // nothing: cannot be resolved
  std::string backend_address;
  // The HTTP client's settings (tests trust their local service's CA here).
  ApiClientOptions api_options;
  std::filesystem::path default_output_dir;
  std::string windows_version;
  // The system's credential store (the Secret Service when empty).
  std::shared_ptr<platform::CredentialStore> credential_store;
  // The engine's timing and where its program lies (default: beside the
  // running executable).
  EngineConfig engine_config;
  std::optional<std::filesystem::path> engine_program_dir;
  // The native dialogs (none: every dialog counts as cancelled) and the
  // opener (none: the desktop's).
  std::shared_ptr<platform::DialogFacility> dialogs;
  std::shared_ptr<platform::Opener> opener;
  // Started detached with the registered state as the last step.
  std::function<void(std::shared_ptr<AppState>)> background;
};

SetupInputs production_setup_inputs(const AppContext& ctx);

// Main thread, once, after "main" exists. The error text aborts start-up.
Result<void, std::string> setup_app(const AppContext& ctx, std::shared_ptr<AppHandle> app,
                                    StateRegistry& registry, SetupInputs inputs);

// Documents/"Тальмира", else $HOME/Documents/"Тальмира", else /tmp/"Тальмира".
std::filesystem::path resolve_default_output_dir();

// "<PRETTY_NAME> (ядро <release>)"; the version text the program reports.
std::string windows_version_text();

// The background task: first removes stale unfinished result folders from
// the default output folder and the one chosen in the settings, on the
// blocking pool, waiting for that to end, but no longer than
// `cleanup_wait` (the clean-up then runs on to its end by itself); then
// restores the session and runs the connectivity loop on `clock` (the
// monotonic clock when null), which never ends in the program (a test clock
// may end it).
using StaleCleanup = std::function<void(const std::vector<std::filesystem::path>&)>;
inline constexpr std::chrono::milliseconds kStaleCleanupWait{3000};
void background_main(std::shared_ptr<AppState> state, const StaleCleanup& cleanup, LoopClock* clock = nullptr,
                     std::chrono::milliseconds cleanup_wait = kStaleCleanupWait);

// What the window handler needs of the state.
struct WindowEventDeps {
  AppHandle* app = nullptr;
  runtime::Semaphore* generation_lock = nullptr;  // nothing: state not registered
  std::function<void(const std::string& path)> grant_input;  // nothing: state not registered
};

WindowEventDeps window_event_deps(AppHandle& app, AppState* state);

// Drag and drop of "main" becomes "files://drag" (drops granted first as
// input tables); a close while a generation runs is prevented and
// "app://close-blocked" sent. Events of other windows are ignored.
void on_main_window_event(platform::WindowEvent& ev, const WindowEventDeps& deps);

// How long the exit lets sign-outs' revocations under way reach the
// service, counted from the start of the exit (the engine's stop runs
// meanwhile).
inline constexpr std::chrono::milliseconds kRevokeGrace{2000};

// The exit handler: with a registered state, waits on the engine's exit
// sequence (bounded by stop_wait + exit_wait), and for revocations under
// way until `revoke_grace` after it began; one cut short is logged. Main
// thread.
void on_exit(StateRegistry& registry, std::chrono::milliseconds revoke_grace = kRevokeGrace);

// The shell's hooks as the program fills them, for its start-up and for
// every window harness alike: a second instance focuses the window,
// navigation and permissions by the core's rules, the events of "main"
// (on_main_window_event over the registered state), the dispatcher over
// the registered state, and setup: once "main" exists, setup_app with the
// inputs `inputs` makes for the shell, then `after_setup` (when given) with
// whether it succeeded. `shell` (set once the shell is made) and
// `registry` are the caller's and outlive the shell; until `shell` is set
// the hooks do nothing and setup fails.
using SetupInputsFor = std::function<SetupInputs(const std::shared_ptr<platform::Shell>& shell)>;
platform::ShellHooks shell_hooks(const AppContext& ctx, StateRegistry& registry,
                                 const std::weak_ptr<platform::Shell>& shell, SetupInputsFor inputs,
                                 std::function<void(bool set_up)> after_setup = nullptr);

// The program's entry: configures the shell, builds the context on a
// thread with an 8 MiB stack, runs the main loop and leaves the process.
// allow_automation only for the WebDriver build.
[[noreturn]] void run(const AssetTable& assets, bool allow_automation);

}  // namespace talmira
