// The real core in-process in a real window over the fixture page, with the
// fake engine. For window tests of the page bridge that need no real page.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/sidecar.h"
#include "platform/shell/shell.h"

namespace talmira::testing {

// Under `home` (already the test's HOME): writes the engine scenario, links
// the fake engine at `engine` in as the engine program, starts the program
// and, once the fixture page has loaded and the engine is ready, runs `body`
// on the main thread with the web view; then the window closes (also after
// a failed assertion) and the exit sequence runs. Expects exit status 0.
// `engine_config`: the engine's timing (the product's by default).
void run_fixture_window(const std::filesystem::path& home, const std::filesystem::path& engine,
                        const std::string& engine_scenario,
                        const std::function<void(WebKitWebView*)>& body,
                        platform::ShellOptions options = platform::ShellOptions{false, false},
                        EngineConfig engine_config = EngineConfig{});

// Main thread, inside `body`: the shell of the running program, for what a
// test hands it directly (events to emit); null outside run_fixture_window.
std::shared_ptr<platform::Shell> fixture_shell();

// Main thread, inside `body`: waits until `ready` holds (when given) and the
// page has been loaded anew: the fixture page is there without the mark
// `old_mark` that the page before it set on its window. The page is asked
// again until then, since a call made while a new web process starts may
// never be answered. False when that takes longer than 90 s.
bool wait_for_new_page(WebKitWebView* view, const std::string& old_mark = "__old",
                       const std::function<bool()>& ready = nullptr);

}  // namespace talmira::testing
