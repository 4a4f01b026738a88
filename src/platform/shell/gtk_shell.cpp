// GTK 3 + WebKitGTK 4.1 implementation of the shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <optional>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/log.h"
#include "base/mutex.h"
#include "platform/glib_owned.h"
#include "platform/shell/answer_road.h"
#include "platform/shell/bridge.h"
#include "platform/shell/bridge_end.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/delivery_policy.h"
#include "platform/shell/gtk_drag.h"
#include "platform/shell/gtk_scheme.h"
#include "platform/shell/gtk_window.h"
#include "platform/shell/page_recovery.h"
#include "platform/shell/shell.h"

namespace talmira::platform {

namespace {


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

class GtkShell final : public Shell, public PageCalls, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellConfig config, ShellHooks hooks, ShellOptions options)
      : ctx_(std::move(config)), hooks_(std::move(hooks)), options_(options) {}

  // Main thread. The window and the web context may outlive the shell (a
  // program that makes a shell again, as the window tests do): every
  // handler the shell connects holds one weak reference to it and does
  // nothing once it has gone.
  ~GtkShell() override = default;

  // Empty when the application was made, else why not.
  std::string init() {
    if (!g_application_id_is_valid(ctx_.identifier.c_str()))
      return "the application identifier \"" + ctx_.identifier + "\" is not a valid application id";
    GApplicationFlags flags = options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    app_ = GTK_APPLICATION(gtk_application_new(ctx_.identifier.c_str(), flags));
    if (app_ == nullptr) return "the GTK application could not be created";
    bridge_ = std::make_shared<BridgeEnd>(
        BridgeEnd::Config{ctx_.admitted, ctx_.window.label, ctx_.names, DeliveryPolicy::Bounds{},
                          AnswerRoad::Limits{options_.direct_reply_limit, options_.max_reply_text,
                                             options_.max_waiting_reply_bytes, options_.reply_piece_size,
                                             AnswerRoad::Limits{}.moving_at_once, options_.reply_pieces_in_flight}},
        weak_from_this(), [weak = weak_from_this()](Invocation& inv) {
          auto self = weak.lock();
          return self && self->hooks_.invoke && self->hooks_.invoke(inv);
        });
    connect_weak(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                   if (auto s = lock_shell(self)) s->on_activate();
                 }));
    return {};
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
    return bridge_->emit(event, payload);
  }

  void post_to_main(std::function<void()> fn) override {
    bool schedule = false;
    {
      MutexLock lock(queue_mu_);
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
    Owned<GSource, g_source_unref> src(g_idle_source_new());
    g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(src.get(), drain, ref, destroy);
    g_source_attach(src.get(), g_main_context_default());
  }

 private:
  // ---- main loop plumbing -------------------------------------------------

  using WeakShell = std::weak_ptr<GtkShell>;

  // The shell a handler's data names, while it is there.
  static std::shared_ptr<GtkShell> lock_shell(gpointer data) { return static_cast<WeakShell*>(data)->lock(); }

  // Connects `handler` to `signal` of `instance` with one weak reference to
  // this shell as its data, let go with the connection.
  gulong connect_weak(gpointer instance, const char* signal, GCallback handler) {
    return g_signal_connect_data(
        instance, signal, handler, new WeakShell(weak_from_this()),
        +[](gpointer data, GClosure*) { delete static_cast<WeakShell*>(data); }, GConnectFlags(0));
  }


  void drain_queue() {
    std::deque<std::function<void()>> items;
    {
      MutexLock lock(queue_mu_);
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
    window_ = new_main_window(app_, w, ctx_.identifier);
    connect_weak(window_, "delete-event", G_CALLBACK(on_delete_event));
    connect_weak(window_, "destroy", G_CALLBACK(on_window_destroyed));

    create_web_view();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + w.url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void create_web_view() {
    context_ = webkit_web_context_new();
    if (options_.allow_automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      connect_weak(context_, "automation-started", G_CALLBACK(on_automation_started_signal));
    }
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
    webkit_web_context_register_uri_scheme(context_, "app", on_scheme_request, new WeakShell(weak_from_this()),
                                           +[](gpointer data) { delete static_cast<WeakShell*>(data); });

    ObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    std::string allow = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
        nullptr));
    webkit_user_content_manager_add_script(ucm.get(), script.get());
    connect_weak(ucm.get(), "script-message-received::ipc", G_CALLBACK(on_script_message));
    webkit_user_content_manager_register_script_message_handler(ucm.get(), "ipc");

    ObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         ucm.get(), "settings", settings.get(), "is-controlled-by-automation",
                                         options_.allow_automation ? TRUE : FALSE, nullptr));

    const Rgba& bg = ctx_.window.background;
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);

    connect_weak(view_, "decide-policy", G_CALLBACK(on_decide_policy_signal));
    // One window only.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    connect_weak(view_, "permission-request", G_CALLBACK(on_permission_request));
    connect_weak(view_, "load-changed", G_CALLBACK(on_load_changed));
    connect_weak(view_, "load-failed", G_CALLBACK(on_load_failed));
    connect_weak(view_, "close", G_CALLBACK(on_view_close));
    connect_weak(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
    if (ctx_.window.zoom_hotkeys) connect_zoom_keys(view_);
    drag_ = std::make_unique<FileDrag>(
        view_, [this](DragType type, std::vector<std::string> paths, std::optional<std::pair<double, double>> pos) {
          window_drag_event(type, std::move(paths), pos);
        });
  }

  // ---- the window's and the web view's handlers ---------------------------
  // Each is connected with one weak reference to the shell as its data
  // (connect_weak) and does nothing once the shell has gone.

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto s = lock_shell(self);
    return s ? s->on_close_request() : FALSE;
  }

  static void on_window_destroyed(GtkWidget*, gpointer self) {
    auto s = lock_shell(self);
    if (!s) return;
    s->window_ = nullptr;
    s->view_ = nullptr;
    s->stopped_bar_ = nullptr;
  }

  static void on_automation_started_signal(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    if (auto s = lock_shell(self)) s->on_automation_started(session);
  }

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto s = lock_shell(self);
    if (!s) return nullptr;
    if (s->view_ == nullptr) s->create_main_window();
    return s->view_;
  }

  // The app scheme: a shell that has gone serves nothing.
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    if (auto s = lock_shell(self))
      s->serve(req);
    else
      finish_not_found(req);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    if (auto s = lock_shell(self)) s->on_message(webkit_javascript_result_get_js_value(result));
  }

  static gboolean on_decide_policy_signal(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                          gpointer self) {
    auto s = lock_shell(self);
    return s ? s->on_decide_policy(d, t) : FALSE;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer self) {
    auto s = lock_shell(self);
    const bool refused =
        !s || !s->hooks_.permission_refused || s->hooks_.permission_refused(s->ctx_.window.label, permission_kind(req));
    if (refused)
      webkit_permission_request_deny(req);
    else
      webkit_permission_request_allow(req);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
    auto s = lock_shell(self);
    if (!s) return;
    if (e == WEBKIT_LOAD_STARTED) {
      s->load_uncommitted_ = true;
      s->bridge_->load_started();
      return;
    }
    if (e != WEBKIT_LOAD_COMMITTED) return;
    s->load_uncommitted_ = false;
    const char* uri = webkit_web_view_get_uri(v);
    s->bridge_->load_committed(uri ? uri : "");
  }

  static gboolean on_load_failed(WebKitWebView* v, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
    auto s = lock_shell(self);
    if (!s || !s->load_uncommitted_) return FALSE;
    // Cancelled because a newer load replaced it: state events wait on,
    // for the newer load's page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) && webkit_web_view_is_loading(v))
      return FALSE;
    // Failed before it committed: the old page stays.
    s->load_uncommitted_ = false;
    s->bridge_->load_failed();
    return FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer self) {
    auto s = lock_shell(self);
    if (s && s->window_) gtk_window_close(s->window_);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer self) {
    if (auto s = lock_shell(self)) s->on_web_process_ended(r);
  }

  void window_drag_event(DragType type, std::vector<std::string> paths, std::optional<std::pair<double, double>> pos) {
    if (!hooks_.on_window_event) return;
    WindowEvent ev;
    ev.label = ctx_.window.label;
    ev.kind = WindowEvent::Kind::Drag;
    ev.drag = type;
    ev.paths = std::move(paths);
    ev.position = pos;
    hooks_.on_window_event(ev);
  }

  gboolean on_close_request() {
    if (!hooks_.on_window_event) return FALSE;
    WindowEvent ev;
    ev.label = ctx_.window.label;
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
    Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), ctx_.short_name.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    connect_weak(session, "create-web-view", G_CALLBACK(on_automation_create_web_view));
  }

  // ---- the asset scheme ---------------------------------------------------

  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (uri == nullptr || !is_page_origin(uri)) return finish_not_found(req);
    serve_asset(req, ctx_.serve);
  }

  // ---- the page bridge ----------------------------------------------------
  // Its native end is a class of its own (bridge_end.h); the shell is its
  // page call road: the main loop's FIFO, and script calls into the view.

  // Main thread, inside the signal: the message's value is read here and
  // kept nowhere.
  void on_message(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) return;  // no call waits for an answer to it
    // As bytes, to its true end: a C string would stop at the first NUL.
    BytesPtr raw(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const char* data = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &size)) : nullptr;
    std::string text(data ? data : "", data ? size : 0);
    raw.reset();
    bridge_->on_message(std::move(text));
  }

  bool page_there() const override { return view_ != nullptr; }

  // Main thread: one script call into the page; WebKit reads `args` while
  // the call runs, and the bridge's end holds them until `finished`.
  void call(const char* body, GVariant* args, std::function<void()> finished) override {
    if (view_ == nullptr) return;
    struct Done {
      std::function<void()> finished;
    };
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          ErrorPtr err;
          ObjectPtr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
          if (done->finished) done->finished();
        },
        new Done{std::move(finished)});
  }


  // Main thread: the page goes with its web process (page_recovery.h).
  void on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    bridge_->page_lost();
    switch (recovery_.ended(reason)) {
      case PageRecovery::Next::Stay:
        return;
      case PageRecovery::Next::Reload:
        return load_page();
      case PageRecovery::Next::Stop:
        return show_page_stopped(window_, view_, stopped_bar_, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->recovery_.restart();
            self->load_page();
          }
        });
    }
  }

  void load_page() {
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
  bool setup_failed_ = false;

  std::unique_ptr<FileDrag> drag_;

  Mutex queue_mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(queue_mu_);
  bool drain_pending_ GUARDED_BY(queue_mu_) = false;

  // Made by init(); its callbacks hold it, and this shell as its page
  // call road, weakly.
  std::shared_ptr<BridgeEnd> bridge_;
  bool load_uncommitted_ = false;  // main thread: a main-frame load started and not committed

  PageRecovery recovery_;                 // main thread
  GtkWidget* stopped_bar_ = nullptr;      // the message that the page stopped, once shown (owned by the window)
};

}  // namespace

std::shared_ptr<Shell> Shell::create(ShellConfig config, ShellHooks hooks, ShellOptions options, std::string* error) {
  auto shell = std::make_shared<GtkShell>(std::move(config), std::move(hooks), options);
  if (std::string why = shell->init(); !why.empty()) {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  }
  return shell;
}

}  // namespace talmira::platform
