/*
 * Builds the main GTK window and ties its input and permission requests to the shell's own types.
 * new_main_window applies a WindowConfig, gets the icon through set_default_icon and returns the
 * window without showing it. connect_zoom_keys attaches two handlers that read and write the zoom
 * level held by the web view, so they keep no state. permission_kind reduces a WebKit request to
 * one PermissionKind, with Other as the fallback.
 */
#include "platform/shell/gtk_window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "platform/glib_owned.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::shell";

// Failure is not fatal: an unreadable executable link returns silently, and a warning follows when
// neither picture loads. GTK's default icon is process-wide.
void set_default_icon(const std::string& identifier) {
  char exe[4096];
  // readlink writes no terminating zero, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  // Beside the program in a build tree; in the theme of the prefix when
  // installed (the program in P/libexec/talmira, the icons in P/share).
  for (const std::string& candidate :
       {dir + "/icons/128x128.png", dir + "/../../share/icons/hicolor/128x128/apps/" + identifier + ".png"}) {
    ErrorPtr err;
    if (gtk_window_set_default_icon_from_file(candidate.c_str(), err.out())) return;
  }
  log::get(kTarget).warn("window icon not found; running without one");
}

}  // namespace

GtkWindow* new_main_window(GtkApplication* app, const WindowConfig& w, const std::string& identifier) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(w.min_width);
  hints.min_height = static_cast<int>(w.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_default_icon(identifier);

  // The window's own background, before the web view paints anything.
  char css[96];
  // Two hex digits per channel: r 18, g 5, b 255 gives #1205FF.
  std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", w.background.r, w.background.g,
                w.background.b);
  ObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  // The style context takes its own reference, so the provider outlives this function's pointer.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  return window;
}

void connect_zoom_keys(WebKitWebView* view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                     // FALSE passes the event on to the web view, so plain typing and other Ctrl
                     // combinations still reach it; TRUE ends it here.
                     if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                     auto* v = WEBKIT_WEB_VIEW(w);
                     double z = webkit_web_view_get_zoom_level(v);
                     switch (e->keyval) {
                       case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: z *= 1.1; break;
                       case GDK_KEY_minus: case GDK_KEY_KP_Subtract: z /= 1.1; break;
                       case GDK_KEY_0: case GDK_KEY_KP_0: z = 1.0; break;
                       default: return FALSE;
                     }
                     // Steps multiply: from 1.0, sixteen presses of plus give about 4.59, and the
                     // seventeenth, about 5.05, is held at 5.0.
                     webkit_web_view_set_zoom_level(v, std::clamp(z, 0.3, 5.0));
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(+[](GtkWidget* w, GdkEventScroll* e, gpointer) -> gboolean {
                     if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                     auto* v = WEBKIT_WEB_VIEW(w);
                     double z = webkit_web_view_get_zoom_level(v);
                     double dy = 0;
                     if (e->direction == GDK_SCROLL_UP) dy = -1;
                     else if (e->direction == GDK_SCROLL_DOWN) dy = 1;
                     else if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y;
                     // Only the sign of dy counts: a smooth delta of -0.2 zooms in by the same 1.1
                     // as a wheel click. Purely horizontal scrolling leaves dy at 0 and passes on.
                     if (dy == 0) return FALSE;
                     webkit_web_view_set_zoom_level(v, std::clamp(dy < 0 ? z * 1.1 : z / 1.1, 0.3, 5.0));
                     return TRUE;
                   }),
                   nullptr);
}

PermissionKind permission_kind(WebKitPermissionRequest* req) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    // Tested before audio and video, so that a display request is not reported as Camera.
    if (webkit_user_media_permission_is_for_display_device(um)) return PermissionKind::DisplayCapture;
    bool audio = webkit_user_media_permission_is_for_audio_device(um);
    bool video = webkit_user_media_permission_is_for_video_device(um);
    // One kind stands for both devices: audio with video is Camera, and Microphone means audio
    // alone.
    if (audio && !video) return PermissionKind::Microphone;
    if (video) return PermissionKind::Camera;
    return PermissionKind::Other;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(req)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) return PermissionKind::Notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(req)) return PermissionKind::ClipboardRead;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(req)) return PermissionKind::PointerLock;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(req)) return PermissionKind::MediaKeySystemAccess;
  return PermissionKind::Other;
}

}  // namespace talmira::platform
