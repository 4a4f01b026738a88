// A running engine bridge over the fake engine: a program folder with
// "ledra-engine" in it, a scenario, the shared state and the supervisor on
// a thread of its own that is joined at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/sidecar.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace talmira::testing {

// Short timings so that every test runs in seconds.
EngineConfig fast_engine_config();

class EngineHarness {
 public:
  // `scenario` is the fake engine's script; "$DIR" in it is the temp folder.
  explicit EngineHarness(const std::string& scenario, EngineConfig config = fast_engine_config());
  ~EngineHarness();  // exit sequence, then the supervisor is joined

  // Starts the supervisor (done by the constructor unless deferred).
  void start();
  // The exit sequence and the join; returns how long the exit sequence took.
  runtime::Duration shutdown();

  EngineShared& engine() { return *shared_; }
  RecordingApp& app() { return *app_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  const std::filesystem::path& program_dir() const { return program_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Waits until the status has that state; false at the deadline.
  bool wait_state(EngineState state, runtime::Duration limit = std::chrono::seconds(60));
  // The start times of the fake (scenario line "startlog $DIR/starts").
  std::vector<long long> starts() const;
  // Waits until the fake has started n times.
  bool wait_starts(std::size_t n, runtime::Duration limit = std::chrono::seconds(60)) const;

  std::vector<EngineStatus> statuses() const;  // the "engine://status" payloads so far

  struct Deferred {};
  EngineHarness(const std::string& scenario, EngineConfig config, Deferred);

 private:
  void prepare(const std::string& scenario, EngineConfig config);

  TempDir tmp_;
  std::filesystem::path program_dir_, data_dir_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<EngineShared> shared_;
  CommandReceiver inbox_;
  std::thread supervisor_;
  bool stopped_ = false;
};

// Writes the fake engine as "ledra-engine" (a symbolic link) into `dir`.
void install_fake_engine(const std::filesystem::path& dir);

// ASCII lower case.
std::string lower(std::string s);

// Whether a process is gone (or only a zombie).
bool process_gone(pid_t pid);

}  // namespace talmira::testing
