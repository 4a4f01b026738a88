// The wire format spoken with the engine: framing of its output streams,
// the handling of each standard-output line, and the mapping of engine
// errors. The handlers run on the supervisor's thread, one line at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/sidecar.h"

namespace talmira {

inline constexpr std::uint64_t kStdoutLineLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kStderrLineLimit = 64ull * 1024;

// Framing state of one output stream.
struct LineBuffer {
  explicit LineBuffer(std::uint64_t limit_bytes) : limit(limit_bytes) {}
  std::string buffer;
  std::uint64_t limit;
  bool discarding = false;
  std::uint64_t overflow = 0;

  // Holds bytes of an unfinished line (or is skipping one).
  bool has_partial() const { return !buffer.empty() || discarding; }
};

// A finished line (without its line feed and one trailing carriage
// return), or the marker of a skipped overlong line with its byte count.
struct LineItem {
  bool overlong = false;
  std::string bytes;
  std::uint64_t overflow = 0;
};

// Frames one chunk: completed items are appended to `out`; the rest waits
// in the buffer for the next chunk.
void split_output_lines(LineBuffer& lb, std::string_view chunk, std::vector<LineItem>& out);
// Finishes the unfinished line, at the end of the stream.
void finish_partial_line(LineBuffer& lb, std::vector<LineItem>& out);

// Handles one standard-output line. May set `ready`. False only when the
// engine announced a protocol other than 1.
bool handle_engine_line(EngineShared& shared, std::string_view line, bool& ready);

// Completes the oldest pending request with ENGINE_PROTOCOL, or only logs
// when none waits.
void fail_oldest_pending(EngineShared& shared, std::string_view what);

// The request line: {"id","method","params","v":1} compact, keys in byte
// order at every level, followed by one line feed.
std::string build_request_line(std::string_view id, std::string_view method, const nlohmann::json& params);

std::optional<std::string> json_str_field(const nlohmann::json& obj, std::string_view key);
std::string default_error_code();
std::string default_error_message();
// The text when it has a character that is not white space.
std::optional<std::string> non_blank(std::optional<std::string> text);
AppError engine_error_to_app_error(std::optional<std::string> code, std::optional<std::string> message,
                                   const nlohmann::json* details);

inline constexpr const char* kMsgProtocol =
    "Модуль обработки вернул некорректный ответ. Попробуйте ещё раз — если повторится, напишите "
    "нам через «Обратную связь».";

}  // namespace talmira
