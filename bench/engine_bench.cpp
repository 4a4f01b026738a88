// Engine bridge throughput: requests through the whole bridge against an
// engine that answers at once, interleaved with the bare pipe round trip of
// the same line through the same fake answering it the same way (the ratio
// of the two medians is the last line printed; the line before it compares
// with a fake that echoes the bytes without reading them), the page's
// engine_call through dispatch against sidecar_request alone, and the line
// splitter on 64 KiB chunks.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/dispatch.h"
#include "app/lib.h"
#include "platform/process.h"
#include "engine/sidecar.h"
#include "engine/sidecar_protocol.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NullApp : public AppHandle {
 public:
  Result<void, std::string> emit(const std::string&, const nlohmann::ordered_json&) override { return {}; }
};

struct BenchDir {
  BenchDir() {
    char tmpl[] = "/tmp/talmira-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::create_directories(path / "bin");
    fs::create_symlink(FAKE_ENGINE_PATH, path / "bin" / kEngineProgramName);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path scenario(const std::string& text) { return scenario_named("scenario", text); }
  fs::path scenario_named(const std::string& name, const std::string& text) {
    auto p = path / name;
    std::ofstream(p) << text;
    return p;
  }
  fs::path path;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The whole bridge: the supervisor and a fake engine that answers at once.
class BridgeSide {
 public:
  explicit BridgeSide(BenchDir& dir) {
    auto scenario = dir.scenario("ready\n").string();
    auto real = make_engine_command_factory(std::make_shared<NullApp>(), dir.path / "data", dir.path / "bin");
    EngineCommandFactory factory = [real, scenario]() -> Result<EngineProcessCommand, EngineStartError> {
      auto cmd = real();
      if (cmd.ok()) cmd.value().env.emplace_back("FAKE_ENGINE_SCENARIO", scenario);
      return cmd;
    };
    auto [engine, inbox] = make_engine_shared(EngineConfig{}, [](const std::string&, json) {}, factory);
    engine_ = engine;
    supervisor_ = std::thread([engine = std::move(engine), inbox = std::move(inbox)]() mutable {
      engine_supervisor(std::move(engine), std::move(inbox));
    });
  }
  ~BridgeSide() {
    exit_sequence(*engine_);
    supervisor_.join();
  }
  // One request; false on an error (named in `error`).
  bool round_trip(std::string& error) {
    auto r = sidecar_request(*engine_, "files.inspect", params_);
    if (!r.ok()) error = r.error().code;
    return r.ok();
  }

 private:
  std::shared_ptr<EngineShared> engine_;
  std::thread supervisor_;
  json params_ = {{"session_id", "bench"}, {"file_id", "f1"}};
};

// The same request line written to and read back from the same fake engine
// over bare pipes, nothing of the bridge in between. `answering`: the fake
// answers it as it answers the bridge (reads the JSON request, writes its
// JSON response line), so that only the bridge's own cost differs; else it
// sends every line straight back without reading it (echo_raw), the floor
// of a pipe round trip.
class RawSide {
 public:
  RawSide(BenchDir& dir, bool answering) : answering_(answering) {
    auto scenario = answering ? dir.scenario_named("raw-answer", "ready\n").string()
                              : dir.scenario_named("raw-echo", "echo_raw\n").string();
    auto child = platform::spawn_process(
        platform::ProcessCommand{FAKE_ENGINE_PATH, {}, {{"FAKE_ENGINE_SCENARIO", scenario}}});
    if (!child.ok()) {
      error_ = child.error().text;
      return;
    }
    child_.emplace(std::move(child.value()));
    line_ = build_request_line("0f8fad5b-d9cb-469f-a165-70867728950e", "files.inspect",
                               json{{"session_id", "bench"}, {"file_id", "f1"}});
    // The fake's readiness line comes first.
    if (answering_ && !read_line(error_)) return;
  }
  ~RawSide() {
    if (!child_) return;
    child_->stdin_fd().reset();
    child_->reap(std::chrono::seconds(3));
  }
  const std::string& start_error() const { return error_; }

  bool round_trip(std::string& error) {
    int in = child_->stdin_fd().get();
    std::size_t sent = 0;
    while (sent < line_.size()) {
      ssize_t n = ::write(in, line_.data() + sent, line_.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        pollfd p{in, POLLOUT, 0};
        ::poll(&p, 1, -1);
      }
    }
    return read_line(error);
  }

 private:
  // Reads until one whole line has come back.
  bool read_line(std::string& error) {
    int out = child_->stdout_fd().get();
    for (;;) {
      ssize_t n = ::read(out, buf_.data(), buf_.size());
      if (n > 0) {
        if (buf_[static_cast<std::size_t>(n) - 1] == '\n') return true;
      } else if (n == 0) {
        error = "engine closed its output";
        return false;
      } else {
        pollfd p{out, POLLIN, 0};
        ::poll(&p, 1, -1);
      }
    }
  }

  bool answering_;
  std::optional<platform::ChildProcess> child_;
  std::string line_, error_;
  std::vector<char> buf_ = std::vector<char>(65536);
};

double g_median_request_us = 0, g_median_raw_us = 0, g_median_echo_us = 0;

// sidecar_request against the raw pipe through the same fake answering the
// same way, interleaved with the bare echo: every iteration makes one of
// each, the order rotated each time, so that load on the machine falls on
// all alike. The time of an iteration is the three's.
void BM_RequestVsRawPipe(benchmark::State& state) {
  BenchDir dir;
  BridgeSide bridge(dir);
  RawSide raw(dir, true);
  RawSide echo(dir, false);
  for (const RawSide* side : {&raw, &echo}) {
    if (!side->start_error().empty()) {
      state.SkipWithError(side->start_error().c_str());
      return;
    }
  }
  std::vector<double> request_us, raw_us, echo_us;
  for (auto* v : {&request_us, &raw_us, &echo_us}) v->reserve(static_cast<std::size_t>(state.max_iterations));
  std::string error;
  auto timed = [&](auto& side, std::vector<double>& out) {
    auto t0 = runtime::Clock::now();
    bool ok = side.round_trip(error);
    out.push_back(std::chrono::duration<double, std::micro>(runtime::Clock::now() - t0).count());
    return ok;
  };
  std::function<bool()> legs[3] = {[&] { return timed(bridge, request_us); }, [&] { return timed(raw, raw_us); },
                                   [&] { return timed(echo, echo_us); }};
  std::size_t first = 0;
  for (auto _ : state) {
    bool ok = legs[first % 3]() && legs[(first + 1) % 3]() && legs[(first + 2) % 3]();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    ++first;
  }
  g_median_request_us = median(request_us);
  g_median_raw_us = median(raw_us);
  g_median_echo_us = median(echo_us);
  state.counters["request_median_us"] = g_median_request_us;
  state.counters["raw_median_us"] = g_median_raw_us;
  state.counters["echo_median_us"] = g_median_echo_us;
  state.counters["ratio"] = g_median_raw_us > 0 ? g_median_request_us / g_median_raw_us : 0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestVsRawPipe)->UseRealTime()->Iterations(4000)->Unit(benchmark::kMicrosecond);

class NoCredentials : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>, platform::StoreFailure> read(const std::string&) override {
    return std::optional<std::string>();
  }
  Result<void, platform::StoreFailure> write(const std::string&, const std::string&, const std::string&,
                                             const std::string&) override {
    return {};
  }
  Result<void, platform::StoreFailure> remove(const std::string&) override { return {}; }
};

// One small method both ways on the same engine, alternately: the page's
// road (argument reading, allow-list, params, engine_call) and the bridge
// alone. Counters: the medians of both and their ratio.
void BM_EngineCallVsSidecarRequest(benchmark::State& state) {
  BenchDir dir;
  auto scenario = dir.scenario("ready\n").string();
  auto app = std::make_shared<NullApp>();
  auto real = make_engine_command_factory(app, dir.path / "data", dir.path / "bin");
  EngineCommandFactory factory = [real, scenario]() -> Result<EngineProcessCommand, EngineStartError> {
    auto cmd = real();
    if (cmd.ok()) cmd.value().env.emplace_back("FAKE_ENGINE_SCENARIO", scenario);
    return cmd;
  };
  auto [engine, inbox] = make_engine_shared(EngineConfig{}, [](const std::string&, json) {}, factory);
  std::thread supervisor([engine = engine, inbox = std::move(inbox)]() mutable {
    engine_supervisor(std::move(engine), std::move(inbox));
  });
  auto api = ApiClient::create("https://127.0.0.1:9", std::string("https://127.0.0.1:9"), "bench");
  if (!api.ok()) {
    state.SkipWithError("no HTTP client");
    return;
  }
  AppState app_state(app, "bench", dir.path / "data", dir.path / "out", "Linux", std::move(api).value(),
                     std::make_shared<NoCredentials>(), engine);
  const json payload = {{"method", "memory.stats"}, {"params", {{"session_id", "bench"}}}};
  const json params = {{"session_id", "bench"}};
  std::vector<double> dispatch_us, sidecar_us;
  for (auto _ : state) {
    auto t0 = runtime::Clock::now();
    Reply via_dispatch = run_command("engine_call", payload, app_state);
    auto t1 = runtime::Clock::now();
    auto alone = sidecar_request(*engine, "memory.stats", params);
    auto t2 = runtime::Clock::now();
    if (!via_dispatch.ok || !alone.ok()) {
      state.SkipWithError("engine request failed");
      break;
    }
    dispatch_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    sidecar_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double d = median(dispatch_us), r = median(sidecar_us);
  state.counters["engine_call_us"] = d;
  state.counters["sidecar_request_us"] = r;
  state.counters["ratio"] = r > 0 ? d / r : 0.0;
  state.SetItemsProcessed(state.iterations());
  exit_sequence(*engine);
  supervisor.join();
}
BENCHMARK(BM_EngineCallVsSidecarRequest)->UseRealTime();

void BM_LineSplitter(benchmark::State& state) {
  // Engine output of typical lines (progress and responses of a few hundred bytes).
  std::string line = R"({"v":1,"event":"progress","id":"0f8fad5b-d9cb-469f-a165-70867728950e","data":{"stage":"read","message":"Чтение листа","current":12,"total":400}})";
  std::string stream;
  while (stream.size() < (8u << 20)) stream += line + "\n";
  const std::size_t chunk = 65536;
  std::vector<LineItem> items;
  for (auto _ : state) {
    LineBuffer lb(kStdoutLineLimit);
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      split_output_lines(lb, std::string_view(stream).substr(off, chunk), items);
      benchmark::DoNotOptimize(items.data());
      items.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_LineSplitter);

}  // namespace
}  // namespace talmira

// The ratio is the last line, from the medians of the same run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (talmira::g_median_echo_us > 0)
    std::printf("sidecar_request/bare echo (fake not reading the line) median ratio: %.2f (%.1f us / %.1f us)\n",
                talmira::g_median_request_us / talmira::g_median_echo_us, talmira::g_median_request_us,
                talmira::g_median_echo_us);
  if (talmira::g_median_raw_us > 0)
    std::printf("sidecar_request/raw pipe median ratio: %.2f (%.1f us / %.1f us)\n",
                talmira::g_median_request_us / talmira::g_median_raw_us, talmira::g_median_request_us,
                talmira::g_median_raw_us);
  return 0;
}
