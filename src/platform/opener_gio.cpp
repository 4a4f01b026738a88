// GIO implementation of the opener.
#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/glib_owned.h"
#include "platform/opener.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::opener";

std::string error_text(const ErrorPtr& err) {
  return err && err.get()->message != nullptr ? err.get()->message : "unknown error";
}

std::string uri_of(GFile* f) {
  CharsPtr uri(g_file_get_uri(f));
  return uri ? uri.get() : "";
}

std::string file_uri(const std::string& path) {
  ObjectPtr<GFile> f(g_file_new_for_path(path.c_str()));
  return uri_of(f.get());
}

Result<void, std::string> launch_uri(const std::string& uri) {
  ErrorPtr err;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out())) return error_text(err);
  return {};
}

// Opens the folder that holds `path` (the fallback of reveal).
Result<void, std::string> open_containing_folder(const std::string& path) {
  ObjectPtr<GFile> f(g_file_new_for_path(path.c_str()));
  ObjectPtr<GFile> parent(g_file_get_parent(f.get()));
  if (!parent) return std::string("the item has no containing folder");
  return launch_uri(uri_of(parent.get()));
}

// One thread with a main context of its own, where every ShowItems call
// waits for its answer; created on the first reveal that can have a thread
// and kept for the life of the process (never joined: the program leaves
// with _exit).
class RevealLoop {
 public:
  // The loop; null while no thread can be started for it (a later call
  // tries again).
  static RevealLoop* get() EXCLUDES(started_mu_) {
    MutexLock lock(started_mu_);
    if (started_ == nullptr) started_ = start();
    return started_;
  }

  // Runs `fn` on the loop's thread. The closure crosses threads through a
  // queue under a mutex of our own rather than as the data of GLib's
  // source: GLib's locks are invisible to ThreadSanitizer, ours are not, so
  // what the closure holds (made here) is seen as handed over before the
  // loop reads it.
  void post(std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
    }
    g_main_context_invoke(
        ctx_.get(),
        +[](gpointer self) -> gboolean {
          static_cast<RevealLoop*>(self)->run_next();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  using ContextPtr = Owned<GMainContext, g_main_context_unref>;
  explicit RevealLoop(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  // One source per closure posted, so each run takes one.
  void run_next() EXCLUDES(mu_) {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }

  static RevealLoop* start() {
    ContextPtr ctx(g_main_context_new());
    try {
      // The loop keeps a reference of its own to the context.
      std::thread([context = ctx.get()] {
        g_main_context_push_thread_default(context);
        Owned<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(context, FALSE));
        g_main_loop_run(loop.get());
      }).detach();
    } catch (const std::system_error& e) {
      log::get(kTarget).error("cannot start the thread that waits for the file manager: {}", e.what());
      return nullptr;
    }
    return new RevealLoop(std::move(ctx));
  }

  // The one loop of the process, once a thread could be started for it.
  static inline Mutex started_mu_;
  static inline RevealLoop* started_ GUARDED_BY(started_mu_) = nullptr;  // NOLINT: lives as long as the process

  ContextPtr ctx_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);  // posted, not yet run
};

struct PendingReveal {
  std::string path;
  Opener::Outcome done;
};

// The file manager's answer; runs on the reveal loop.
void shown(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  ErrorPtr err;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out()));
  if (reply) {
    pending->done({});
    return;
  }
  // No answer in time: the file manager may still be starting and show the
  // item later, so nothing else is opened.
  if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    pending->done(fmt::format("the file manager did not answer within {} s", kRevealAnswerLimitMs / 1000));
    return;
  }
  std::string why = error_text(err);
  log::get(kTarget).info("file manager did not show the item ({}); opening its folder", why);
  auto opened = open_containing_folder(pending->path);
  pending->done(opened.ok() ? Result<void, std::string>() : Result<void, std::string>(why + "; " + opened.error()));
}

// Starts ShowItems for the item; runs on the reveal loop.
void start_show_items(std::unique_ptr<PendingReveal> pending) {
  ErrorPtr err;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) {
    std::string why = error_text(err);
    log::get(kTarget).info("no session bus ({}); opening the item's folder", why);
    auto opened = open_containing_folder(pending->path);
    pending->done(opened.ok() ? Result<void, std::string>() : Result<void, std::string>(why + "; " + opened.error()));
    return;
  }
  std::string uri = file_uri(pending->path);
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kRevealAnswerLimitMs, nullptr, shown, pending.release());
}

class DesktopOpener final : public Opener {
 public:
  Result<void, std::string> open_path(const std::string& path) override { return launch_uri(file_uri(path)); }

  Result<void, std::string> open_url(const std::string& url) override { return launch_uri(url); }

  void reveal(const std::string& path, Outcome done) override {
    RevealLoop* loop = RevealLoop::get();
    if (loop == nullptr) return done(std::string("no thread to wait for the file manager"));
    auto pending = std::make_shared<std::unique_ptr<PendingReveal>>(new PendingReveal{path, std::move(done)});
    loop->post([pending] { start_show_items(std::move(*pending)); });
  }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace talmira::platform
