// Native file and folder dialogs: what the dialog commands ask of the
// desktop, and the GTK facility that shows them.
//
// A dialog is described by a DialogRequest and shown by a DialogFacility.
// show() returns at once; the answer comes through the one-shot it hands
// back. The receiver sees "closed" when the answer is lost (the dialog could
// not be shown, the application went away): callers treat that, and an
// empty answer, as a cancel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/oneshot.h"

typedef struct _GtkWindow GtkWindow;

namespace talmira::platform {

enum class DialogForm { OpenFile, OpenFiles, ChooseFolder, SaveFile };

// A named filter. Extensions are given without the dot and match in any
// letter case; "*" stands for every file.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  DialogForm form = DialogForm::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;          // in the order shown
  std::optional<std::string> start_dir;       // none: the system chooses
  std::optional<std::string> suggested_name;  // save form only
};

// One chosen item: its local path (raw bytes as the file system names it),
// or none when the item is not a local file (a remote location).
struct DialogEntry {
  std::optional<std::string> path;
};

// The chosen items in the dialog's order; empty when cancelled.
using DialogAnswer = std::vector<DialogEntry>;

class DialogFacility {
 public:
  virtual ~DialogFacility() = default;
  // Any thread. Never blocks on the user.
  virtual runtime::Receiver<DialogAnswer> show(DialogRequest request) = 0;
};

// What the GTK dialogs need of the shell.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Any thread: queues fn for the main thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Main thread: the window the dialogs are modal to, or null when there is
  // none.
  virtual GtkWindow* dialog_parent() = 0;
};

// The desktop's file chooser portal where the session has one that can show
// the form, else GTK's own file chooser dialog; asked for, shown and
// answered on the main thread. The save form asks before replacing an
// existing file. Holds the host weakly: once the host is gone every dialog
// counts as lost.
std::shared_ptr<DialogFacility> make_gtk_dialogs(std::weak_ptr<DialogHost> host);

}  // namespace talmira::platform
