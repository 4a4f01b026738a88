// The real program in this test process, for window tests of the screens:
// the real core set up against the local HTTPS test service (pointed at its
// ephemeral port and trusting its CA, which the automation build cannot
// do), the real page in the real window, and helpers that drive the page
// the way a user does: by visible text and labels, waiting for what the
// page shows. One GTK application per process, so a test program runs each
// scenario in a child process of its own (run_child). Pictures go to
// E2E_OUT.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/lib.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"

namespace talmira::e2e {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s);

// Runs an async function body in the page; its result as JSON.
nlohmann::json page(WebKitWebView* view, const std::string& body);
// The page's visible text, for failure messages.
std::string page_text(WebKitWebView* view);

// Pumps until the page expression is truthy. The page helpers (window.__t)
// are there: visible(el), text(), button(label), press(label),
// field(selector), type(selector, value).
bool until_page(WebKitWebView* view, const std::string& expr, std::chrono::seconds limit = 30s);

// A core command called from the page: {"ok": value} or {"err": error}.
nlohmann::json invoke(WebKitWebView* view, const std::string& cmd, const nlohmann::json& args);

// A picture of the window's page under E2E_OUT, once the page has drawn it.
void save_view(WebKitWebView* view, const std::string& name);
// The page as it stands now, written to `file` as PNG.
void write_picture(WebKitWebView* view, const std::filesystem::path& file);

// Chooses `folder` in the shown folder dialog and accepts it.
void choose_folder(const std::filesystem::path& folder);
// Chooses `file` in the shown file dialog and accepts it, as a user would.
void choose_file(const std::filesystem::path& file);

// A key press and release given to the window the way GTK gets them from
// the display, so the page sees real key events with their default actions.
void key(GtkWindow* window, guint keyval, guint state = 0);

// A permission the page asked for, as the core answered it.
struct PermissionAsked {
  std::string label;  // the web view's window
  platform::PermissionKind kind;
  bool refused;
};

struct ProgramOptions {
  bool mock_capture_devices = false;     // WebKit's fake microphone
  bool refuse_every_permission = false;  // as when the system refuses the microphone
  std::vector<PermissionAsked>* permission_log = nullptr;  // each request, when set
  // When set, each microphone request is kept here (with a reference)
  // unanswered instead of being answered by the core, for the test to allow
  // or deny when it chooses (then g_object_unref it); the other requests
  // are answered as usual.
  std::vector<WebKitPermissionRequest*>* held_microphone = nullptr;
  std::filesystem::path engine_program_dir;  // where the engine program is, when set
  bool main_window_events = false;           // the main window's events reach the core
  const char* page_helpers = nullptr;        // a script setting a window.__t of the test's own
};

// The program with its own HOME (XDG folders beneath it), set up against
// `service`; `scenario` runs once the page is loaded, then the window closes.
void run_program(const std::filesystem::path& home, testing::TestService& service,
                 std::shared_ptr<testing::FakeCredentialStore> store,
                 const std::function<void(WebKitWebView*, GtkWindow*, StateRegistry&)>& scenario,
                 ProgramOptions options = {});

// The data folder run_program gives the core under `home`.
std::filesystem::path data_dir_of(const std::filesystem::path& home);

// Runs this test program again as a child with SCREENS_HOME and
// SCREENS_PHASE set and only the tests that match `filter`; its status.
int run_child(const std::filesystem::path& home, const std::string& phase, const std::string& filter);

}  // namespace talmira::e2e
