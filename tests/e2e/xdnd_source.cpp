/*
 * Plays the dragging side of an XDND drag over its own X connection, and answers the target's
 * requests in the same thread. find_target must succeed first, because it sets the window that
 * send writes to. Then enter builds the file list, takes the drag selection and sends the first
 * position; move and drop follow, or leave to give up. Replies are read only inside serve_until,
 * which sets the flags that position and drop wait for, so the target gets the file list only
 * while one of those waits is running.
 */
#include "e2e/xdnd_source.h"

#include <chrono>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talmira::e2e {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
Atom atom(void* d, const char* name) { return XInternAtom(dpy(d), name, False); }

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  // Unsigned, because a negative char would print as FFFFFFD1 and be cut to fit buf.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}
}  // namespace

XdndSource::XdndSource() {
  // On a busy machine XOpenDisplay now and then fails at once although the
  // server is there and the next try connects (see single_instance_test):
  // it is tried again for a while.
  Display* d = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((d = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // display_ stays null and ok() tells the caller, who must not go on to the other steps.
  if (!d) return;
  display_ = d;
  source_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  long version = 5;
  XChangeProperty(d, source_, atom(d, "XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  XSync(d, False);
}

XdndSource::~XdndSource() {
  if (display_) XCloseDisplay(dpy(display_));
}

bool XdndSource::find_target(const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!find_target_now(title)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool XdndSource::find_target_now(const std::string& title) {
  Display* d = dpy(display_);
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  // Zero means not found: it ends the loop below at the first match and drops a window from an
  // earlier search.
  target_ = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n && !target_; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 256 bytes of a title are read and a longer one
    // does not match.
    if (XGetWindowProperty(d, kids[i], atom(d, "_NET_WM_NAME"), 0, 64, False, atom(d, "UTF8_STRING"), &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), count) == title) target_ = kids[i];
      XFree(data);
    }
  }
  if (kids) XFree(kids);
  if (!target_) return false;
  Window child;
  XTranslateCoordinates(d, target_, DefaultRootWindow(d), 0, 0, &tx_, &ty_, &child);
  return true;
}

void XdndSource::send(unsigned long type, long l1, long l2, long l3, long l4) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d;
  ev.xclient.window = target_;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(source_);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, target_, False, NoEventMask, &ev);
  // Needed for leave, which reads no events afterwards: without it the message could stay in
  // Xlib's buffer.
  XFlush(d);
}

template <class Pred>
bool XdndSource::serve_until(Pred pred, int ms) {
  Display* d = dpy(display_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // XPending also flushes and does not block, so XNextEvent is called only when an event is
    // there and the deadline keeps its hold.
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None tells the requestor that the conversion is refused; it stays so for targets other
        // than the URI list.
        reply.xselection.property = None;
        if (r.target == atom(display_, "text/uri-list")) {
          // Older requestors name no property, and by convention the target atom then serves as
          // its name.
          Atom prop = r.property != None ? r.property : r.target;
          XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri_list_.data()), static_cast<int>(uri_list_.size()));
          reply.xselection.property = prop;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (ev.type == ClientMessage) {
        if (ev.xclient.message_type == atom(display_, "XdndStatus")) {
          status_seen_ = true;
          accepted_ = (ev.xclient.data.l[1] & 1) != 0;
        } else if (ev.xclient.message_type == atom(display_, "XdndFinished")) {
          finished_ = true;
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool XdndSource::position(int x, int y) {
  // Cleared before sending, or the status of an earlier position would end this wait at once. True
  // means that the target answered, be it yes or no.
  status_seen_ = false;
  // The root point is packed into one long: x 300 and y 200 give 0x012C00C8. A negative y would
  // overwrite the bits of x.
  send(atom(display_, "XdndPosition"), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
       static_cast<long>(atom(display_, "XdndActionCopy")));
  return serve_until([&] { return status_seen_; }, 10000);
}

bool XdndSource::enter(const std::vector<std::string>& paths, int x, int y) {
  Display* d = dpy(display_);
  uri_list_.clear();
  for (const auto& p : paths) uri_list_ += file_uri(p) + "\r\n";
  // Owned before the enter message, since the target may ask for the list as soon as it hears of
  // the drag.
  XSetSelectionOwner(d, atom(display_, "XdndSelection"), source_, CurrentTime);
  // The top byte is the protocol version; the low bit left clear says that the types offered, here
  // one, fit in this message.
  send(atom(display_, "XdndEnter"), 5L << 24, static_cast<long>(atom(display_, "text/uri-list")), 0, 0);
  return position(x, y);
}

bool XdndSource::move(int x, int y) { return position(x, y); }

bool XdndSource::drop() {
  finished_ = false;
  send(atom(display_, "XdndDrop"), 0, CurrentTime, 0, 0);
  // The target may fetch the file list only now, so the selection has to be served during this
  // wait too.
  return serve_until([&] { return finished_; }, 10000);
}

void XdndSource::leave() { send(atom(display_, "XdndLeave"), 0, 0, 0, 0); }

}  // namespace talmira::e2e
