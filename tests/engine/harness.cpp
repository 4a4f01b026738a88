/*
 * Runs the real engine supervisor on its own thread against a fake engine program, and lets tests
 * wait for its states and starts. Preparation lays out a temporary folder and wraps the normal
 * command factory so that the fake finds its scenario; start() then hands the inbox to the thread.
 * Shutdown runs the exit sequence and joins that thread, and the destructor calls it too.
 */
#include "harness.h"

#include <fstream>

#include "runtime/clock.h"

namespace talmira::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EngineConfig fast_engine_config() {
  EngineConfig c;
  // Going through all three pauses costs 400 ms, so restart tests stay short.
  c.restart_backoff = {50ms, 100ms, 250ms};
  // The fake engine is never slow on purpose where these hold: they pass
  // only on a busy machine, so they leave room for one. A test of the time-outs
  // themselves sets its own.
  c.ready_timeout = 30s;
  c.request_timeout = 30s;
  c.stop_wait = 1s;
  c.exit_wait = 1s;
  c.final_output_wait = 300ms;
  c.start_wait_extra = 5s;
  return c;
}

void install_fake_engine(const fs::path& dir) {
  fs::create_directories(dir);
  // Throws if the link already exists, so a folder can be set up just once.
  fs::create_symlink(FAKE_ENGINE_PATH, dir / kEngineProgramName);
}

// Changes ASCII letters alone, so the bytes of UTF-8 text stay as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may hold some itself, so the last one counts. In
  // "12 (a) b) Z 1" it is at index 8 and the state letter at 10. Z and X are processes that have
  // ended.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X');
}

EngineHarness::EngineHarness(const std::string& scenario, EngineConfig config) {
  prepare(scenario, std::move(config));
  start();
}

// Leaves the supervisor stopped until the test calls start() itself.
EngineHarness::EngineHarness(const std::string& scenario, EngineConfig config, Deferred) {
  prepare(scenario, std::move(config));
}

void EngineHarness::prepare(const std::string& scenario, EngineConfig config) {
  program_dir_ = tmp_ / "bin";
  data_dir_ = tmp_ / "data folder";
  fs::create_directories(data_dir_);
  install_fake_engine(program_dir_);
  std::string text = scenario;
  // The path put in must not contain "$DIR" itself, or the search would not end.
  for (std::size_t p; (p = text.find("$DIR")) != std::string::npos;) text.replace(p, 4, tmp_.path().string());
  write_file(tmp_ / "scenario", text);

  auto real = make_engine_command_factory(app_, data_dir_, program_dir_);
  std::string scenario_path = (tmp_ / "scenario").string();
  EngineCommandFactory factory = [real, scenario_path]() -> Result<EngineProcessCommand, EngineStartError> {
    auto cmd = real();
    // Added on success alone; a start error passes through unchanged.
    if (cmd.ok()) cmd.value().env.emplace_back("FAKE_ENGINE_SCENARIO", scenario_path);
    return cmd;
  };
  auto [shared, inbox] = make_engine_shared(std::move(config), make_event_emitter(app_), std::move(factory));
  shared_ = std::move(shared);
  inbox_ = std::move(inbox);
}

void EngineHarness::start() {
  // The inbox is moved into the thread, so start() can be called once. The shared state is copied,
  // because the waits and the shutdown still need it.
  supervisor_ = std::thread([shared = shared_, inbox = std::move(inbox_)]() mutable {
    engine_supervisor(std::move(shared), std::move(inbox));
  });
}

runtime::Duration EngineHarness::shutdown() {
  // A second call, such as the destructor's after a test's own, does nothing and returns zero.
  if (stopped_) return {};
  stopped_ = true;
  auto t0 = runtime::Clock::now();
  exit_sequence(*shared_);
  // Taken before the join, so it measures the exit sequence alone.
  auto took = runtime::Clock::now() - t0;
  if (supervisor_.joinable()) supervisor_.join();
  return took;
}

EngineHarness::~EngineHarness() { shutdown(); }

bool EngineHarness::wait_state(EngineState state, runtime::Duration limit) {
  return shared_->status.wait_for_value([state](const EngineStatus& s) { return s.state == state; },
                                        runtime::deadline_after(limit));
}

std::vector<long long> EngineHarness::starts() const {
  std::vector<long long> out;
  // Before the first start the file may be missing, which gives an empty list.
  std::ifstream in(tmp_ / "starts");
  for (long long v; in >> v;) out.push_back(v);
  return out;
}

bool EngineHarness::wait_starts(std::size_t n, runtime::Duration limit) const {
  auto deadline = runtime::deadline_after(limit);
  while (starts().size() < n) {
    if (runtime::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a file the fake writes
  }
  return true;
}

// Rebuilt from the emitted events, so it also shows states that have already passed.
std::vector<EngineStatus> EngineHarness::statuses() const {
  std::vector<EngineStatus> out;
  for (const auto& e : app_->events_named("engine://status")) {
    EngineStatus s;
    std::string state = e.payload["state"];
    s.state = state == "starting" ? EngineState::Starting
              : state == "ready"  ? EngineState::Ready
              : state == "restarting" ? EngineState::Restarting
                                      : EngineState::Failed;
    if (e.payload["engine_version"].is_string()) s.engine_version = e.payload["engine_version"];
    if (e.payload["message"].is_string()) s.message = e.payload["message"];
    out.push_back(s);
  }
  return out;
}

}  // namespace talmira::testing
