// Round trip of one command through the page bridge (page -> shell checks ->
// dispatcher task -> reply through the main-thread queue -> page), against
// the bare WebKit message-handler round trip measured the same way: the
// native side starts the clock, has the page post one message and stops it
// when the page's promise has settled. 1,000 calls each, interleaved; the
// ratio of the medians, bridge / bare, is the figure and the last line
// printed. Needs a display (xvfb-run -a).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/assets.h"
#include "app/dispatch.h"
#include "app/lib.h"
#include "core/security.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace talmira;

constexpr int kCalls = 1000;

std::string brotli(const std::string& s) {
  std::size_t n = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

const std::string kIndex = brotli("<!doctype html><html><head><title>bench</title></head><body></body></html>");
const EmbeddedAsset kEntries[] = {{"/index.html", reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()}};
const AssetTable kTable{kEntries, 1, nullptr, 0, nullptr, 0};

WebKitWebView* g_bridge_view = nullptr;
WebKitWebView* g_bare_view = nullptr;

bool pump_until(const std::function<bool()>& done) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// One call of an async function body in the page, timed until it settles.
double timed_call(WebKitWebView* view, const char* body) {
  bool done = false;
  auto t0 = Clock::now();
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer flag) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) g_object_unref(v);
        *static_cast<bool*>(flag) = true;
      },
      &done);
  pump_until([&] { return done; });
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double g_median_bridge = 0, g_median_bare = 0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kBridgeCall =
    "try { await window.__TALMIRA_IPC__.invoke('engine_status', {}); } catch (e) {} return null;";
constexpr const char* kBareCall = "await window.webkit.messageHandlers.bare.postMessage('{}'); return null;";

// The command through the bridge against the bare handler, interleaved:
// every iteration makes one call of each, the order swapped every other
// time, so that load on the machine falls on both alike. The time of an
// iteration is the pair's.
void BM_CommandVsBareMessage(benchmark::State& state) {
  std::vector<double> bridge_us, bare_us;
  bridge_us.reserve(kCalls);
  bare_us.reserve(kCalls);
  bool bridge_first = true;
  for (auto _ : state) {
    double a, b;
    if (bridge_first) {
      a = timed_call(g_bridge_view, kBridgeCall);
      b = timed_call(g_bare_view, kBareCall);
    } else {
      b = timed_call(g_bare_view, kBareCall);
      a = timed_call(g_bridge_view, kBridgeCall);
    }
    bridge_us.push_back(a);
    bare_us.push_back(b);
    state.SetIterationTime((a + b) / 1e6);
    bridge_first = !bridge_first;
  }
  g_median_bridge = median(bridge_us);
  g_median_bare = median(bare_us);
  state.counters["bridge_median_us"] = g_median_bridge;
  state.counters["bare_median_us"] = g_median_bare;
  state.counters["ratio"] = g_median_bare > 0 ? g_median_bridge / g_median_bare : 0;
}
BENCHMARK(BM_CommandVsBareMessage)->UseManualTime()->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

WebKitWebView* find_view() {
  WebKitWebView* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child) && WEBKIT_WEB_VIEW(child) != g_bare_view) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return view;
}

// A plain web view whose "bare" handler answers at once.
WebKitWebView* make_bare_view() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* out = jsc_value_new_string(jsc_value_get_context(v), "{\"ok\":true,\"value\":null}");
                     webkit_script_message_reply_return_value(reply, out);
                     g_object_unref(out);
                     return TRUE;
                   }),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_html(view, "<html><body></body></html>", "about:blank");
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/talmira-bench-XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  benchmark::Initialize(&argc, argv);

  static const AppContext ctx = build_context(kTable);
  static StateRegistry registry;
  static std::weak_ptr<platform::Shell> weak;
  static int argc_s = argc;
  (void)argc_s;
  auto inputs = [](const std::shared_ptr<platform::Shell>&) {
    SetupInputs in;
    in.data_dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "bench";
    in.backend_address = "https://127.0.0.1:8443";
    in.default_output_dir = "/tmp/Тальмира";
    in.windows_version = "Linux";
    return in;
  };
  platform::ShellHooks hooks = shell_hooks(ctx, registry, weak, inputs, [](bool) {
    g_idle_add(+[](gpointer) -> gboolean {
      g_bare_view = make_bare_view();
      g_bridge_view = find_view();
      bool ready = pump_until([] {
        return !webkit_web_view_is_loading(g_bridge_view) && !webkit_web_view_is_loading(g_bare_view);
      });
      if (ready) {
        benchmark::RunSpecifiedBenchmarks();
        if (g_median_bare > 0)
          std::printf("bridge/bare median ratio: %.2f (%.1f us / %.1f us)\n", g_median_bridge / g_median_bare,
                      g_median_bridge, g_median_bare);
      }
      if (auto s = weak.lock()) s->quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), platform::ShellOptions{false, false});
  weak = shell;
  int status = shell->run();
  on_exit(registry);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  _exit(status);
}
