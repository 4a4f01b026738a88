// GTK implementation of the dialog facility.
#include <gtk/gtk.h>

#include <cctype>

#include "base/log.h"
#include "platform/dialogs.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::dialogs";

// "xlsx" -> "*.[xX][lL][sS][xX]": GTK 3 patterns match case-sensitively.
std::string any_case_pattern(const std::string& ext) {
  if (ext == "*") return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '\\';
      p += static_cast<char>(c);
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// One dialog in flight: owns the native dialog and the answer's sender.
struct Job {
  DialogRequest request;
  runtime::Sender<DialogAnswer> answer;
  GtkFileChooserNative* native = nullptr;

  ~Job() {
    if (native != nullptr) g_object_unref(native);
  }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job*>(data);
  DialogAnswer out;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l != nullptr; l = l->next) {
      DialogEntry e;
      if (gchar* path = g_file_get_path(G_FILE(l->data))) {
        e.path = std::string(path);
        g_free(path);
      }
      out.push_back(std::move(e));
    }
    g_slist_free_full(files, g_object_unref);
  }
  job->answer.send(std::move(out));
  // The job (and with it the dialog) goes once this handler has returned.
  g_idle_add(+[](gpointer p) -> gboolean {
    delete static_cast<Job*>(p);
    return G_SOURCE_REMOVE;
  }, job);
}

void show_on_main(std::unique_ptr<Job> job, GtkWindow* parent) {
  const DialogRequest& r = job->request;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Открыть";
  switch (r.form) {
    case DialogForm::OpenFile:
    case DialogForm::OpenFiles: break;
    case DialogForm::ChooseFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Выбрать";
      break;
    case DialogForm::SaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Сохранить";
      break;
  }
  job->native = gtk_file_chooser_native_new(r.title.c_str(), parent, action, accept, "_Отмена");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->native);
  for (const DialogFilter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (r.start_dir) gtk_file_chooser_set_current_folder(chooser, r.start_dir->c_str());
  if (r.form == DialogForm::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (r.form == DialogForm::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (r.suggested_name) gtk_file_chooser_set_current_name(chooser, r.suggested_name->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(job->native), parent != nullptr);
  Job* raw = job.release();
  g_signal_connect(raw->native, "response", G_CALLBACK(on_response), raw);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->native));
}

class GtkDialogs final : public DialogFacility {
 public:
  explicit GtkDialogs(std::weak_ptr<DialogHost> host) : host_(std::move(host)) {}

  runtime::Receiver<DialogAnswer> show(DialogRequest request) override {
    auto [tx, rx] = runtime::oneshot<DialogAnswer>();
    auto host = host_.lock();
    if (!host) {
      log::get(kTarget).warn("no window to show the dialog \"{}\" in", request.title);
      return std::move(rx);  // the sender goes: the answer is lost
    }
    // std::function needs a copyable closure: the job travels in a shared
    // holder and is taken out once on the main thread.
    auto holder = std::make_shared<std::unique_ptr<Job>>(new Job{std::move(request), std::move(tx), nullptr});
    std::weak_ptr<DialogHost> weak = host_;
    host->post_to_main([holder, weak] {
      auto h = weak.lock();
      if (!h || !*holder) return;
      show_on_main(std::move(*holder), h->dialog_parent());
    });
    return std::move(rx);
  }

 private:
  std::weak_ptr<DialogHost> host_;
};

}  // namespace

std::shared_ptr<DialogFacility> make_gtk_dialogs(std::weak_ptr<DialogHost> host) {
  return std::make_shared<GtkDialogs>(std::move(host));
}

}  // namespace talmira::platform
