// Moving a JSON value between nlohmann's two object layouts.
#pragma once

#include <nlohmann/json.hpp>

namespace talmira {

// The same value as an ordered_json, its texts and members moved rather
// than copied (objects keep the byte order of their keys, as `value` has
// them). `value` is left empty. Recursion follows the nesting, which is
// bounded for everything read from outside (strict_json::kMaxDepth).
nlohmann::ordered_json into_ordered(nlohmann::json&& value);

}  // namespace talmira
