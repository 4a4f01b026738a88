/*
 * Runs the program's start-up, shell hooks, window events and background task directly, with a
 * recording app in place of a real window. setup_app turns SetupInputs into a state kept in a
 * StateRegistry and passes that state to the background callback; the tests then look at the
 * registry, the captured log and the emitted events. A window event goes by reference through
 * on_main_window_event, which answers by setting prevent_close and by what it emits, using the
 * lock and grant callback in its WindowEventDeps. background_main gets a clock that ends its loop
 * at once, so it returns after the clean-up, session restore and first connectivity check.
 */
#include "app/lib.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"

#include "base/log.h"
#include "core/security.h"
#include "platform/os_info.h"
#include "support/recording_app.h"
#include "support/shell_state.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using platform::DragType;
using platform::WindowEvent;

const AssetTable kNoAssets{nullptr, 0, nullptr, 0, nullptr, 0};

// A registry whose engine is stopped when the test ends, so that no
// supervisor thread outlives the test and logs into the next one.
struct StoppingRegistry : StateRegistry {
  // Runs before the base class is destroyed, so the state is still there for on_exit, and also
  // when an ASSERT leaves the test early. The tests declare the registry after their folder and
  // log capture, so the engine stops while both still exist.
  ~StoppingRegistry() { on_exit(*this); }
};

SetupInputs inputs_in(const testing::TempDir& tmp, std::string address = "https://127.0.0.1:8443") {
  SetupInputs in;
  // Neither "data" nor "nested" exists yet, so setup has to create the parent as well.
  in.data_dir = tmp / "data" / "nested";
  in.backend_address = std::move(address);
  in.default_output_dir = tmp / "Documents" / "Тальмира";
  in.windows_version = "Debian GNU/Linux 12 (bookworm) (ядро 6.1.0)";
  in.credential_store = std::make_shared<testing::FakeCredentialStore>();
  return in;
}

TEST(SetupApp, CreatesDataFolderLogsAndRegistersState) {
  testing::TempDir tmp;
  log::Capture cap;
  AppContext ctx = build_context(kNoAssets);
  StoppingRegistry registry;
  auto app = std::make_shared<testing::RecordingApp>();
  // Atomic, because the callback runs apart from the test, which polls the flag below.
  std::atomic<bool> background_ran{false};
  auto in = inputs_in(tmp);
  in.background = [&](std::shared_ptr<AppState> s) { background_ran = s != nullptr; };
  auto r = setup_app(ctx, app, registry, in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "data" / "nested"));
  auto state = registry.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->app_version, TALMIRA_VERSION);
  EXPECT_EQ(state->data_dir, tmp / "data" / "nested");
  EXPECT_EQ(state->default_output_dir, tmp / "Documents" / "Тальмира");
  EXPECT_EQ(state->windows_version, "Debian GNU/Linux 12 (bookworm) (ядро 6.1.0)");
  EXPECT_EQ(state->api.accepted_base(), "https://127.0.0.1:8443");
  EXPECT_TRUE(cap.contains(fmt::format("Тальмира {} starting; data dir {}; backend https://127.0.0.1:8443 (ok)",
                                       TALMIRA_VERSION, (tmp / "data" / "nested").string())));
  // Up to 500 waits of 10 ms, about 5 s, and no longer than needed once the callback has run.
  for (int i = 0; i < 500 && !background_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(background_ran);

  // A second registration keeps the first state.
  EXPECT_TRUE(setup_app(ctx, app, registry, inputs_in(tmp)).ok());
  // The second call reports success, yet its own state is not taken: the registry still gives the
  // very same pointer.
  EXPECT_EQ(registry.get(), state);
}

TEST(SetupApp, RejectedAddressIsLoggedAndStartUpGoesOn) {
  struct Case {
    const char* address;
    const char* name;
    const char* base;
  };
  // Plain http is Insecure, blanks alone are Missing and a user name before the host is Invalid.
  // The blank address is logged trimmed to nothing, so its line reads "; backend " followed
  // directly by " (REJECTED)".
  for (const Case& c : {Case{"http://api.example.ru", "Insecure", "http://api.example.ru"},
                        Case{"   ", "Missing", ""}, Case{"https://u@h", "Invalid", "https://u@h"}}) {
    testing::TempDir tmp;
    log::Capture cap;
    StoppingRegistry registry;
    ASSERT_TRUE(setup_app(build_context(kNoAssets), std::make_shared<testing::RecordingApp>(), registry,
                          inputs_in(tmp, c.address))
                    .ok());
    auto recs = cap.records();
    int rejected = 0;
    for (auto& rec : recs)
      if (rec.text == std::string("backend address rejected: ") + c.name) {
        ++rejected;
        EXPECT_EQ(rec.target, "talmira_lib::config");
        EXPECT_EQ(rec.level, spdlog::level::err);
      }
    // Exactly one error line for each address: neither silence nor a repeat passes.
    EXPECT_EQ(rejected, 1) << c.address;
    EXPECT_TRUE(cap.contains(std::string("; backend ") + c.base + " (REJECTED)")) << c.address;
    // A rejected address doesn't stop start-up; the state is registered all the same.
    EXPECT_TRUE(registry.get());
  }
}

TEST(SetupApp, FailsWithoutADataFolder) {
  testing::TempDir tmp;
  StoppingRegistry registry;
  auto in = inputs_in(tmp);
  // First failure: no data folder is known at all.
  in.data_dir.reset();
  EXPECT_FALSE(setup_app(build_context(kNoAssets), std::make_shared<testing::RecordingApp>(), registry, in).ok());
  // Second failure: "file" is a regular file, so no folder can be made beneath it, whatever rights
  // the test runs with.
  testing::write_file(tmp / "file", "x");
  in.data_dir = tmp / "file" / "sub";
  auto r = setup_app(build_context(kNoAssets), std::make_shared<testing::RecordingApp>(), registry, in);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot create"), std::string::npos);
  // Neither failed attempt may leave a state behind.
  EXPECT_FALSE(registry.get());
}

// The one wiring of the shell's hooks, which the program and every window
// harness use: each hook is there, the core's rules answer navigation and
// permissions, and before the shell exists nothing runs and setup fails.
TEST(ShellHooks, EveryHookIsFilledAndWithoutTheShellNothingIsSetUp) {
  const AppContext ctx = build_context(kNoAssets);
  StateRegistry registry;
  // Never assigned, so each attempt to lock it gives null, as when a hook fires before the shell
  // exists.
  std::weak_ptr<platform::Shell> shell;
  int inputs_made = 0;
  std::vector<bool> outcomes;
  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, shell, [&](const std::shared_ptr<platform::Shell>&) {
        ++inputs_made;
        return SetupInputs{};
      },
      [&](bool ok) { outcomes.push_back(ok); });
  // Checked before the hooks are called below, since an empty one could not be called.
  ASSERT_TRUE(hooks.on_second_instance && hooks.navigation_allowed && hooks.permission_refused &&
              hooks.on_window_event && hooks.setup && hooks.invoke);

  EXPECT_TRUE(hooks.navigation_allowed("app://localhost/index.html"));
  EXPECT_FALSE(hooks.navigation_allowed("https://example.org/"));
  // Compared with the rule's own answer, not with a fixed one, so this tests the wiring and stays
  // right if the rule changes.
  EXPECT_EQ(hooks.permission_refused("main", PermissionKind::Camera),
            on_permission_request("main", PermissionKind::Camera));

  // With no shell to bring forward, this must simply return.
  hooks.on_second_instance();
  WindowEvent close;
  close.label = "main";
  close.kind = WindowEvent::Kind::CloseRequested;
  hooks.on_window_event(close);
  EXPECT_FALSE(close.prevent_close);
  auto r = hooks.setup();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the shell is gone");
  // Setup stops before it asks for inputs, yet still reports its outcome, once and as false.
  EXPECT_EQ(inputs_made, 0);
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_FALSE(registry.get());
}

TEST(VersionText, FromOsReleaseAndKernel) {
  EXPECT_EQ(platform::os_release_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform::os_release_pretty_name("PRETTY_NAME='Fedora Linux 40'"), "Fedora Linux 40");
  EXPECT_EQ(platform::os_release_pretty_name("PRETTY_NAME=Arch"), "Arch");
  // With the C++ escapes removed, the line is PRETTY_NAME="a \"b\"": the outer quotes go and the
  // escaped inner ones stay, giving a "b".
  EXPECT_EQ(platform::os_release_pretty_name("PRETTY_NAME=\"a \\\"b\\\"\""), "a \"b\"");
  // A blank name counts as none, and NAME is not used in its place.
  EXPECT_EQ(platform::os_release_pretty_name("PRETTY_NAME=\"  \"\nNAME=x"), std::nullopt);
  EXPECT_EQ(platform::os_release_pretty_name("NAME=x"), std::nullopt);
  EXPECT_EQ(platform::compose_version_text("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (ядро 6.1.0-18-amd64)");
  // A missing name becomes "Linux", and the kernel part is added only when its version is known.
  EXPECT_EQ(platform::compose_version_text(std::nullopt, std::nullopt), "Linux");
  EXPECT_EQ(platform::compose_version_text(std::nullopt, "6.1"), "Linux (ядро 6.1)");
  // This reads the machine the test runs on, so only its not being empty can be checked.
  EXPECT_FALSE(windows_version_text().empty());
}

TEST(DefaultOutputDir, EndsInTheProductFolder) {
  auto dir = resolve_default_output_dir();
  // The folders above depend on the user and machine, so only the last part is compared.
  EXPECT_EQ(dir.filename(), "Тальмира");
  EXPECT_TRUE(dir.is_absolute());
}

// ---- window events ---------------------------------------------------------

struct WindowFixture {
  testing::RecordingApp app;
  // One permit: while somebody holds it, files count as being generated.
  runtime::Semaphore lock{1};
  std::vector<std::string> order;  // grants and events as they happened
  std::mutex mu;

  // The deps point into this fixture, so they must not outlive it.
  WindowEventDeps deps() {
    WindowEventDeps d;
    d.app = &app;
    d.generation_lock = &lock;
    d.grant_input = [this](const std::string& p) {
      std::lock_guard l(mu);
      // The drop event must not have been sent yet.
      order.push_back("grant " + p + (app.count("files://drag") ? " late" : ""));
    };
    return d;
  }
};

WindowEvent drag(DragType t, std::vector<std::string> paths, std::optional<std::pair<double, double>> pos,
                 std::string label = "main") {
  WindowEvent ev;
  ev.label = std::move(label);
  ev.kind = WindowEvent::Kind::Drag;
  ev.drag = t;
  ev.paths = std::move(paths);
  ev.position = pos;
  return ev;
}

TEST(WindowEvents, DropGrantsEveryPathBeforeTheEvent) {
  WindowFixture f;
  auto ev = drag(DragType::Drop, {"/home/u/a.xlsx", "/home/u/b c.xlsx"}, std::pair{10.5, 20.0});
  on_main_window_event(ev, f.deps());
  // No entry ends in " late", so both paths were granted before the page heard of the drop.
  EXPECT_EQ(f.order, (std::vector<std::string>{"grant /home/u/a.xlsx", "grant /home/u/b c.xlsx"}));
  auto sent = f.app.events_named("files://drag");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"paths":["/home/u/a.xlsx","/home/u/b c.xlsx"],"position":{"x":10.5,"y":20.0},"type":"drop"})");
}

TEST(WindowEvents, DragPayloadsByType) {
  WindowFixture f;
  auto enter = drag(DragType::Enter, {"/a"}, std::pair{1.0, 2.0});
  // The paths given here, and the position of the leave below, must not reach the page: "over"
  // sends an empty list, and "leave" an empty list and a null position.
  auto over = drag(DragType::Over, {"/ignored"}, std::pair{3.0, 4.0});
  auto leave = drag(DragType::Leave, {"/ignored"}, std::pair{5.0, 6.0});
  // Pointers, because the handler takes the event by a reference it may write to.
  for (auto* ev : {&enter, &over, &leave}) on_main_window_event(*ev, f.deps());
  auto sent = f.app.events_named("files://drag");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, nlohmann::json::parse(R"({"type":"enter","paths":["/a"],"position":{"x":1.0,"y":2.0}})"));
  EXPECT_EQ(sent[1].payload, nlohmann::json::parse(R"({"type":"over","paths":[],"position":{"x":3.0,"y":4.0}})"));
  EXPECT_EQ(sent[2].payload, nlohmann::json::parse(R"({"type":"leave","paths":[],"position":null})"));
  EXPECT_TRUE(f.order.empty());  // only a drop grants

  // Another window's events are ignored.
  auto other = drag(DragType::Drop, {"/x"}, std::pair{0.0, 0.0}, "second");
  // A drop would both grant and send if its label were "main"; from "second" it does neither, so
  // the count stays at 3.
  on_main_window_event(other, f.deps());
  EXPECT_EQ(f.app.count("files://drag"), 3u);
  EXPECT_TRUE(f.order.empty());
}

TEST(WindowEvents, DropBeforeStateStillSendsTheEvent) {
  testing::RecordingApp app;
  // With a null state the drop can grant nothing, but the page must still be told.
  auto deps = window_event_deps(app, nullptr);
  auto ev = drag(DragType::Drop, {"/a"}, std::pair{1.0, 1.0});
  on_main_window_event(ev, deps);
  EXPECT_EQ(app.count("files://drag"), 1u);
}

TEST(WindowEvents, CloseIsRefusedOnlyWhileGenerating) {
  WindowFixture f;
  log::Capture cap;
  WindowEvent close;
  close.label = "main";
  close.kind = WindowEvent::Kind::CloseRequested;

  on_main_window_event(close, f.deps());
  EXPECT_FALSE(close.prevent_close);
  // The handler learns whether a run is under way by trying to take the permit. If it kept it, no
  // generation could start after a close that went through.
  EXPECT_EQ(f.lock.available(), 1);  // the test permit was given back

  {
    // Held until the end of this block, which stands in for a running generation.
    auto held = f.lock.try_acquire();
    ASSERT_TRUE(held);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // A copy, since the handler sets prevent_close on what it is given and the original is used
      // again further down.
      WindowEvent again = close;
      on_main_window_event(again, f.deps());
      EXPECT_TRUE(again.prevent_close);
      // Each attempt tells the page again; the notice is not limited to the first.
      EXPECT_EQ(f.app.count("app://close-blocked"), static_cast<std::size_t>(attempt));
    }
    auto recs = cap.records();
    int lines = 0;
    for (auto& r : recs)
      if (r.text == "window close blocked: files are being generated" && r.target == "talmira_lib" &&
          r.level == spdlog::level::info)
        ++lines;
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(f.app.events_named("app://close-blocked")[0].payload,
              nlohmann::json({{"message", "Файлы ещё формируются — дождитесь окончания."}}));
  }
  WindowEvent after = close;
  on_main_window_event(after, f.deps());
  EXPECT_FALSE(after.prevent_close);

  // A failed emit keeps the close prevented.
  f.app.refuse("app://close-blocked");
  auto held = f.lock.try_acquire();
  WindowEvent refused = close;
  on_main_window_event(refused, f.deps());
  EXPECT_TRUE(refused.prevent_close);
  EXPECT_TRUE(cap.contains("failed to emit app://close-blocked"));

  // Without a state the window just closes.
  testing::RecordingApp app;
  WindowEvent bare = close;
  on_main_window_event(bare, window_event_deps(app, nullptr));
  EXPECT_FALSE(bare.prevent_close);
}

TEST(WindowEvents, StateDepsUseTheGenerationLock) {
  testing::RecordingApp app;
  testing::TempDir tmp;
  auto stp = testing::make_shell_state(tmp / "d");
  AppState& st = *stp;
  // Taken from the state itself, so the test fails if window_event_deps hands over any lock but
  // the one in the state's jobs.
  auto held = st.jobs.generation_lock.try_acquire();
  WindowEvent close;
  close.label = "main";
  close.kind = WindowEvent::Kind::CloseRequested;
  on_main_window_event(close, window_event_deps(app, &st));
  EXPECT_TRUE(close.prevent_close);
}

// Ends the connectivity loop at its first wait.
struct EndingClock : LoopClock {
  runtime::Clock::time_point now() override { return runtime::Clock::now(); }
  // False ends the loop, so background_main returns after one check and can be called on the
  // test's own thread.
  bool wait(const runtime::Watch<bool>&, std::uint64_t, runtime::Clock::time_point) override { return false; }
};

TEST(BackgroundMain, CleansTheDefaultOutputFolderFirst) {
  testing::TempDir tmp;
  auto st = testing::make_shell_state(tmp / "data", nullptr, "/out/Тальмира");
  std::vector<std::filesystem::path> seen;
  EndingClock clock;
  background_main(st, [&](const std::vector<std::filesystem::path>& folders) { seen = folders; }, &clock);
  EXPECT_EQ(seen, std::vector<std::filesystem::path>{"/out/Тальмира"});

  // The folder chosen in the settings is cleaned as well.
  std::filesystem::create_directories(tmp / "data");
  // Written before the second state is made, so it is there whenever the settings are read.
  testing::write_file(tmp / "data" / "settings.json", R"({"threshold_pct": 5, "output_dir": "/chosen"})");
  auto st2 = testing::make_shell_state(tmp / "data", nullptr, "/out/Тальмира");
  background_main(st2, [&](const std::vector<std::filesystem::path>& folders) { seen = folders; }, &clock);
  // The default folder comes first and the chosen one is added to it, not put in its place.
  EXPECT_EQ(seen, (std::vector<std::filesystem::path>{"/out/Тальмира", "/chosen"}));
}

TEST(BackgroundMain, RestoresTheSessionAfterTheCleanUp) {
  // Nothing stored: the restore announces the signed-out state once, after
  // the clean-up has ended, and the loop's first probe finds no service.
  testing::TempDir tmp;
  auto app = std::make_shared<testing::RecordingApp>();
  auto st = testing::make_shell_state(tmp / "data", app, "/out/Тальмира");
  // A value the count can't have here, so a clean-up that never ran fails the check for 0 below.
  std::size_t events_during_cleanup = 99;
  EndingClock clock;
  background_main(st, [&](const std::vector<std::filesystem::path>&) {
    events_during_cleanup = app->count("auth://changed");
  }, &clock);
  EXPECT_EQ(events_during_cleanup, 0u);
  auto changed = app->events_named("auth://changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["logged_in"], false);
  auto net = app->events_named("net://status");
  ASSERT_EQ(net.size(), 1u);
  // A single event, because the clock ends the loop after its first probe.
  EXPECT_EQ(net[0].payload, nlohmann::json({{"online", false}}));
}

// A clean-up held at a gate until the test lets it go.
class HeldCleanUp {
 public:
  void run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Waiting on the flag and not on the signal alone means that a release made before run()
    // starts isn't lost.
    cv_.wait(lock, [&]() REQUIRES(mu_) { return released_; });
    ended_ = true;
    cv_.notify_all();
  }
  // Lets the clean-up go on; whether it had ended before.
  bool release() EXCLUDES(mu_) {
    bool ended = false;
    {
      MutexLock lock(mu_);
      // Read under the same lock that sets released_, so the clean-up can't end between the two
      // and be wrongly reported as having ended by itself.
      ended = ended_;
      released_ = true;
    }
    // Signalled with the mutex already free, so a woken thread can take it at once.
    cv_.notify_all();
    return ended;
  }
  bool wait_ended(std::chrono::seconds limit) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Gives the flag's value when the wait is over: false means the limit passed with the clean-up
    // still running.
    return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return ended_; });
  }

 private:
  Mutex mu_;
  // Serves both flags, release() waking run() and run() waking wait_ended(), hence notify_all on
  // each side.
  CondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

TEST(BackgroundMain, RestoresTheSessionWhileAHeldCleanUpRunsOn) {
  // A clean-up that does not end by itself, as on an output folder whose
  // mount stopped answering: after the short wait the session is restored
  // and the first connectivity check made while the clean-up is still held,
  // and the clean-up still runs to its end once it is let go.
  using namespace std::chrono_literals;
  testing::TempDir tmp;
  auto app = std::make_shared<testing::RecordingApp>();
  auto st = testing::make_shell_state(tmp / "data", app, "/out/Тальмира");
  auto gate = std::make_shared<HeldCleanUp>();
  // The callback holds its own share of the gate, so a clean-up that outlasts the test still has a
  // live one to wait on.
  StaleCleanup held = [gate](const std::vector<std::filesystem::path>&) { gate->run(); };
  EndingClock clock;
  // On a thread of its own, since the test must watch the events and open the gate meanwhile. The
  // 200 ms is how long background_main waits for the clean-up before it goes on.
  std::thread task([&] { background_main(st, held, &clock, 200ms); });

  const bool announced = app->wait_for("auth://changed", 1, runtime::deadline_after(30s));
  // If the first event never came, this only looks and doesn't wait, so a failing test takes 30 s
  // here and not 60.
  const bool probed = app->wait_for("net://status", 1, runtime::deadline_after(announced ? 30s : 0s));
  // The results are kept and checked only after the gate is open and the thread joined: leaving
  // the test earlier would destroy a joinable std::thread, which ends the whole program.
  const bool ended_early = gate->release();
  task.join();
  // The join shows only that background_main returned; the clean-up may still be running, so its
  // end is waited for separately.
  const bool ended = gate->wait_ended(30s);
  EXPECT_TRUE(announced) << "no auth://changed while the clean-up was held";
  EXPECT_TRUE(probed) << "no connectivity check while the clean-up was held";
  EXPECT_FALSE(ended_early);
  EXPECT_TRUE(ended) << "the clean-up did not end once let go";
  auto changed = app->events_named("auth://changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["logged_in"], false);
}

}  // namespace
}  // namespace talmira
