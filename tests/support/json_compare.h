// A record the program writes (ordered_json) compared with a plain json
// value in a test, either way round: the right-hand side is converted to the
// left-hand side's type and compared there, which is what g++ picks; clang
// finds the two member candidates ambiguous. A template of exactly these two
// types, so comparisons with anything else are left as they are. Included
// into every test file with the precompiled header.
#pragma once

#include <nlohmann/json.hpp>

#include <type_traits>

#if defined(__clang__)
namespace nlohmann {
template <typename A, typename B,
          std::enable_if_t<(std::is_same_v<A, ordered_json> && std::is_same_v<B, json>) ||
                               (std::is_same_v<A, json> && std::is_same_v<B, ordered_json>),
                           int> = 0>
bool operator==(const A& a, const B& b) {
  return a == A(b);
}
}  // namespace nlohmann
#endif
