/*
 * Turns the GTK drag signals of the web view into Enter, Over, Drop and Leave calls of one
 * handler. The first motion asks for the URI list, and Enter is reported when drag-data-received
 * brings it; later motions give Over. A drop asks for the list again, and dropping_ tells the
 * receiving handler which of the two requests it is answering. Leave is put off to an idle source,
 * which a following motion or drop cancels. The flags and the last position are shared by all the
 * handlers, which run on the main thread.
 */
#include "platform/shell/gtk_drag.h"

#include "platform/glib_owned.h"

namespace talmira::platform {

FileDrag::FileDrag(WebKitWebView* view, Handler handler) : view_(view), handler_(std::move(handler)) {
  // Null once the view has gone, so that the destructor knows whether
  // there is anything to disconnect from.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer self) -> gboolean {
                     auto* s = static_cast<FileDrag*>(self);
                     // FALSE leaves a drag without files to the view's own handling.
                     if (!is_file_drag(dc)) return FALSE;
                     s->cancel_pending_leave();
                     s->pos_ = s->physical(x, y);
                     if (!s->inside_) {
                       // Set before the data is asked for, since the receiving handler ignores
                       // data while inside_ is false. Until that data has come, motions report no
                       // Over, so Over never precedes Enter.
                       s->inside_ = true;
                       s->dropping_ = false;
                       gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                     } else if (s->entered_) {
                       s->handler_(DragType::Over, {}, s->pos_);
                     }
                     // A handler that returns TRUE for drag-motion has to give the drag's status
                     // itself, on each motion.
                     gdk_drag_status(dc, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, guint, gpointer self) {
                     auto* s = static_cast<FileDrag*>(self);
                     if (!is_file_drag(dc) || !s->inside_) return;
                     // GTK sends a leave before every drop: decide once the
                     // main loop is idle again.
                     s->cancel_pending_leave();
                     s->leave_source_ = g_idle_add(+[](gpointer self) -> gboolean {
                       auto* s = static_cast<FileDrag*>(self);
                       // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first
                       // and cancel_pending_leave() cannot remove it a second time.
                       s->leave_source_ = 0;
                       // During a drop inside_ must stay set, or the dropped data would be ignored
                       // when it arrives.
                       if (s->dropping_) return G_SOURCE_REMOVE;
                       s->inside_ = false;
                       s->entered_ = false;
                       s->handler_(DragType::Leave, {}, std::nullopt);
                       return G_SOURCE_REMOVE;
                     }, s);
                     // Keeps the view's own handler from acting on a leave that may turn out to be
                     // part of a drop.
                     g_signal_stop_emission_by_name(s->view_, "drag-leave");
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer self) -> gboolean {
                     auto* s = static_cast<FileDrag*>(self);
                     if (!is_file_drag(dc)) return FALSE;
                     s->cancel_pending_leave();
                     s->dropping_ = true;
                     s->pos_ = s->physical(x, y);
                     gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     auto* s = static_cast<FileDrag*>(self);
                     if (!is_file_drag(dc) || !s->inside_) return;
                     g_signal_stop_emission_by_name(s->view_, "drag-data-received");
                     std::vector<std::string> paths = selection_paths(data);
                     if (s->dropping_) {
                       // The state is reset before the handler runs, so the next motion starts a
                       // new drag with its own Enter.
                       s->inside_ = false;
                       s->entered_ = false;
                       s->dropping_ = false;
                       s->handler_(DragType::Drop, std::move(paths), s->pos_);
                       // Success without deletion: the source is told to keep its files.
                       gtk_drag_finish(dc, TRUE, FALSE, time);
                     } else if (!s->entered_) {
                       s->entered_ = true;
                       s->handler_(DragType::Enter, std::move(paths), s->pos_);
                     }
                   }),
                   this);
}

// The view may outlive this (and the shell that made it): its handlers no
// longer call into it.
FileDrag::~FileDrag() {
  // The idle source holds a bare pointer to this object, so it goes first, even when the view has
  // already gone.
  cancel_pending_leave();
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  // Otherwise GObject would write null into view_ after this object's memory is freed.
  g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

bool FileDrag::is_file_drag(GdkDragContext* dc) {
  for (GList* l = gdk_drag_context_list_targets(dc); l != nullptr; l = l->next) {
    // The atom's name is a new string, freed on each pass.
    CharsPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(l->data)));
    if (g_strcmp0(name.get(), "text/uri-list") == 0) return true;
  }
  return false;
}

std::pair<double, double> FileDrag::physical(int x, int y) const {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  // GTK gives logical pixels: at scale factor 2, (100, 50) becomes (200, 100).
  return {static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

void FileDrag::cancel_pending_leave() {
  if (leave_source_ != 0) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
}

// Paths of a text/uri-list selection (file: URIs only), in order.
std::vector<std::string> selection_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  Owned<gchar*, g_strfreev> uris(gtk_selection_data_get_uris(data));
  if (!uris) return out;
  for (gchar** u = uris.get(); *u != nullptr; ++u) {
    CharsPtr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (!path) continue;
    // File names may hold any bytes; invalid ones are replaced so that the text handed on is
    // UTF-8.
    CharsPtr text(g_utf8_make_valid(path.get(), -1));
    out.emplace_back(text.get());
  }
  return out;
}

}  // namespace talmira::platform
