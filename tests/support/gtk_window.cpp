#include "support/gtk_window.h"

#include <cstdlib>

namespace talmira::testing {

WebKitWebView* find_web_view(GtkWindow** window_out) {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* l = tops; l; l = l->next) {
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
  g_idle_add(+[](gpointer f) -> gboolean {
    *static_cast<bool*>(f) = true;
    return G_SOURCE_REMOVE;
  }, &flag);
}

}  // namespace talmira::testing
