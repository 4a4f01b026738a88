// GTK 3 + WebKitGTK 4.1 implementation of the shell.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/log.h"
#include "platform/shell/bridge.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/delivery_policy.h"
#include "platform/shell/shell.h"

namespace talmira::platform {

namespace {

using nlohmann::json;

constexpr const char* kTarget = "talmira_lib::shell";

// GLib runs uninstrumented, so ThreadSanitizer cannot see that the main
// context's own lock orders a source's attaching before its callback: say
// so for what a thread hands to the main loop.
#if defined(__SANITIZE_THREAD__)
void handing_over_to_main(void* data) { __tsan_release(data); }
void handed_over_to_main(void* data) { __tsan_acquire(data); }
#else
void handing_over_to_main(void*) {}
void handed_over_to_main(void*) {}
#endif

// RAII for GObject references.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* raw) : p(raw) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

PermissionKind permission_kind(WebKitPermissionRequest* req) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    if (webkit_user_media_permission_is_for_display_device(um)) return PermissionKind::DisplayCapture;
    bool audio = webkit_user_media_permission_is_for_audio_device(um);
    bool video = webkit_user_media_permission_is_for_video_device(um);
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

// Paths of a text/uri-list selection (file: URIs only), in order.
std::vector<std::string> selection_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return out;
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path == nullptr) continue;
    gchar* text = g_utf8_make_valid(path, -1);
    out.emplace_back(text);
    g_free(text);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellConfig config, ShellHooks hooks, ShellOptions options)
      : ctx_(std::move(config)), hooks_(std::move(hooks)), options_(options), policy_(policy_bounds(options)) {}

  bool init() {
    GApplicationFlags flags = options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    app_ = GTK_APPLICATION(gtk_application_new(ctx_.identifier.c_str(), flags));
    if (app_ == nullptr) return false;
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_activate();
                     }),
                     this);
    return true;
  }

  int run() override {
    // The program reads no command-line arguments of its own.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    return setup_failed_ ? 1 : status;
  }

  void quit() override { g_application_quit(G_APPLICATION(app_)); }

  bool has_main_window() const override { return window_ != nullptr; }

  GtkWindow* dialog_parent() override { return window_; }

  void focus_main_window() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  Result<void, std::string> emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    if (!valid_event_name(event)) return std::string("invalid event name");
    std::weak_ptr<GtkShell> weak = weak_from_this();
    switch (policy_.admit(event, payload)) {
      case DeliveryPolicy::Queue::Latest:
        post_to_main([weak] {
          if (auto self = weak.lock()) self->pump_latest();
        });
        break;
      case DeliveryPolicy::Queue::Event:
        post_to_main([weak, event, payload] {
          if (auto self = weak.lock()) self->send_deliveries(self->policy_.event_turn(event, payload));
        });
        break;
      case DeliveryPolicy::Queue::Nothing:
        break;
    }
    return {};
  }

  void post_to_main(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(fn));
      schedule = !drain_pending_;
      drain_pending_ = true;
    }
    if (!schedule) return;
    auto* ref = new std::weak_ptr<GtkShell>(weak_from_this());
    auto drain = +[](gpointer data) -> gboolean {
      handed_over_to_main(data);
      if (auto self = static_cast<std::weak_ptr<GtkShell>*>(data)->lock()) self->drain_queue();
      return G_SOURCE_REMOVE;
    };
    auto destroy = +[](gpointer data) {
      handed_over_to_main(data);
      delete static_cast<std::weak_ptr<GtkShell>*>(data);
    };
    // Always a source on the default context, from any thread: it runs on
    // the main loop, never re-entrantly inside a handler, and never on the
    // calling thread (g_main_context_invoke_full would call it right there
    // whenever the context happens to be free, as before the loop runs or
    // after it has ended).
    handing_over_to_main(ref);
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, drain, ref, destroy);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
  }

 private:
  // ---- main loop plumbing -------------------------------------------------

  static DeliveryPolicy::Bounds policy_bounds(const ShellOptions& options) {
    DeliveryPolicy::Bounds b;
    b.max_waiting_reply_bytes = options.max_waiting_reply_bytes;
    return b;
  }

  // Main thread: the newest-only events that may go now.
  void pump_latest() {
    if (view_ != nullptr) send_deliveries(policy_.latest_turn());
  }

  void drain_queue() {
    std::deque<std::function<void()>> items;
    {
      std::lock_guard lock(queue_mu_);
      items.swap(queue_);
      drain_pending_ = false;
    }
    for (auto& fn : items) fn();
  }

  void on_activate() {
    if (window_ != nullptr) {
      if (hooks_.on_second_instance) hooks_.on_second_instance();
      return;
    }
    create_main_window();
    if (hooks_.setup) {
      auto r = hooks_.setup();
      if (!r.ok()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        log::get(kTarget).error("Failed to setup app: {}", r.error());
        setup_failed_ = true;
        gtk_widget_destroy(GTK_WIDGET(window_));
        quit();
      }
    }
  }

  // ---- window and web view ------------------------------------------------

  void create_main_window() {
    const WindowConfig& w = ctx_.window;
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(w.width), static_cast<int>(w.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(w.min_width);
    hints.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    set_window_icon();

    // The window's own background, before the web view paints anything.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", w.background.r, w.background.g,
                  w.background.b);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->on_close_request();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       s->window_ = nullptr;
                       s->view_ = nullptr;
                     }),
                     this);

    create_web_view();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + w.url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void set_window_icon() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    for (const std::string& candidate :
         {dir + "/icons/128x128.png", dir + "/../share/icons/hicolor/128x128/apps/" + ctx_.identifier + ".png"}) {
      GError* err = nullptr;
      if (gtk_window_set_default_icon_from_file(candidate.c_str(), &err)) return;
      g_clear_error(&err);
    }
    log::get(kTarget).warn("window icon not found; running without one");
  }

  void create_web_view() {
    context_ = webkit_web_context_new();
    if (options_.allow_automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkShell*>(self)->on_automation_started(session);
                       }),
                       this);
    }
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
    webkit_web_context_register_uri_scheme(
        context_, "app",
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serve(req); }, this, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string allow = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::ipc",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         options_.allow_automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);

    const Rgba& bg = ctx_.window.background;
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->on_decide_policy(d, t);
                     }),
                     this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // one window only
                     }),
                     nullptr);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       bool refused = s->hooks_.permission_refused ? s->hooks_.permission_refused("main", permission_kind(req))
                                                                  : true;
                       if (refused)
                         webkit_permission_request_deny(req);
                       else
                         webkit_permission_request_allow(req);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       if (e == WEBKIT_LOAD_STARTED) {
                         s->load_uncommitted_ = true;
                         s->policy_.load_started();
                         return;
                       }
                       if (e != WEBKIT_LOAD_COMMITTED) return;
                       s->load_uncommitted_ = false;
                       const char* uri = webkit_web_view_get_uri(v);
                       s->committed_uri_ = uri ? uri : "";
                       s->policy_.load_committed();
                       s->drop_long_answers();
                       s->pump_latest();
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       // Failed before it committed: the old page stays.
                       if (s->load_uncommitted_) {
                         s->load_uncommitted_ = false;
                         s->send_deliveries(s->policy_.load_failed());
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       if (s->window_) gtk_window_close(s->window_);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer self) {
                       static_cast<GtkShell*>(self)->on_web_process_ended(r);
                     }),
                     this);
    connect_zoom();
    connect_drag();
  }

  void connect_zoom() {
    if (!ctx_.window.zoom_hotkeys) return;
    g_signal_connect(view_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                       if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                       auto* v = WEBKIT_WEB_VIEW(w);
                       double z = webkit_web_view_get_zoom_level(v);
                       switch (e->keyval) {
                         case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: z *= 1.1; break;
                         case GDK_KEY_minus: case GDK_KEY_KP_Subtract: z /= 1.1; break;
                         case GDK_KEY_0: case GDK_KEY_KP_0: z = 1.0; break;
                         default: return FALSE;
                       }
                       webkit_web_view_set_zoom_level(v, std::clamp(z, 0.3, 5.0));
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(+[](GtkWidget* w, GdkEventScroll* e, gpointer) -> gboolean {
                       if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                       auto* v = WEBKIT_WEB_VIEW(w);
                       double z = webkit_web_view_get_zoom_level(v);
                       double dy = 0;
                       if (e->direction == GDK_SCROLL_UP) dy = -1;
                       else if (e->direction == GDK_SCROLL_DOWN) dy = 1;
                       else if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y;
                       if (dy == 0) return FALSE;
                       webkit_web_view_set_zoom_level(v, std::clamp(dy < 0 ? z * 1.1 : z / 1.1, 0.3, 5.0));
                       return TRUE;
                     }),
                     nullptr);
  }

  // ---- drag and drop ------------------------------------------------------
  // Our handlers run before the web view's own (they are connected on the
  // instance, the view's are class handlers) and take every file drag.

  static bool is_file_drag(GdkDragContext* dc) {
    for (GList* l = gdk_drag_context_list_targets(dc); l != nullptr; l = l->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
      bool uri = g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
      if (uri) return true;
    }
    return false;
  }

  std::pair<double, double> physical(int x, int y) const {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
    return {static_cast<double>(x) * scale, static_cast<double>(y) * scale};
  }

  void window_drag_event(DragType type, std::vector<std::string> paths, std::optional<std::pair<double, double>> pos) {
    if (!hooks_.on_window_event) return;
    WindowEvent ev;
    ev.label = "main";
    ev.kind = WindowEvent::Kind::Drag;
    ev.drag = type;
    ev.paths = std::move(paths);
    ev.position = pos;
    hooks_.on_window_event(ev);
  }

  void connect_drag() {
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       if (!is_file_drag(dc)) return FALSE;
                       s->cancel_pending_leave();
                       s->drag_pos_ = s->physical(x, y);
                       if (!s->drag_inside_) {
                         s->drag_inside_ = true;
                         s->drag_dropping_ = false;
                         gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                       } else if (s->drag_entered_) {
                         s->window_drag_event(DragType::Over, {}, s->drag_pos_);
                       }
                       gdk_drag_status(dc, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, guint, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       if (!is_file_drag(dc) || !s->drag_inside_) return;
                       // GTK sends a leave before every drop: decide once the
                       // main loop is idle again.
                       s->cancel_pending_leave();
                       s->leave_source_ = g_idle_add(+[](gpointer self) -> gboolean {
                         auto* s = static_cast<GtkShell*>(self);
                         s->leave_source_ = 0;
                         if (s->drag_dropping_) return G_SOURCE_REMOVE;
                         s->drag_inside_ = false;
                         s->drag_entered_ = false;
                         s->window_drag_event(DragType::Leave, {}, std::nullopt);
                         return G_SOURCE_REMOVE;
                       }, s);
                       g_signal_stop_emission_by_name(s->view_, "drag-leave");
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* dc, gint x, gint y, guint time, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       if (!is_file_drag(dc)) return FALSE;
                       s->cancel_pending_leave();
                       s->drag_dropping_ = true;
                       s->drag_pos_ = s->physical(x, y);
                       gtk_drag_get_data(w, dc, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* dc, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       if (!is_file_drag(dc) || !s->drag_inside_) return;
                       g_signal_stop_emission_by_name(s->view_, "drag-data-received");
                       std::vector<std::string> paths = selection_paths(data);
                       if (s->drag_dropping_) {
                         s->drag_inside_ = false;
                         s->drag_entered_ = false;
                         s->drag_dropping_ = false;
                         s->window_drag_event(DragType::Drop, std::move(paths), s->drag_pos_);
                         gtk_drag_finish(dc, TRUE, FALSE, time);
                       } else if (!s->drag_entered_) {
                         s->drag_entered_ = true;
                         s->window_drag_event(DragType::Enter, std::move(paths), s->drag_pos_);
                       }
                     }),
                     this);
  }

  void cancel_pending_leave() {
    if (leave_source_ != 0) {
      g_source_remove(leave_source_);
      leave_source_ = 0;
    }
  }

  gboolean on_close_request() {
    if (!hooks_.on_window_event) return FALSE;
    WindowEvent ev;
    ev.label = "main";
    ev.kind = WindowEvent::Kind::CloseRequested;
    hooks_.on_window_event(ev);
    return ev.prevent_close ? TRUE : FALSE;
  }

  gboolean on_decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    bool allowed = hooks_.navigation_allowed ? hooks_.navigation_allowed(uri ? uri : "") : false;
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  void on_automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, ctx_.short_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto* s = static_cast<GtkShell*>(self);
                       if (s->view_ == nullptr) s->create_main_window();
                       return s->view_;
                     }),
                     this);
  }

  // ---- the asset scheme ---------------------------------------------------

  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (uri == nullptr || !is_page_origin(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    if (raw_path != nullptr && std::string_view(raw_path).substr(0, kAnswerPath.size()) == kAnswerPath)
      return serve_answer(req, std::string_view(raw_path).substr(kAnswerPath.size()));
    gchar* path = g_uri_unescape_string(raw_path && raw_path[0] ? raw_path : "/", nullptr);
    std::optional<ServedAsset> asset;
    if (ctx_.serve) asset = ctx_.serve(path ? path : "/");
    g_free(path);
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    gsize size = asset->body.size();
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
  }

  // ---- the page bridge ----------------------------------------------------

  // One pending answer; replies on the main thread, exactly once. Dropped
  // unanswered, it answers with the shell's text. The answer hands the
  // slot's references to the main thread with it: one posting per reply.
  struct ReplySlot {
    std::weak_ptr<GtkShell> shell;
    WebKitScriptMessageReply* reply;  // owned until the answer takes it
    JSCContext* js;
    std::optional<std::string> request_id;  // of an engine call, when the page gave one
    std::optional<std::string> call;        // the page's name for the call, when it gave one
    std::uint64_t generation = 0;           // of the page that asked
    std::size_t direct_limit = 0;
    std::size_t max_text = 0;
    std::atomic<bool> answered{false};

    ~ReplySlot() {
      if (!answered.exchange(true)) send(Reply::shell_error("command ended without an answer"), false);
    }
    void send(Reply r, bool mark = true) {
      if (mark && answered.exchange(true)) return;
      std::string text = reply_text(r);
      auto s = shell.lock();
      // Without the page's name for the call a long answer has no way but
      // the reply itself.
      bool refused = text.size() > max_text || (!call && text.size() > direct_limit);
      if (refused) {
        log::get(kTarget).warn("reply of {} bytes is too large for the page; answering an error", text.size());
      } else if (s && !s->policy_.reserve_reply_bytes(text.size())) {
        refused = true;
        log::get(kTarget).warn("reply of {} bytes would take the answers waiting for the page past {} bytes; "
                               "answering an error",
                               text.size(), s->options_.max_waiting_reply_bytes);
      }
      if (refused)
        text = reply_text(Reply::app_error(AppError::make(
            ErrorKind::Internal, "INTERNAL", "Ответ программы слишком велик, чтобы показать его. Напишите нам через «Обратную связь».")));
      // Counted until the web view has taken it.
      std::size_t counted = refused ? 0 : text.size();
      WebKitScriptMessageReply* rep = std::exchange(reply, nullptr);
      JSCContext* ctx = std::exchange(js, nullptr);
      bool by_script = call.has_value() && text.size() > direct_limit;
      auto deliver = [weak = shell, id = std::move(request_id), call = std::move(call), generation = generation,
                      by_script, rep, ctx, counted, text = std::move(text)]() mutable {
        auto s = weak.lock();
        if (id && s) s->policy_.answer_leaves(*id);
        if (by_script) {
          // The message's own reply stays empty; the page waits for this.
          if (s) s->answer_long(generation, *call, std::move(text), counted);
        } else {
          JSCValue* v = jsc_value_new_string(ctx, text.c_str());
          webkit_script_message_reply_return_value(rep, v);
          g_object_unref(v);
          if (s) s->policy_.release_reply_bytes(counted);
        }
        webkit_script_message_reply_unref(rep);
        g_object_unref(ctx);
      };
      // References may only be dropped on the main thread; without a shell
      // there is no main loop left to answer on.
      if (s) s->post_to_main(std::move(deliver));
    }
  };

  // Main thread: a long answer waits under its call's name for the page
  // that asked, which is told to read it through the app scheme
  // (serve_answer); its `counted` bytes stay counted until the web view lets
  // the response's bytes go. A new page drops what waits for the old one.
  void answer_long(std::uint64_t generation, const std::string& call, std::string text, std::size_t counted) {
    if (view_ == nullptr || generation != policy_.generation()) return policy_.release_reply_bytes(counted);
    auto held = std::make_unique<HeldReply>(policy_.reply_bytes_counter(), counted, std::move(text));
    long_answers_.insert_or_assign(call, std::move(held));
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "call", "s", call.c_str());
    webkit_web_view_call_async_javascript_function(view_, "window.__TALMIRA_IPC__.__fetch(call);", -1,
                                                   g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  // Main thread: the page reads a long answer, once, by the name of its
  // call; only the page that asked can (a new page's calls have names of
  // their own, and what waited for the old page is gone).
  void serve_answer(WebKitURISchemeRequest* req, std::string_view call) {
    auto it = valid_call_id(call) && webkit_uri_scheme_request_get_web_view(req) == view_
                  ? long_answers_.find(std::string(call))
                  : long_answers_.end();
    if (it == long_answers_.end()) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    HeldReply* held = it->second.release();
    long_answers_.erase(it);
    const gsize size = held->text.size();
    GBytes* bytes = g_bytes_new_with_free_func(held->text.data(), size, +[](gpointer data) { delete static_cast<HeldReply*>(data); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(resp, "application/json");
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
  }

  // Long answers the page has not read yet, by call name (main thread).
  void drop_long_answers() { long_answers_.clear(); }

  // An answer's text until the web view has let it go; its bytes count
  // until then. Let go on any thread.
  struct HeldReply {
    HeldReply(std::shared_ptr<std::atomic<std::size_t>> w, std::size_t n, std::string t)
        : waiting(std::move(w)), bytes(n), text(std::move(t)) {}
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    ~HeldReply() { waiting->fetch_sub(bytes); }
    std::shared_ptr<std::atomic<std::size_t>> waiting;  // the shell's count
    std::size_t bytes;
    std::string text;
  };

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto slot = std::make_shared<ReplySlot>();
    slot->shell = weak_from_this();
    slot->reply = webkit_script_message_reply_ref(reply);
    slot->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    slot->generation = policy_.generation();
    slot->direct_limit = options_.direct_reply_limit;
    slot->max_text = options_.max_reply_text;
    auto respond = [slot](Reply r) { slot->send(std::move(r)); };

    if (!jsc_value_is_string(value)) return respond(Reply::shell_error("malformed bridge message"));
    // As bytes, to its true end: a C string would stop at the first NUL.
    GBytes* raw = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = raw ? static_cast<const char*>(g_bytes_get_data(raw, &size)) : nullptr;
    auto call = parse_bridge_message(data ? std::string_view(data, size) : std::string_view());
    if (raw) g_bytes_unref(raw);
    if (!call.ok()) return respond(Reply::shell_error(call.error()));
    slot->call = call->call;
    if (auto why = refusal(ctx_.admitted, committed_uri_, "main", call->cmd)) return respond(Reply::shell_error(*why));

    if (call->cmd == kListenCommand) {
      auto id = policy_.listen(call->args);
      respond(id.ok() ? Reply::success(id.value()) : Reply::shell_error(id.error()));
      // After the answer: the page knows the listener's id before its first
      // event.
      if (id.ok()) {
        auto ev = call->args.find("event");
        if (ev != call->args.end() && ev->is_string()) {
          std::weak_ptr<GtkShell> weak = weak_from_this();
          post_to_main([weak, event = ev->get<std::string>()] {
            if (auto self = weak.lock()) self->send_deliveries(self->policy_.held_turn(event));
          });
        }
      }
      return;
    }
    if (call->cmd == kUnlistenCommand) {
      auto r = policy_.unlisten(call->args);
      return respond(r.ok() ? Reply::success(nullptr) : Reply::shell_error(r.error()));
    }
    if (call->cmd == "engine_call")
      if (auto id = call->args.find("request_id"); id != call->args.end() && id->is_string())
        slot->request_id = id->get<std::string>();
    Invocation inv;
    inv.command = std::move(call->cmd);
    inv.payload = std::move(call->args);
    inv.window_label = "main";
    inv.respond = respond;
    if (!hooks_.invoke || !hooks_.invoke(inv)) respond(Reply::shell_error(unknown_command_text(inv.command)));
  }

  // Main thread: one script call per delivery. Counted ones count against
  // the policy's calls in flight until they finish.
  void send_deliveries(const std::vector<DeliveryPolicy::Delivery>& deliveries) {
    if (view_ == nullptr) return;
    for (const auto& d : deliveries) {
      std::string record = event_record(d.event, d.id, d.payload);
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "handler", "x", static_cast<gint64>(d.handler));
      g_variant_dict_insert(&dict, "record", "s", record.c_str());
      GVariant* args = g_variant_dict_end(&dict);
      Finished* finished = d.counted ? new Finished{weak_from_this(), d.generation} : nullptr;
      webkit_web_view_call_async_javascript_function(
          view_, "window.__TALMIRA_IPC__.__deliver(handler, JSON.parse(record));", -1, args, nullptr, nullptr,
          nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) g_object_unref(v);
            g_clear_error(&err);
            if (auto* f = static_cast<Finished*>(data)) {
              if (auto self = f->shell.lock()) {
                self->policy_.latest_finished(f->generation);
                self->pump_latest();
              }
              delete f;
            }
          },
          finished);
    }
  }

  struct Finished {
    std::weak_ptr<GtkShell> shell;
    std::uint64_t generation;
  };

  // Main thread. A web process that ended on its own (a crash, killed, out
  // of memory) takes the page with it: the page is loaded anew, the core's
  // state kept, unless it keeps ending (the kMaxEnds-th end within
  // kReloadWindow is not followed by a load).
  // Ended by the program (at quit) it stays ended.
  void on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    policy_.page_lost();
    drop_long_answers();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      log::get(kTarget).info("web process ended by the program");
      return;
    }
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "past its memory limit" : "crashed";
    const auto now = std::chrono::steady_clock::now();
    while (!web_process_ends_.empty() && now - web_process_ends_.front() > kReloadWindow) web_process_ends_.pop_front();
    web_process_ends_.push_back(now);
    if (web_process_ends_.size() >= kMaxEnds) {
      log::get(kTarget).error("web process ended ({}) {} times within {} s; the page is not loaded again", why,
                              web_process_ends_.size(),
                              std::chrono::duration_cast<std::chrono::seconds>(kReloadWindow).count());
      return;
    }
    log::get(kTarget).warn("web process ended ({}); loading the page again", why);
    if (view_ == nullptr) return;
    std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + ctx_.window.url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  const ShellConfig ctx_;
  ShellHooks hooks_;
  ShellOptions options_;

  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string committed_uri_;
  bool setup_failed_ = false;

  bool drag_inside_ = false;
  bool drag_entered_ = false;
  bool drag_dropping_ = false;
  std::pair<double, double> drag_pos_{0, 0};
  guint leave_source_ = 0;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;  // REQUIRES: queue_mu_ held
  bool drain_pending_ = false;               // REQUIRES: queue_mu_ held

  DeliveryPolicy policy_;
  std::map<std::string, std::unique_ptr<HeldReply>> long_answers_;  // main thread
  // Where the page reads a long answer: this, then the call's name.
  static constexpr std::string_view kAnswerPath = "/.answer/";
  bool load_uncommitted_ = false;  // main thread: a main-frame load started and not committed

  // Ends of the web process on its own, within the window (main thread).
  static constexpr std::size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kReloadWindow{60};
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
};

}  // namespace

std::shared_ptr<Shell> Shell::create(ShellConfig config, ShellHooks hooks, ShellOptions options) {
  auto shell = std::make_shared<GtkShell>(std::move(config), std::move(hooks), options);
  if (!shell->init()) return nullptr;
  return shell;
}

}  // namespace talmira::platform
