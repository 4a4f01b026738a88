// The core's road of one large engine answer, from its line on the engine's
// standard output to the text the page receives: the analysis of 5,000
// materials and 10,000 calculations (a line of about 3.4 MB), handed to the
// line handler for a request that waits for it, then made into the page's
// answer text. Two roads, interleaved in one run so that load on the machine
// falls on both alike:
//   tree: the result built into a tree, that tree copied into the answer's
//         value and written out again as text (what every request got, and
//         what the core's own requests still get);
//   text: the result's bytes checked once (json_check::check) and handed on
//         as they came (engine_call's road to the page).
// The check of the line alone is timed beside them, the old and the new
// side by side: nlohmann's SAX reader (strict_json::check_bounded) and
// simdjson (json_check::check, what the line handler runs). Counters: the
// median milliseconds of each, the ratio tree / text and the ratio of the
// two checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json_check.h"
#include "base/strict_json.h"
#include "engine/sidecar.h"
#include "engine/sidecar_protocol.h"
#include "fixtures/large_analysis.h"
#include "platform/shell/bridge.h"

namespace talmira {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_LargeAnswerRoad(benchmark::State& state) {
  auto [engine, inbox] = make_engine_shared(
      EngineConfig{}, [](const std::string&, nlohmann::ordered_json) {},
      [] { return Result<EngineProcessCommand, EngineStartError>(EngineStartError{false, "unused"}); });
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string line = fixtures::large_analysis_line(id);
  bool ready = false;

  std::vector<double> step_check_ms, step_reply_ms, step_page_ms;
  // One answer for a request that waits for it; the answer's text the page gets.
  auto road = [&](bool as_text, std::size_t& bytes) -> bool {
    auto [tx, rx] = runtime::oneshot<EngineReply>();
    auto text = as_text ? std::make_shared<std::optional<ResultText>>() : nullptr;
    engine->with_pending([&, tx = std::move(tx)](PendingMap& pending) mutable {
      pending.emplace(id, PendingRequest{std::make_shared<std::atomic<std::uint64_t>>(0), std::move(tx),
                                         engine->next_seq.fetch_add(1), nullptr, {}, text});
    });
    handle_engine_line(*engine, line, ready);
    auto got = rx.try_recv();
    if (!got.ok() || !got.value->ok()) return false;
    std::string page;
    if (as_text) {
      if (!*text) return false;
      const auto replied = Clock::now();
      page = platform::reply_text(platform::Reply::success_text((*text)->text));
      // The text road's steps: the line's check in the handler, the rest of
      // the handler (the envelope read, the result's bytes taken out, the
      // reply sent), and the answer's text made for the page.
      using ms = std::chrono::duration<double, std::milli>;
      step_check_ms.push_back(ms((*text)->checked - (*text)->line_read).count());
      step_reply_ms.push_back(ms(replied - (*text)->checked).count());
      step_page_ms.push_back(ms(Clock::now() - replied).count());
    } else {
      // As the dispatcher answered a tree: its value copied into the
      // answer's ordered value, then written.
      nlohmann::ordered_json value(std::move(*got.value).value());
      page = platform::reply_text(platform::Reply::success(std::move(value)));
    }
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
    return true;
  };

  std::vector<double> tree_ms, text_ms, old_check_ms, new_check_ms;
  std::size_t tree_bytes = 0, text_bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      bool as_text = (leg == 0) == flip;
      auto t0 = Clock::now();
      if (!road(as_text, as_text ? text_bytes : tree_bytes)) {
        state.SkipWithError("the answer did not come through");
        return;
      }
      (as_text ? text_ms : tree_ms).push_back(ms_since(t0));
    }
    for (int leg = 0; leg < 2; ++leg) {
      bool fresh = (leg == 0) == flip;
      auto t0 = Clock::now();
      auto checked = fresh ? json_check::check(line, 2) : strict_json::check_bounded(line, 2);
      (fresh ? new_check_ms : old_check_ms).push_back(ms_since(t0));
      if (!checked || (fresh && json_check::last_decided() != json_check::Decided::Simdjson)) {
        state.SkipWithError("the line does not pass the check");
        return;
      }
    }
    flip = !flip;
  }
  const double tree = median(tree_ms), text = median(text_ms);
  const double old_check = median(old_check_ms), new_check = median(new_check_ms);
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.counters["tree_ms"] = tree;
  state.counters["text_ms"] = text;
  state.counters["old_check_ms"] = old_check;
  state.counters["new_check_ms"] = new_check;
  state.counters["ratio"] = text > 0 ? tree / text : 0;
  state.counters["check_ratio"] = new_check > 0 ? old_check / new_check : 0;
  std::printf("large answer (%zu bytes): tree road %.1f ms (answer %zu bytes), text road %.1f ms (answer %zu "
              "bytes, the road's total from the line to the page's text); the check alone: old (nlohmann SAX) "
              "%.1f ms, new (simdjson) %.1f ms, %.1fx faster; medians of %zu\n",
              line.size(), tree, tree_bytes, text, text_bytes, old_check, new_check,
              new_check > 0 ? old_check / new_check : 0.0, tree_ms.size());
  std::printf("text road by step: the check in the line handler %.1f ms, the rest of the handler %.1f ms, the "
              "page's answer text %.1f ms\n",
              median(step_check_ms), median(step_reply_ms), median(step_page_ms));
}
BENCHMARK(BM_LargeAnswerRoad)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talmira
