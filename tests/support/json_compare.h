// A record the program writes (ordered_json) compared with a plain json
// value in a test, either way round: the right-hand side is converted to the
// left-hand side's type and compared there, which is what g++ picks; clang
// finds the two member candidates ambiguous. Included into every test file
// with the precompiled header.
#pragma once

#include <nlohmann/json.hpp>

#if defined(__clang__)
namespace nlohmann {
inline bool operator==(const ordered_json& a, const json& b) { return a == ordered_json(b); }
inline bool operator==(const json& a, const ordered_json& b) { return a == json(b); }
}  // namespace nlohmann
#endif
