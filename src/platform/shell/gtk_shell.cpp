// GTK 3 + WebKitGTK 4.1 implementation of the shell.
#include <gtk/gtk.h>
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
#include "platform/shell/answer_road.h"
#include "platform/shell/bridge.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/delivery_policy.h"
#include "platform/shell/gtk_drag.h"
#include "platform/shell/gtk_scheme.h"
#include "platform/shell/gtk_window.h"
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

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellConfig config, ShellHooks hooks, ShellOptions options)
      : ctx_(std::move(config)), hooks_(std::move(hooks)), options_(options), policy_(DeliveryPolicy::Bounds{}),
        road_(AnswerRoad::Limits{options.direct_reply_limit, options.max_reply_text, options.max_waiting_reply_bytes,
                                options.reply_piece_size, AnswerRoad::Limits{}.moving_at_once,
                                options.reply_pieces_in_flight}) {}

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

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string allow = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    connect_weak(ucm, "script-message-received::ipc", G_CALLBACK(on_script_message));
    webkit_user_content_manager_register_script_message_handler(ucm, "ipc");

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
        !s || !s->hooks_.permission_refused || s->hooks_.permission_refused("main", permission_kind(req));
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
      s->policy_.load_started();
      return;
    }
    if (e != WEBKIT_LOAD_COMMITTED) return;
    s->load_uncommitted_ = false;
    const char* uri = webkit_web_view_get_uri(v);
    s->committed_uri_ = uri ? uri : "";
    s->policy_.load_committed();
    s->road_.clear();
    s->pump_latest();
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
    s->send_deliveries(s->policy_.load_failed());
    return FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer self) {
    auto s = lock_shell(self);
    if (s && s->window_) gtk_window_close(s->window_);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer self) {
    if (auto s = lock_shell(self)) s->on_web_process_ended(r);
  }

  static void on_reload_response(GtkInfoBar* bar, gint, gpointer self) {
    auto s = lock_shell(self);
    if (!s) return;
    gtk_widget_hide(GTK_WIDGET(bar));
    s->web_process_ends_.clear();
    s->load_page();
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
    connect_weak(session, "create-web-view", G_CALLBACK(on_automation_create_web_view));
  }

  // ---- the asset scheme ---------------------------------------------------

  void serve(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (uri == nullptr || !is_page_origin(uri)) return finish_not_found(req);
    serve_asset(req, ctx_.serve);
  }

  // ---- the page bridge ----------------------------------------------------

  // The core makes no script value of its own and keeps none past the
  // signal that handed it a message: WebKit turns a script value into a
  // serialized one in its own shared script context, which it lets go after
  // 10 s unused and makes anew, so a value made later, or in another
  // context, corrupted its heap (seen as "Alloc bit not set" and "double
  // free" in a build with WebKit's allocator on; a build with
  // AddressSanitizer turns that allocator off and shows nothing). The
  // message has no reply: every answer goes to the page by a script call
  // with the answer's text as its argument (as events do), or, past the
  // direct limit, by one script call for each piece of its text; neither
  // needs a script value here.

  // One pending answer; answers on the main thread, exactly once. Dropped
  // unanswered, it answers with the shell's text. The answer is written
  // for the page where the reply is made (its bytes counted first) and goes
  // to the main thread in one posting.
  struct ReplySlot {
    std::weak_ptr<GtkShell> shell;
    std::string call;
    std::string key;
    std::optional<std::string> request_id;
    std::uint64_t generation = 0;
    std::atomic<bool> answered{false};

    ~ReplySlot() {
      if (!answered.exchange(true)) send(Reply::shell_error("command ended without an answer"), false);
    }
    void send(Reply r, bool mark = true) {
      if (mark && answered.exchange(true)) return;
      // Without a shell there is no main loop left to answer on.
      auto s = shell.lock();
      if (!s) return;
      auto out = std::make_shared<Outgoing>(Outgoing{call, key, std::move(request_id), generation, s->road_.write(r)});
      out->answer.marks.posted = std::chrono::steady_clock::now();
      s->post_to_main([weak = shell, out] {
        if (auto s = weak.lock()) s->deliver_answer(std::move(*out));
      });
    }
  };

  // One answer on its way to the main thread.
  struct Outgoing {
    std::string call;                       // the page's name for the call
    std::string key;                        // the page's key for its answers
    std::optional<std::string> request_id;  // of an engine call, when the page gave one
    std::uint64_t generation = 0;           // of the page that asked
    AnswerRoad::Written answer;
  };

  // What a script call of the bridge's needs when it has finished: its
  // arguments to let go, a direct answer's count, and for a piece of a long
  // answer the call and key it goes under.
  struct Sent {
    std::weak_ptr<GtkShell> shell;
    std::uint64_t generation = 0;
    std::unique_ptr<AnswerRoad::Counted> counted;             // a direct answer's, until the web view has it
    std::optional<std::pair<std::string, std::string>> piece;    // a long answer's call and key
    GVariant* args = nullptr;                                    // sunk; let go with this
    ~Sent() {
      if (args) g_variant_unref(args);
    }
  };

  // Main thread: the page's script function `body` with `args` (floating),
  // for an answer; `sent` is let go when it has run (or could not run), and
  // the arguments with it: WebKit keeps a floating argument for good.
  void call_bridge(const char* body, GVariant* args, Sent* sent) {
    sent->args = g_variant_ref_sink(args);
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, sent->args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          const bool ran = v != nullptr;
          if (v) g_object_unref(v);
          g_clear_error(&err);
          // The piece's copy goes before the next is made.
          g_variant_unref(std::exchange(sent->args, nullptr));
          auto self = sent->shell.lock();
          if (!self || !sent->piece || sent->generation != self->policy_.generation()) return;
          // A piece the page did not take (no call of its waits under that
          // name and key, or it went away) lets its answer go; a taken one
          // lets the next go.
          self->road_.piece_done(sent->piece->first, sent->piece->second, ran);
          self->send_pieces();
        },
        sent);
  }

  // Main thread: the pieces of long answers that may go now, each the
  // argument of the page's __piece with its number; the page joins an
  // answer's pieces and parses them once the last has come. The web process
  // runs a view's script calls in the order they were made, so a piece sent
  // while the previous one's call still runs comes after it.
  void send_pieces() {
    if (view_ == nullptr) return;
    while (auto p = road_.next_piece()) {
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "key", "s", p->key.c_str());
      g_variant_dict_insert(&dict, "call", "s", p->call.c_str());
      g_variant_dict_insert_value(&dict, "text", p->text);
      g_variant_dict_insert(&dict, "n", "u", p->number);
      auto* sent = new Sent{weak_from_this(), policy_.generation(), nullptr, std::pair{p->call, p->key}, nullptr};
      // Whether it is the last is written into the call (WebKit takes no
      // boolean argument).
      call_bridge(p->last ? "if (!window.__TALMIRA_IPC__.__piece(key, call, text, true, n)) throw 0;"
                          : "if (!window.__TALMIRA_IPC__.__piece(key, call, text, false, n)) throw 0;",
                  g_variant_dict_end(&dict), sent);
    }
  }

  // Main thread: the answer goes to the page that asked, if it is still
  // there. A direct one is the argument of the page's __answer; its bytes
  // stay counted until that call has run. A long one takes its turn under
  // its call and key and goes in pieces; its bytes stay counted until the
  // page has taken its last piece (or refused one).
  void deliver_answer(Outgoing a) {
    a.answer.marks.on_main = std::chrono::steady_clock::now();
    if (a.request_id) policy_.answer_leaves(*a.request_id);
    if (view_ == nullptr || a.generation != policy_.generation()) return;
    road_.end(a.call);
    if (a.answer.long_road) {
      road_.hold(a.call, a.key, std::move(a.answer));
      return send_pieces();
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "key", "s", a.key.c_str());
    g_variant_dict_insert(&dict, "call", "s", a.call.c_str());
    auto* sent = new Sent{weak_from_this(), a.generation, nullptr, std::nullopt, nullptr};
    g_variant_dict_insert_value(&dict, "reply", a.answer.direct_value());
    sent->counted = std::move(a.answer.counted);
    call_bridge("window.__TALMIRA_IPC__.__answer(key, call, reply);", g_variant_dict_end(&dict), sent);
  }

  // Main thread, inside the signal: the message's value is read here and
  // kept nowhere.
  void on_message(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) return;  // no call waits for an answer to it
    // As bytes, to its true end: a C string would stop at the first NUL.
    GBytes* raw = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = raw ? static_cast<const char*>(g_bytes_get_data(raw, &size)) : nullptr;
    std::string text(data ? data : "", data ? size : 0);
    if (raw) g_bytes_unref(raw);
    auto call = parse_bridge_message(text);
    // Where the answer goes: a message that names no call and key is no
    // call of the page's bridge, and nothing answers it or runs for it.
    std::optional<AnswerAddress> to;
    if (call.ok()) {
      if (call->call && call->key) to = AnswerAddress{*call->call, *call->key};
    } else {
      to = answer_address(text);
    }
    if (!to) return;
    // A name in flight is the page's own call waiting for its answer: a
    // second message under it is no call of the bridge's page, and nothing
    // answers it or runs for it.
    if (!road_.begin(to->call)) return;
    auto slot = std::make_shared<ReplySlot>();
    slot->shell = weak_from_this();
    slot->call = std::move(to->call);
    slot->key = std::move(to->key);
    slot->generation = policy_.generation();
    auto respond = [slot](Reply r) { slot->send(std::move(r)); };

    if (!call.ok()) return respond(Reply::shell_error(call.error()));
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
      // Sunk here and let go when the call has finished: WebKit keeps a
      // floating argument for good.
      auto* finished = new Finished{weak_from_this(), d.generation, d.counted, g_variant_ref_sink(g_variant_dict_end(&dict))};
      webkit_web_view_call_async_javascript_function(
          view_, "window.__TALMIRA_IPC__.__deliver(handler, record);", -1, finished->args, nullptr, nullptr,
          nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Finished> f(static_cast<Finished*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (v) g_object_unref(v);
            g_clear_error(&err);
            if (!f->counted) return;
            if (auto self = f->shell.lock()) {
              self->policy_.latest_finished(f->generation);
              self->pump_latest();
            }
          },
          finished);
    }
  }

  struct Finished {
    std::weak_ptr<GtkShell> shell;
    std::uint64_t generation;
    bool counted;
    GVariant* args;  // sunk; let go with this (heap only, never copied)
    ~Finished() { g_variant_unref(args); }
  };

  // Main thread. A web process that ended on its own (a crash, killed, out
  // of memory) takes the page with it: the page is loaded anew, the core's
  // state kept, unless it keeps ending (the kMaxEnds-th end within
  // kReloadWindow is not followed by a load).
  // Ended by the program (at quit) it stays ended.
  void on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    policy_.page_lost();
    road_.clear();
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
      show_page_stopped();
      return;
    }
    log::get(kTarget).warn("web process ended ({}); loading the page again", why);
    load_page();
  }

  void load_page() {
    if (view_ == nullptr) return;
    std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/" + ctx_.window.url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // Main thread: the page is not loaded again by itself; the window says
  // so above the blank page, with a button that loads it again (the count
  // of ends starts afresh then).
  void show_page_stopped() {
    if (window_ == nullptr || view_ == nullptr) return;
    if (stopped_bar_ == nullptr) {
      GtkWidget* bar = gtk_info_bar_new_with_buttons(kReloadButton, GTK_RESPONSE_ACCEPT, nullptr);
      gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_ERROR);
      GtkWidget* label = gtk_label_new(kPageStoppedText);
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
      connect_weak(bar, "response", G_CALLBACK(on_reload_response));
      // The web view goes below the message, in the window's one box.
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      g_object_ref(view_);
      gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
      gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
      g_object_unref(view_);
      gtk_container_add(GTK_CONTAINER(window_), box);
      gtk_widget_show_all(box);
      stopped_bar_ = bar;
    }
    gtk_widget_show_all(stopped_bar_);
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

  std::unique_ptr<FileDrag> drag_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;  // REQUIRES: queue_mu_ held
  bool drain_pending_ = false;               // REQUIRES: queue_mu_ held

  DeliveryPolicy policy_;
  AnswerRoad road_;  // write() on any thread, the rest on the main thread
  bool load_uncommitted_ = false;  // main thread: a main-frame load started and not committed

  // Ends of the web process on its own, within the window (main thread).
  static constexpr std::size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kReloadWindow{60};
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
  GtkWidget* stopped_bar_ = nullptr;  // the message that the page stopped, once shown (owned by the window)
  static constexpr const char* kPageStoppedText =
      "Страница программы перестала работать и больше не загружается сама.";
  static constexpr const char* kReloadButton = "Загрузить снова";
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
