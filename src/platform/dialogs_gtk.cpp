// GTK implementation of the dialog facility.
//
// Where the session has the desktop's file chooser portal
// (org.freedesktop.portal.FileChooser) and it can show the form asked for,
// the dialog is the desktop's own, asked for over D-Bus. Elsewhere it is
// GTK's file chooser dialog inside the program, with the location entry's
// inline completion kept off: in GTK 3.24 every character typed there with
// it on leaves a dead source on the main context for good, which every turn
// of the main loop walks from then on. The entry's list of completions
// stays.
#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/dialogs.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::dialogs";

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Activating the portal on the first call can take a while; a portal that
// answers nothing in this time counts as none.
constexpr int kPortalCheckMs = 10000;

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

const char* accept_label(DialogForm form) {
  switch (form) {
    case DialogForm::ChooseFolder: return "_Выбрать";
    case DialogForm::SaveFile: return "_Сохранить";
    case DialogForm::OpenFile:
    case DialogForm::OpenFiles: break;
  }
  return "_Открыть";
}

DialogEntry entry_for(GFile* file) {
  DialogEntry e;
  if (gchar* path = g_file_get_path(file)) {
    e.path = std::string(path);
    g_free(path);
  }
  return e;
}

// One dialog in flight: what was asked, the answer's sender and the window
// it is modal to (held until the answer is in).
struct Job {
  DialogRequest request;
  runtime::Sender<DialogAnswer> answer;
  GtkWindow* parent = nullptr;
  // The portal's side: the bus, the Response subscription, the parent's
  // exported Wayland handle.
  GDBusConnection* bus = nullptr;
  guint response_sub = 0;
  std::string handle;  // the request's object path
  bool exported = false;

  ~Job() {
    if (response_sub != 0) g_dbus_connection_signal_unsubscribe(bus, response_sub);
    if (bus != nullptr) g_object_unref(bus);
#ifdef GDK_WINDOWING_WAYLAND
    if (exported && parent != nullptr && gtk_widget_get_window(GTK_WIDGET(parent)) != nullptr)
      gdk_wayland_window_unexport_handle(gtk_widget_get_window(GTK_WIDGET(parent)));
#endif
    if (parent != nullptr) g_object_unref(parent);
  }
};

// --- GTK's own dialog ---------------------------------------------------------

constexpr const char* kGuarded = "talmira-inline-completion-off";

void keep_inline_off(GtkEntryCompletion* completion) {
  if (gtk_entry_completion_get_inline_completion(completion))
    gtk_entry_completion_set_inline_completion(completion, FALSE);
}

// The file chooser turns inline completion on again whenever its entry's
// folder has loaded: each time, it goes off again at once.
void on_inline_changed(GObject* completion, GParamSpec*, gpointer) {
  keep_inline_off(GTK_ENTRY_COMPLETION(completion));
}

void guard_entry(GtkWidget* widget) {
  if (!GTK_IS_ENTRY(widget)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
  if (completion == nullptr) return;
  if (g_object_get_data(G_OBJECT(completion), kGuarded) == nullptr) {
    g_object_set_data(G_OBJECT(completion), kGuarded, GINT_TO_POINTER(1));
    g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(on_inline_changed), nullptr);
  }
  keep_inline_off(completion);
}

void guard_tree(GtkWidget* widget, gpointer) {
  guard_entry(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), guard_tree, nullptr);
}

// The chooser makes its location entry when the user first types or
// presses Ctrl+L, and anew later: every entry that comes into a file
// chooser dialog is guarded as it arrives.
gboolean on_hierarchy_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n == 0) return TRUE;
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
  if (widget != nullptr && GTK_IS_ENTRY(widget) && GTK_IS_FILE_CHOOSER_DIALOG(gtk_widget_get_toplevel(widget)))
    guard_entry(widget);
  return TRUE;  // stays for the life of the process
}

void watch_new_entries() {
  static bool installed = false;  // main thread only
  if (installed) return;
  installed = true;
  g_signal_add_emission_hook(g_signal_lookup("hierarchy-changed", GTK_TYPE_WIDGET), 0, on_hierarchy_changed, nullptr,
                             nullptr);
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<Job*>(data);
  g_signal_handlers_disconnect_by_data(dialog, job);
  DialogAnswer out;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l != nullptr; l = l->next) out.push_back(entry_for(G_FILE(l->data)));
    g_slist_free_full(files, g_object_unref);
  }
  job->answer.send(std::move(out));
  delete job;
  gtk_widget_hide(GTK_WIDGET(dialog));
  // The dialog goes once the event that answered it has been handled.
  g_idle_add(+[](gpointer p) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(p));
    g_object_unref(p);
    return G_SOURCE_REMOVE;
  }, dialog);
}

void show_gtk_dialog(std::unique_ptr<Job> job) {
  const DialogRequest& r = job->request;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (r.form == DialogForm::ChooseFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (r.form == DialogForm::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  gboolean use_header = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-dialogs-use-header", &use_header, nullptr);
  GtkWidget* dialog = GTK_WIDGET(g_object_new(GTK_TYPE_FILE_CHOOSER_DIALOG, "title", r.title.c_str(), "action", action,
                                              "use-header-bar", use_header, nullptr));
  g_object_ref_sink(dialog);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Отмена", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label(r.form), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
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
  if (job->parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), job->parent);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  watch_new_entries();
  guard_tree(dialog, nullptr);
  Job* raw = job.release();
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), raw);
  // Destroyed with its window before any answer: the answer is lost.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
    g_signal_handlers_disconnect_by_data(w, data);
    delete static_cast<Job*>(data);
    g_object_unref(w);
  }), raw);
  gtk_window_present(GTK_WINDOW(dialog));
}

// --- the portal ---------------------------------------------------------------

// Whether the portal of this version (0: none) shows the dialog asked for
// with all it asks.
bool portal_can_show(guint32 version, DialogForm form, bool start_dir) {
  if (version == 0) return false;
  // Folders came in version 3, a start folder for the open forms in 4.
  if (form == DialogForm::ChooseFolder && version < 3) return false;
  if (start_dir && form != DialogForm::SaveFile && version < 4) return false;
  return true;
}

GVariant* portal_filter(const DialogFilter& f) {
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const std::string& ext : f.extensions) g_variant_builder_add(&patterns, "(us)", 0u, any_case_pattern(ext).c_str());
  return g_variant_new("(sa(us))", f.name.c_str(), &patterns);
}

std::string request_token() {
  static std::atomic<unsigned> counter{0};
  char buf[48];
  std::snprintf(buf, sizeof buf, "talmira%u", counter.fetch_add(1) + 1);
  return buf;
}

// The object path the portal gives the request made with `token`.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  guint32 response = 2;
  GVariant* results = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    job->answer.send({});  // an answer of another shape: a cancel
    return;
  }
  g_variant_get(params, "(u@a{sv})", &response, &results);
  DialogAnswer out;
  if (response == 0) {
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr) {
      for (const gchar** u = uris; *u != nullptr; ++u) {
        GFile* file = g_file_new_for_uri(*u);
        out.push_back(entry_for(file));
        g_object_unref(file);
      }
      g_free(uris);
    }
  }
  g_variant_unref(results);
  job->answer.send(std::move(out));
}

void on_portal_called(GObject* source, GAsyncResult* res, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply != nullptr) {
    // The answer comes in the request's Response. A portal older than
    // request tokens names the request itself.
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (job->handle != handle) {
      g_dbus_connection_signal_unsubscribe(job->bus, job->response_sub);
      job->handle = handle;
      job->response_sub = g_dbus_connection_signal_subscribe(job->bus, kPortalName, kRequestInterface, "Response",
                                                             handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             on_portal_response, job, nullptr);
    }
    g_variant_unref(reply);
    return;
  }
  // The portal went between the look and the call: GTK's own dialog.
  log::get(kTarget).warn("the desktop's file dialog could not be shown ({}); showing GTK's own", err->message);
  g_error_free(err);
  g_dbus_connection_signal_unsubscribe(job->bus, job->response_sub);
  job->response_sub = 0;
  show_gtk_dialog(std::unique_ptr<Job>(job));
}

void call_portal(std::unique_ptr<Job> job, const std::string& parent_handle) {
  const DialogRequest& r = job->request;
  const std::string token = request_token();
  // Subscribed before the call, so that no answer can come before it.
  job->handle = request_path(job->bus, token);
  job->response_sub = g_dbus_connection_signal_subscribe(
      job->bus, kPortalName, kRequestInterface, "Response", job->handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, job.get(), nullptr);

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "accept_label", g_variant_new_string(accept_label(r.form)));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(job->parent != nullptr));
  if (r.form == DialogForm::OpenFiles) g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  if (r.form == DialogForm::ChooseFolder) g_variant_builder_add(&opts, "{sv}", "directory", g_variant_new_boolean(TRUE));
  if (!r.filters.empty()) {
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    for (const DialogFilter& f : r.filters) g_variant_builder_add_value(&filters, portal_filter(f));
    g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&filters));
    g_variant_builder_add(&opts, "{sv}", "current_filter", portal_filter(r.filters.front()));
  }
  if (r.start_dir) g_variant_builder_add(&opts, "{sv}", "current_folder", g_variant_new_bytestring(r.start_dir->c_str()));
  if (r.form == DialogForm::SaveFile && r.suggested_name)
    g_variant_builder_add(&opts, "{sv}", "current_name", g_variant_new_string(r.suggested_name->c_str()));

  const char* method = r.form == DialogForm::SaveFile ? "SaveFile" : "OpenFile";
  Job* raw = job.release();
  g_dbus_connection_call(raw->bus, kPortalName, kPortalPath, kChooserInterface, method,
                         g_variant_new("(ss@a{sv})", parent_handle.c_str(), r.title.c_str(), g_variant_builder_end(&opts)),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_portal_called, raw);
}

// The parent window as the portal names it: "x11:<id>", "wayland:<handle>",
// or "" when there is none.
void with_parent_handle(std::unique_ptr<Job> job) {
  GdkWindow* w = job->parent ? gtk_widget_get_window(GTK_WIDGET(job->parent)) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (w != nullptr && GDK_IS_X11_WINDOW(w)) {
    char handle[40];
    std::snprintf(handle, sizeof handle, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(w)));
    call_portal(std::move(job), handle);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (w != nullptr && GDK_IS_WAYLAND_WINDOW(w)) {
    Job* raw = job.release();
    auto exported = +[](GdkWindow*, const char* handle, gpointer data) {
      std::unique_ptr<Job> j(static_cast<Job*>(data));
      j->exported = true;
      call_portal(std::move(j), std::string("wayland:") + handle);
    };
    if (gdk_wayland_window_export_handle(w, exported, raw, nullptr)) return;
    job.reset(raw);
  }
#endif
  call_portal(std::move(job), "");
}

void on_portal_version(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  guint32 version = 0;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    g_error_free(err);  // no portal, or none that shows file dialogs
  }
  if (!portal_can_show(version, job->request.form, job->request.start_dir.has_value())) {
    show_gtk_dialog(std::move(job));
    return;
  }
  with_parent_handle(std::move(job));
}

void show_on_main(std::unique_ptr<Job> job) {
  GError* err = nullptr;
  job->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (job->bus == nullptr) {
    g_error_free(err);
    show_gtk_dialog(std::move(job));
    return;
  }
  Job* raw = job.release();
  g_dbus_connection_call(raw->bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kChooserInterface, "version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalCheckMs, nullptr, on_portal_version, raw);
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
    auto job = std::make_unique<Job>();
    job->request = std::move(request);
    job->answer = std::move(tx);
    auto holder = std::make_shared<std::unique_ptr<Job>>(std::move(job));
    std::weak_ptr<DialogHost> weak = host_;
    host->post_to_main([holder, weak] {
      auto h = weak.lock();
      if (!h || !*holder) return;
      std::unique_ptr<Job> j = std::move(*holder);
      if (GtkWindow* parent = h->dialog_parent()) j->parent = GTK_WINDOW(g_object_ref(parent));
      show_on_main(std::move(j));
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
