#include "support/main_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/clock.h"

namespace talmira::testing {

using nlohmann::json;

bool pump_main_loop_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto deadline = runtime::deadline_after(limit);
  while (!pred()) {
    if (runtime::Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit) {
  struct Out {
    bool done = false;
    json value;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          o->value = json{{"script_error", err ? err->message : "?"}};
          g_clear_error(&err);
        } else {
          char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          o->value = text ? json::parse(text, nullptr, false) : json();
          g_free(text);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(pump_main_loop_until([&] { return out.done; }, limit)) << body;
  return out.value;
}

}  // namespace talmira::testing
