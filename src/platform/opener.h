// Handing files, folders and links to the desktop.
#pragma once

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
  // Shows the item selected in its folder in the file manager.
  virtual Result<void, std::string> reveal(const std::string& path) = 0;
};

// GIO: the default application of the file's content type (a folder is
// inode/directory); revealing asks org.freedesktop.FileManager1.ShowItems
// on the session bus and, when nobody answers, opens the containing folder.
// Any thread; blocks for at most the D-Bus call's time-out.
std::shared_ptr<Opener> make_desktop_opener();

}  // namespace talmira::platform
