// The desktop shell as the core uses it: one GTK application with the
// window "main" showing the embedded page in a WebKit web view, the page
// bridge, and the hooks the core installs. Linux: GTK 3 + WebKitGTK 4.1.
//
// Threads: construct, run() and every hook on the main thread only. The
// AppHandle members (emit) and post_to_main() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "platform/dialogs.h"
#include "platform/shell/shell_types.h"

namespace talmira::platform {

enum class DragType { Enter, Over, Drop, Leave };

// A window event the core handles; any other event never reaches it.
struct WindowEvent {
  enum class Kind { Drag, CloseRequested };
  std::string label;  // the window's label
  Kind kind = Kind::Drag;
  DragType drag = DragType::Enter;
  std::vector<std::string> paths;                        // drag: items, in shell order
  std::optional<std::pair<double, double>> position;     // drag: physical pixels
  bool prevent_close = false;                            // set by the handler
};

struct ShellHooks {
  std::function<void()> on_second_instance;                            // focus_main_window
  std::function<bool(std::string_view url)> navigation_allowed;        // true: allow
  std::function<bool(std::string_view label, PermissionKind)> permission_refused;
  std::function<void(WindowEvent&)> on_window_event;
  std::function<Result<void, std::string>()> setup;                    // after "main" exists
  std::function<bool(Invocation&)> invoke;                             // the dispatcher
};

struct ShellOptions {
  bool allow_automation = false;  // WebKit automation (WebDriver); never for the product
  bool unique = true;             // single instance on the session bus
  bool mock_capture_devices = false;  // WebKit's fake microphone and camera; tests only, never for the product
  // An answer longer than this is not the argument of one script call: it
  // goes in pieces of at most reply_piece_size bytes, each the argument of
  // a call of its own, at most reply_pieces_in_flight of one answer with
  // the page at once, a few answers at a time. A script call's argument
  // becomes a script value in this process first, and one of tens of
  // megabytes stays here long after.
  std::size_t direct_reply_limit = std::size_t{1} << 20;
  std::size_t reply_piece_size = std::size_t{1} << 20;
  std::size_t reply_pieces_in_flight = 2;
  // Far above any real answer (the engine's lines stop at 64 MiB): a larger
  // one is answered with an error instead.
  std::size_t max_reply_text = std::size_t{128} << 20;
  // All answers on their way to the page together (made, not yet taken by
  // the web view): far above one real answer. An answer that would pass it
  // is answered with the same error, so a burst of large answers while the
  // page is slow does not pile up in memory.
  std::size_t max_waiting_reply_bytes = std::size_t{256} << 20;
};

class Shell : public AppHandle, public DialogHost {
 public:
  // Nothing when the shell cannot be built; `error`, when given, then says why.
  static std::shared_ptr<Shell> create(ShellConfig config, ShellHooks hooks, ShellOptions options,
                                       std::string* error = nullptr);
  ~Shell() override = default;

  // Runs the GTK main loop until the application quits; the exit status.
  virtual int run() = 0;

  // Main thread. Unminimise, show and focus the window "main"; nothing when
  // it does not exist.
  virtual void focus_main_window() = 0;
  virtual bool has_main_window() const = 0;

  // Queues fn for the main thread, in order with replies and events.
  void post_to_main(std::function<void()> fn) override = 0;

  // Main thread: the window "main" as the parent of native dialogs, or null.
  GtkWindow* dialog_parent() override = 0;

  // Quit the main loop (main thread).
  virtual void quit() = 0;
};

}  // namespace talmira::platform
