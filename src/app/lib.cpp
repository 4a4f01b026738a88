#include "app/lib.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "app/dispatch.h"
#include "base/log.h"
#include "core/partials.h"
#include "core/security.h"
#include "core/util.h"
#include "platform/app_dirs.h"
#include "platform/keystore_secret.h"
#include "platform/os_info.h"
#include "runtime/task.h"

namespace talmira {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "talmira_lib";
constexpr std::size_t kLogMaxBytes = 2097152;
constexpr std::size_t kContextStack = 8388608;
constexpr const char* kCloseBlockedMessage = "Файлы ещё формируются — дождитесь окончания.";
}  // namespace

bool StateRegistry::manage(std::shared_ptr<AppState> state) {
  MutexLock lock(mu_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> StateRegistry::get() const {
  MutexLock lock(mu_);
  return state_;
}

fs::path resolve_default_output_dir() {
  if (auto docs = platform::documents_dir()) return *docs / "Тальмира";
  if (auto home = platform::home_documents_dir()) return *home / "Тальмира";
  return fs::path("/tmp") / "Тальмира";
}

std::string windows_version_text() { return platform::os_version_text(); }

void background_main(std::shared_ptr<AppState> state, const StaleCleanup& cleanup, LoopClock* clock,
                     std::chrono::milliseconds cleanup_wait) {
  std::vector<fs::path> folders{state->default_output_dir};
  if (auto chosen = load_settings(state->storage).output_dir) folders.emplace_back(*chosen);
  if (cleanup) {
    // How the clean-up ends is not looked at. A folder on a mount that
    // stopped answering can hold it for good, so the session is restored
    // after `cleanup_wait` at the latest while the clean-up runs on to its
    // end beside it; it never takes a run's folder for a stale one
    // (clean_stale_partials).
    auto done = runtime::spawn_with_result<bool>([folders, cleanup] {
      cleanup(folders);
      return true;
    });
    if (done.recv_for(cleanup_wait).timed_out())
      log::get(kTarget).info("stale folder clean-up still running after {} ms; restoring the session meanwhile",
                             cleanup_wait.count());
  }
  restore_session(state->service_context());
  SteadyLoopClock steady;
  std::weak_ptr<AppState> weak = state;
  connectivity_loop(state->service_context(), clock ? *clock : steady, [weak] {
    runtime::spawn([weak] {
      if (auto s = weak.lock()) background_profile_refresh(s->service_context());
    });
  });
}

SetupInputs production_setup_inputs(const AppContext& ctx) {
  SetupInputs in;
  in.data_dir = platform::data_dir_for(ctx.package.identifier);
  in.backend_address = std::string(kBuiltinServiceAddress);
  in.default_output_dir = resolve_default_output_dir();
  in.windows_version = windows_version_text();
  in.background = [](std::shared_ptr<AppState> state) {
    background_main(std::move(state), [](const std::vector<fs::path>& folders) { clean_stale_partials(folders); });
  };
  return in;
}

Result<void, std::string> setup_app(const AppContext& ctx, std::shared_ptr<AppHandle> app, StateRegistry& registry,
                                    SetupInputs in) {
  // Step 1: the data folder.
  if (!in.data_dir) return std::string("cannot resolve the application data folder");
  if (auto made = make_private_folder(*in.data_dir); !made.ok())
    return fmt::format("cannot create {}: {}", in.data_dir->string(), made.error().describe());

  // Step 2.
  std::string app_version = ctx.package.version;

  // Step 3: the built-in service address.
  BackendCheck backend = check_backend_address(in.backend_address);
  if (backend.rejection)
    log::get("talmira_lib::config").error("backend address rejected: {}", backend_rejection_name(*backend.rejection));

  // Step 4.
  log::get(kTarget).info("Тальмира {} starting; data dir {}; backend {} ({})", app_version, in.data_dir->string(),
                         backend.base, backend.accepted ? "ok" : "REJECTED");

  // Step 5: the service client.
  auto api = ApiClient::create(backend.base, backend.accepted, app_version, in.api_options);
  if (!api.ok()) return api.error().message;

  // Step 6: the engine's shared state and its supervisor, detached. Without
  // a thread for the supervisor the engine is reported failed and start-up
  // goes on: everything that needs no engine still works.
  auto [engine, inbox] = make_engine_shared(in.engine_config, make_event_emitter(app),
                                            make_engine_command_factory(app, *in.data_dir, in.engine_program_dir));
  spawn_engine_supervisor(engine, std::move(inbox));

  // Steps 7 and 8.
  // Step 9 creates the remaining members in the constructor (storage, net,
  // auth, grants, jobs); step 10 registers the state.
  auto state = std::make_shared<AppState>(std::move(app), std::move(app_version), *in.data_dir,
                                          std::move(in.default_output_dir), std::move(in.windows_version),
                                          std::move(api).value(),
                                          in.credential_store ? in.credential_store
                                                              : platform::make_secret_service_store(),
                                          std::move(engine));
  // Temporaries of killed writes, and runs left waiting by an earlier program.
  state->storage.start_up();
  state->dialogs = std::move(in.dialogs);
  state->opener = in.opener ? std::move(in.opener) : platform::make_desktop_opener();
  {
    // The reachability probe that a timed-out request starts.
    std::weak_ptr<AppState> weak = state;
    state->net.set_probe_launcher([weak] {
      if (auto s = weak.lock()) check_connectivity(s->api_context());
    });
  }
  if (!registry.manage(state)) {
    // The registry keeps the old state; the new one's engine must not run on.
    exit_sequence(*state->engine);
    return {};
  }

  // Step 11: the background task, detached.
  if (in.background) {
    if (!runtime::spawn([bg = std::move(in.background), state]() mutable { bg(std::move(state)); }))
      log::get("talmira_lib").error("the background task could not start; session restore and connectivity "
                                    "checks will not run");
  }
  return {};
}

WindowEventDeps window_event_deps(AppHandle& app, AppState* state) {
  WindowEventDeps deps;
  deps.app = &app;
  if (state == nullptr) return deps;
  deps.generation_lock = &state->jobs.generation_lock;
  deps.grant_input = [state](const std::string& p) { grant_path(state->grants, PathKind::Input, p); };
  return deps;
}

void on_main_window_event(platform::WindowEvent& ev, const WindowEventDeps& deps) {
  using platform::DragType;
  using platform::WindowEvent;
  if (ev.label != "main") return;
  if (ev.kind == WindowEvent::Kind::Drag) {
    nlohmann::ordered_json payload;
    const char* type = "enter";
    std::vector<std::string> paths;
    switch (ev.drag) {
      case DragType::Enter: type = "enter"; paths = ev.paths; break;
      case DragType::Over: type = "over"; break;
      case DragType::Drop:
        type = "drop";
        if (deps.grant_input)
          for (const std::string& p : ev.paths) deps.grant_input(p);
        paths = ev.paths;
        break;
      case DragType::Leave: type = "leave"; break;
    }
    payload["type"] = type;
    payload["paths"] = nlohmann::ordered_json::array();
    for (auto& p : paths) payload["paths"].push_back(p);
    if (ev.drag != DragType::Leave && ev.position)
      payload["position"] = {{"x", ev.position->first}, {"y", ev.position->second}};
    else
      payload["position"] = nullptr;
    if (deps.app) emit_event(*deps.app, "files://drag", payload);
    return;
  }
  // Close request.
  if (deps.generation_lock == nullptr) return;
  if (auto permit = deps.generation_lock->try_acquire()) return;  // given back at once
  ev.prevent_close = true;
  log::get(kTarget).info("window close blocked: files are being generated");
  if (deps.app) emit_event(*deps.app, "app://close-blocked", {{"message", kCloseBlockedMessage}});
}

void on_exit(StateRegistry& registry, std::chrono::milliseconds revoke_grace) {
  std::shared_ptr<AppState> state = registry.get();
  if (!state) return;
  const auto grace_end = runtime::Clock::now() + revoke_grace;
  if (state->engine) exit_sequence(*state->engine);
  if (std::size_t cut = state->auth.revocations.wait_until(grace_end); cut > 0)
    log::get("talmira_lib::auth").warn("exit cut short {} server logout(s) still under way", cut);
}

platform::ShellHooks shell_hooks(const AppContext& ctx, StateRegistry& registry,
                                 const std::weak_ptr<platform::Shell>& shell, SetupInputsFor inputs,
                                 std::function<void(bool set_up)> after_setup) {
  platform::ShellHooks hooks;
  hooks.on_second_instance = [&shell] {
    if (auto s = shell.lock()) s->focus_main_window();
  };
  hooks.navigation_allowed = [](std::string_view url) { return navigation_allowed(url); };
  hooks.permission_refused = [](std::string_view label, PermissionKind kind) {
    return on_permission_request(label, kind);
  };
  hooks.on_window_event = [&shell, &registry](platform::WindowEvent& ev) {
    auto s = shell.lock();
    if (!s) return;
    auto state = registry.get();
    on_main_window_event(ev, window_event_deps(*s, state.get()));
  };
  hooks.setup = [&ctx, &shell, &registry, inputs = std::move(inputs),
                 after_setup = std::move(after_setup)]() -> Result<void, std::string> {
    auto s = shell.lock();
    Result<void, std::string> r = s ? setup_app(ctx, s, registry, inputs(s))
                                    : Result<void, std::string>(std::string("the shell is gone"));
    if (after_setup) after_setup(r.ok());
    return r;
  };
  hooks.invoke = [&registry](Invocation& inv) {
    return invoke_handler(inv, [&registry] { return registry.get(); });
  };
  return hooks;
}

namespace {

// GLib, GTK and WebKit messages: warnings and above go to the log under the
// library's domain; the rest is dropped.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return G_LOG_WRITER_HANDLED;
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0 && fields[i].value != nullptr) {
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
  }
  auto& logger = log::get(domain);
  // GTK 3's file chooser gives its location entry the keyboard focus before
  // the bar that holds it has opened, and hands the keys typed in between
  // to the entry that is not there yet: each one an assertion of GTK's own
  // about an event for a widget not realized, which harms nothing of ours.
  const bool unrealized_event = domain == "Gtk" && message.find("WIDGET_REALIZED_FOR_EVENT") != std::string::npos;
  if ((level & G_LOG_LEVEL_WARNING) || unrealized_event)
    logger.warn("{}", message);
  else
    logger.error("{}", message);
  return G_LOG_WRITER_HANDLED;
}

struct ContextJob {
  const AssetTable* assets;
  AppContext ctx;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->ctx = build_context(*job->assets);
  return nullptr;
}

[[noreturn]] void leave(int code) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

[[noreturn]] void run(const AssetTable& assets, bool allow_automation) {
  // The log: one file, Info; library messages at Warn and above.
  log::init_file(platform::log_file_for(TALMIRA_APP_ID).string(), kLogMaxBytes);
  log::set_level(spdlog::level::info);
  g_log_set_writer_func(log_writer, nullptr, nullptr);

  // The application context, on a thread with an 8 MiB stack.
  ContextJob job{&assets, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    leave(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.ctx.assets == nullptr || job.ctx.assets->find("/index.html") == nullptr) {
    std::fprintf(stderr, "error while building the application context: the front end has no index page\n");
    leave(101);
  }
  static const AppContext ctx = std::move(job.ctx);

  static StateRegistry registry;
  static std::weak_ptr<platform::Shell> shell_ref;

  platform::ShellHooks hooks = shell_hooks(ctx, registry, shell_ref, [](const std::shared_ptr<platform::Shell>& shell) {
    SetupInputs in = production_setup_inputs(ctx);
    in.dialogs = platform::make_gtk_dialogs(shell);
    return in;
  });

  platform::ShellOptions options;
  options.allow_automation = allow_automation;
  options.unique = !allow_automation;
  std::string shell_error;
  std::shared_ptr<platform::Shell> shell =
      platform::Shell::create(shell_config(ctx), std::move(hooks), options, &shell_error);
  if (!shell) {
    std::fprintf(stderr, "error while building the «Тальмира» application: %s\n", shell_error.c_str());
    leave(1);
  }
  shell_ref = shell;
  // A termination request ends the loop like a closed window.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      if (auto s = shell_ref.lock()) s->quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  int status = shell->run();
  on_exit(registry);
  // Worker threads may still run: leave without running destructors.
  leave(status);
}

}  // namespace talmira
