// Handing files, folders and links to the desktop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace talmira::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a local file or folder with the desktop's default application for
  // its type. The error is a text for the log.
  virtual Result<void, std::string> open_path(const std::string& path) = 0;
  // Opens a link in the default browser.
  virtual Result<void, std::string> open_url(const std::string& url) = 0;
  // Shows the item selected in its folder in the file manager. The outcome
  // comes through `done`, once, on any thread (possibly before the call
  // returns); the caller is not held while the file manager takes its time.
  using Outcome = std::function<void(Result<void, std::string>)>;
  virtual void reveal(const std::string& path, Outcome done) = 0;
};

// GIO: the default application of the file's content type (a folder is
// inode/directory); revealing asks org.freedesktop.FileManager1.ShowItems
// on the session bus and waits for its answer (a file manager started by
// the call can take seconds) on a thread of the opener's own, where any
// number of calls wait together. The containing folder is opened instead
// only when there is no file manager on the bus or it answers an error; one
// that does not answer within kRevealAnswerLimitMs fails the reveal without
// opening anything, since it may still show the item. Any thread; opening
// blocks for the launch only.
std::shared_ptr<Opener> make_desktop_opener();
inline constexpr int kRevealAnswerLimitMs = 120000;

}  // namespace talmira::platform
