/*
 * Searches GTK's toplevel list for a web view or a mapped window, polls a file chooser's path bar
 * through pump_main_loop_until, redirects the home variables, and queues callbacks on the default
 * main context. The widget walks pass a pointer to a local struct into a C callback, which holds
 * because gtk_container_forall finishes before the struct goes out of scope. The timeout and idle
 * callbacks run after their function has returned, so they work on heap state or on the caller's
 * flag.
 */
#include "support/gtk_window.h"

#include <cstdlib>
#include <string>

#include "support/main_loop.h"

namespace talmira::testing {

WebKitWebView* find_web_view(GtkWindow** window_out) {
  // The list itself belongs to the caller, the widgets in it do not: g_list_free releases only the
  // links, and the view returned carries no reference of its own.
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* l = tops; l; l = l->next) {
    // Only the window's direct child is looked at; a web view inside a box would not be found.
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      view = WEBKIT_WEB_VIEW(child);
      if (window_out) *window_out = GTK_WINDOW(l->data);
    }
  }
  g_list_free(tops);
  return view;
}

GtkWidget* shown_toplevel(GType type) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

namespace {

GtkWidget* find_path_bar(GtkWidget* widget) {
  // GTK keeps this type private, so it is looked up by name, once, on the first call; 0 means no
  // such type is registered yet.
  static const GType path_bar = g_type_from_name("GtkPathBar");
  if (path_bar != 0 && G_TYPE_CHECK_INSTANCE_TYPE(widget, path_bar)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    GtkWidget* found = nullptr;
  } search;
  // Unlike gtk_container_foreach, forall also visits internal children, where composite widgets
  // keep their parts. It cannot be stopped early, so after a match the callback skips the
  // remaining children.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer p) {
        auto* s = static_cast<Search*>(p);
        if (s->found == nullptr) s->found = find_path_bar(child);
      },
      &search);
  return search.found;
}

// The path bar's folder buttons: a label (a folder), an image (the root),
// or a box of an image and a label (home and desktop, whose icon is looked
// up).
struct PathBarState {
  bool current_shown = false;  // the active button names the current folder
  bool icons_pending = false;  // a home or desktop button without its icon
  std::string buttons;         // what was seen, for a message
};

PathBarState path_bar_state(GtkWidget* bar, const std::string& current_name, bool current_is_root) {
  struct Walk {
    const std::string& name;
    bool root;
    PathBarState state;
  } walk{current_name, current_is_root, {}};
  gtk_container_forall(
      GTK_CONTAINER(bar),
      +[](GtkWidget* button, gpointer p) {
        auto* w = static_cast<Walk*>(p);
        if (!GTK_IS_TOGGLE_BUTTON(button)) return;  // the sliders
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
        GtkWidget* label = nullptr;
        GtkWidget* image = nullptr;
        bool looked_up = false;
        if (GTK_IS_LABEL(child)) label = child;
        if (GTK_IS_IMAGE(child)) image = child;
        if (GTK_IS_BOX(child)) {
          looked_up = true;
          GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
          for (GList* l = parts; l; l = l->next) {
            if (GTK_IS_LABEL(l->data)) label = GTK_WIDGET(l->data);
            if (GTK_IS_IMAGE(l->data)) image = GTK_WIDGET(l->data);
          }
          g_list_free(parts);
        }
        const bool empty = image != nullptr && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_EMPTY;
        // An empty image counts as pending only inside a box; a button that is a bare image never
        // holds up the wait.
        if (looked_up && empty) w->state.icons_pending = true;
        const bool active = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button));
        // An active folder button labelled docs adds " [*docs]"; an inactive box button labelled
        // ana with an empty image adds " [ana no icon]".
        w->state.buttons += std::string(active ? " [*" : " [") + (label ? gtk_label_get_text(GTK_LABEL(label)) : "") +
                            (image ? (empty ? " no icon" : " icon") : "") + "]";
        if (!active) return;
        if (label != nullptr && w->name == gtk_label_get_text(GTK_LABEL(label))) w->state.current_shown = true;
        // The root's button has no label to compare, so it matches only when the caller found the
        // folder to be "/".
        if (label == nullptr && image != nullptr && w->root) w->state.current_shown = true;
      },
      &walk);
  return walk.state;
}

}  // namespace

bool wait_for_settled_chooser(GtkWidget* dialog, std::chrono::seconds limit) {
  // Null or another kind of widget fails at once, without running the main loop.
  if (dialog == nullptr || !GTK_IS_FILE_CHOOSER(dialog)) return false;
  std::string last;
  const bool settled = pump_main_loop_until(
      [&] {
        GtkWidget* bar = find_path_bar(dialog);
        if (bar == nullptr) return true;  // no path bar: nothing looks icons up
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        if (folder == nullptr) return true;  // recent files: no folder's buttons being made
        gchar* name = g_filename_display_basename(folder);
        const PathBarState state = path_bar_state(bar, name, std::string(folder) == "/");
        last = std::string("folder ") + folder + ":" + state.buttons;
        // The state and the message hold copies by now, so both GLib strings can go.
        g_free(name);
        g_free(folder);
        return state.current_shown && !state.icons_pending;
      },
      limit);
  if (!settled) g_printerr("file chooser's path bar not settled: %s\n", last.c_str());
  return settled;
}

// A home of /tmp/h gives XDG_DATA_HOME=/tmp/h/data, replacing any earlier value. GLib remembers
// these folders once it has read them, so call this before anything asks for them.
void use_home(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
}

void run_when_ready(const bool& ready, std::function<void()> body) {
  struct Starter {
    const bool* ready;
    std::function<void()> run;
  };
  // The destroy callback frees the Starter however the source ends, so the body's captures are
  // released even if it never ran.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Starter*>(p);
        if (!*s->ready) return G_SOURCE_CONTINUE;
        s->run();
        return G_SOURCE_REMOVE;
      },
      new Starter{&ready, std::move(body)}, +[](gpointer p) { delete static_cast<Starter*>(p); });
}

void set_when_idle(bool& flag) {
  // Idle sources have a lower priority than default ones, so default work that is ready goes
  // first.
  g_idle_add(+[](gpointer f) -> gboolean {
    *static_cast<bool*>(f) = true;
    return G_SOURCE_REMOVE;
  }, &flag);
}

}  // namespace talmira::testing
