// The check of outside JSON that is handed on as the bytes it came as (the
// engine's lines, where megabytes pass on every analysis): the same answer
// as strict_json::check_bounded, read by simdjson at the machine's speed.
//
// The whole text is parsed once by simdjson's DOM parser (structure, texts
// and their escapes, UTF-8, numbers, the nesting), then the spans of the
// outer members are found from the offsets of the text's tokens, which the
// parser's first stage found with the machine's vector instructions; none
// of their values is built. Where simdjson is stricter than the
// strict reader (a whole number beyond 64 bits, which the strict reader
// reads as a double) or counts the nesting another way, it does not decide: the strict reader
// reads the text instead, so the answer is always the strict reader's.
//
// Thread-safe: each thread keeps a parser of its own for texts up to
// kKeptCapacity bytes; a larger text gets a parser of its own, released
// when the check returns.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/strict_json.h"

namespace talmira::json_check {

// The largest text whose parsers a thread keeps for the next check.
inline constexpr std::size_t kKeptCapacity = 8u * 1024 * 1024;

// As strict_json::check_bounded(text, levels): nothing for a text it
// refuses (not one JSON value, a NUL byte, invalid UTF-8, more than
// kMaxDepth containers deep); else whether it is an object and, when it is,
// the spans of its members down to `levels` levels of objects, in the order
// of the text (a member given twice is listed twice).
std::optional<strict_json::Checked> check(std::string_view text, std::size_t levels = 1);

// How the last check on this thread was decided (for the tests and the
// benchmark): by simdjson alone, or by the strict reader after simdjson
// could not decide.
enum class Decided { Simdjson, StrictReader };
Decided last_decided();

}  // namespace talmira::json_check
