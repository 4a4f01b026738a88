// What the window does when its web process ends: a process that ended on
// its own (a crash, killed, past its memory limit) takes the page with it,
// and the page is loaded anew with the core's state kept, unless it keeps
// ending: the kMaxEnds-th end within kWindow is not followed by a load, and
// the window says so above the blank page, with a button that loads it
// again (the count starts afresh then). Ended by the program (at quit) it
// stays ended.
//
// PageRecovery counts without GTK; show_page_stopped puts the message in
// the window. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace talmira::platform {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Next { Stay, Reload, Stop };

  // The web process ended for `reason` at `now`: what the window does.
  // Logged.
  Next ended(WebKitWebProcessTerminationReason reason, Clock::time_point now = Clock::now());
  // The user asked for the page again.
  void restart() { ends_.clear(); }

 private:
  std::deque<Clock::time_point> ends_;
};

// The message that the page stopped, above the web view in `window`, shown
// again when it is there already (`bar`: null the first time, then the one
// made); `reload` runs on its button.
void show_page_stopped(GtkWindow* window, WebKitWebView* view, GtkWidget*& bar, std::function<void()> reload);

}  // namespace talmira::platform
