// Engine bridge throughput: requests through the whole bridge against an
// engine that answers at once, the bare pipe round trip of the same line
// through the same fake, and the line splitter on 64 KiB chunks.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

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
  fs::path scenario(const std::string& text) {
    auto p = path / "scenario";
    std::ofstream(p) << text;
    return p;
  }
  fs::path path;
};

void report_median(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.SetItemsProcessed(state.iterations());
}

void BM_SidecarRequest(benchmark::State& state) {
  BenchDir dir;
  auto scenario = dir.scenario("ready\n").string();
  auto real = make_engine_command_factory(std::make_shared<NullApp>(), dir.path / "data", dir.path / "bin");
  EngineCommandFactory factory = [real, scenario]() -> Result<EngineProcessCommand, EngineStartError> {
    auto cmd = real();
    if (cmd.ok()) cmd.value().env.emplace_back("FAKE_ENGINE_SCENARIO", scenario);
    return cmd;
  };
  auto [engine, inbox] = make_engine_shared(EngineConfig{}, [](const std::string&, json) {}, factory);
  std::thread supervisor([engine = engine, inbox = std::move(inbox)]() mutable {
    engine_supervisor(std::move(engine), std::move(inbox));
  });
  json params = {{"session_id", "bench"}, {"file_id", "f1"}};
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = runtime::Clock::now();
    auto r = sidecar_request(*engine, "files.inspect", params);
    us.push_back(std::chrono::duration<double, std::micro>(runtime::Clock::now() - t0).count());
    if (!r.ok()) {
      state.SkipWithError(r.error().code.c_str());
      break;
    }
  }
  report_median(state, us);
  exit_sequence(*engine);
  supervisor.join();
}
BENCHMARK(BM_SidecarRequest)->UseRealTime();

void BM_RawPipeRoundTrip(benchmark::State& state) {
  BenchDir dir;
  auto scenario = dir.scenario("echo_raw\n").string();
  auto child = platform::spawn_process(
      platform::ProcessCommand{FAKE_ENGINE_PATH, {}, {{"FAKE_ENGINE_SCENARIO", scenario}}});
  if (!child.ok()) {
    state.SkipWithError(child.error().text.c_str());
    return;
  }
  std::string line = build_request_line("0f8fad5b-d9cb-469f-a165-70867728950e", "files.inspect",
                                        json{{"session_id", "bench"}, {"file_id", "f1"}});
  int in = child->stdin_fd().get(), out = child->stdout_fd().get();
  std::vector<char> buf(65536);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = runtime::Clock::now();
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::write(in, line.data() + sent, line.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else { pollfd p{in, POLLOUT, 0}; ::poll(&p, 1, -1); }
    }
    std::size_t got = 0;
    bool done = false;
    while (!done) {
      ssize_t n = ::read(out, buf.data(), buf.size());
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        done = buf[static_cast<std::size_t>(n) - 1] == '\n' && got >= line.size();
      } else if (n == 0) {
        state.SkipWithError("engine closed its output");
        return;
      } else {
        pollfd p{out, POLLIN, 0};
        ::poll(&p, 1, -1);
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(runtime::Clock::now() - t0).count());
  }
  report_median(state, us);
  child->stdin_fd().reset();
  child->reap(std::chrono::seconds(3));
}
BENCHMARK(BM_RawPipeRoundTrip)->UseRealTime();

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
