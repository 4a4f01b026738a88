// A minimal X drag-and-drop source (XDND version 5) offering file URIs, to
// drag files onto the program's window from outside the way a file manager
// does.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talmira::e2e {

class XdndSource {
 public:
  // Opens its own connection to $DISPLAY and a source window.
  XdndSource();
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The top-level window titled `title`; its root position and size.
  // Waits up to 15 s for a window to carry that title (a busy machine may
  // map or title the program's window late).
  bool find_target(const std::string& title);
  std::pair<int, int> target_origin() const { return {tx_, ty_}; }

  // Each step answers the target's requests while it waits; false when the
  // target does not answer before the time limit.
  bool enter(const std::vector<std::string>& paths, int root_x, int root_y);
  bool move(int root_x, int root_y);
  bool drop();
  void leave();

 private:
  bool find_target_now(const std::string& title);
  bool position(int root_x, int root_y);
  void send(unsigned long type, long l1, long l2, long l3, long l4);
  // Pumps events until pred(), serving selection requests; false on time-out.
  template <class Pred>
  bool serve_until(Pred pred, int ms);

  void* display_ = nullptr;
  unsigned long source_ = 0, target_ = 0;
  int tx_ = 0, ty_ = 0;
  std::string uri_list_;
  bool status_seen_ = false, accepted_ = false, finished_ = false;
};

}  // namespace talmira::e2e
