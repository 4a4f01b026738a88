// Driving the GTK main loop from a test that owns it: pump until something
// holds, and run a script in a web view and wait for its result.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talmira::testing {

// Iterates the default main context until pred holds; false when the limit
// passes first.
bool pump_main_loop_until(const std::function<bool()>& pred, std::chrono::seconds limit);

// Runs an async function body in the page and returns its result as JSON
// ({"script_error": text} when it throws); a test failure when no answer
// comes within the limit. The page may still answer after that; its late
// answer is dropped.
nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit);

// The same, for a test that asks again until the page is there: nothing when
// no answer came within the limit (a page being loaded may never answer a
// call made to the page before it), and no test failure for that.
std::optional<nlohmann::json> try_run_in_page(WebKitWebView* view, const std::string& body,
                                              std::chrono::seconds limit);

}  // namespace talmira::testing
