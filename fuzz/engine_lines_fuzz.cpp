// The engine's standard output: line splitting and the line reader.
// Properties: the same lines come out however the bytes are cut into
// chunks; no line holds a line feed or is blank; every line is handled
// without a crash, an unreadable one failing exactly the oldest request;
// the line's check (json_check, simdjson) gives what the strict reader's
// check gives, for the whole input and for every line: both accept or both
// refuse, and the spans of the members are the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_check.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "engine/sidecar.h"
#include "engine/sidecar_protocol.h"
#include "fuzz_util.h"

using namespace talmira;

namespace {

std::vector<LineItem> frame(std::string_view bytes, const std::vector<std::size_t>& cuts, std::uint64_t limit) {
  LineBuffer lb(limit);
  std::vector<LineItem> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (at >= bytes.size()) break;
    std::size_t n = std::min(cut, bytes.size() - at);
    split_output_lines(lb, bytes.substr(at, n), out);
    at += n;
  }
  if (at < bytes.size()) split_output_lines(lb, bytes.substr(at), out);
  if (lb.has_partial()) finish_partial_line(lb, out);
  return out;
}

bool same_spans(const std::vector<strict_json::MemberSpan>& a, const std::vector<strict_json::MemberSpan>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].offset != b[i].offset || a[i].length != b[i].length ||
        !same_spans(a[i].members, b[i].members))
      return false;
  return true;
}

// The new check against the old one, at one and two levels.
void same_check(std::string_view text) {
  for (std::size_t levels : {1, 2}) {
    auto fresh = json_check::check(text, levels);
    auto strict = strict_json::check_bounded(text, levels);
    FUZZ_CHECK(fresh.has_value() == strict.has_value());
    if (!fresh) continue;
    FUZZ_CHECK(fresh->object == strict->object);
    FUZZ_CHECK(same_spans(fresh->members, strict->members));
  }
}

bool same(const std::vector<LineItem>& a, const std::vector<LineItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].overlong != b[i].overlong || a[i].bytes != b[i].bytes || a[i].overflow != b[i].overflow) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    log::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  // The first two bytes choose a line limit and a chunking; the rest is output.
  const std::uint64_t limit = 16 + data[0] * 4;
  const unsigned seed = data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  same_check(bytes);
  std::vector<LineItem> whole = frame(bytes, {bytes.size()}, limit);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0, at = 0; at < bytes.size(); ++i) {
    std::size_t n = 1 + (seed * 31 + i * 17) % 7;
    cuts.push_back(n);
    at += n;
  }
  FUZZ_CHECK(same(whole, frame(bytes, cuts, limit)));
  FUZZ_CHECK(same(whole, frame(bytes, std::vector<std::size_t>(bytes.size(), 1), limit)));
  for (const auto& item : whole) {
    if (item.overlong) {
      FUZZ_CHECK(item.overflow > limit);
      continue;
    }
    same_check(item.bytes);
    FUZZ_CHECK(item.bytes.size() <= limit);
    FUZZ_CHECK(item.bytes.find('\n') == std::string::npos);
    FUZZ_CHECK(item.bytes.find_first_not_of(" \t\n\f\r") != std::string::npos);
  }

  // Each line read with two requests waiting.
  auto [shared, inbox] = make_engine_shared(
      EngineConfig{}, [](const std::string&, nlohmann::ordered_json) {},
      [] { return Result<EngineProcessCommand, EngineStartError>(EngineStartError{false, "unused"}); });
  EngineShared& engine = *shared;
  for (const auto& item : whole) {
    if (item.overlong) continue;
    std::vector<runtime::Receiver<EngineReply>> waiting;
    for (const char* id : {"a", "b"}) {
      auto [tx, rx] = runtime::oneshot<EngineReply>();
      engine.with_pending([&, tx = std::move(tx)](PendingMap& pending) mutable {
        pending.emplace(id, PendingRequest{std::make_shared<std::atomic<std::uint64_t>>(0), std::move(tx),
                                           engine.next_seq.fetch_add(1), nullptr, {}, nullptr});
      });
      waiting.push_back(std::move(rx));
    }
    bool ready = false;
    handle_engine_line(engine, item.bytes, ready);
    engine.with_pending([](PendingMap& pending) {
      // One line completes at most one request.
      FUZZ_CHECK(pending.size() >= 1);
      pending.clear();
    });
  }
  return 0;
}
