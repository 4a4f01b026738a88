// Files dragged over and dropped onto the web view, as the core sees them:
// enter (with the items), over, drop (with the items) and leave, each with
// its position in physical pixels. Other drags are left to the web view.
// Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace talmira::platform {

class FileDrag {
 public:
  using Handler = std::function<void(DragType, std::vector<std::string> paths,
                                     std::optional<std::pair<double, double>> position)>;

  // Takes every file drag of `view` (our handlers run before the view's own
  // class handlers). The object must outlive the view's signals: the shell
  // keeps it as long as itself.
  FileDrag(WebKitWebView* view, Handler handler);
  ~FileDrag();
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

 private:
  static bool is_file_drag(GdkDragContext* dc);
  std::pair<double, double> physical(int x, int y) const;
  void cancel_pending_leave();

  WebKitWebView* view_;
  Handler handler_;
  bool inside_ = false;
  bool entered_ = false;
  bool dropping_ = false;
  std::pair<double, double> pos_{0, 0};
  guint leave_source_ = 0;
};

// Paths of a text/uri-list selection (file: URIs only), in order.
std::vector<std::string> selection_paths(GtkSelectionData* data);

}  // namespace talmira::platform
