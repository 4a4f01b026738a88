#include "support/main_loop.h"

#include <gtest/gtest.h>

#include <memory>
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

std::optional<json> try_run_in_page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit) {
  // The answer's state is held by this call and by WebKit's callback alike:
  // a page that overruns the limit answers after this call has returned,
  // and its answer then lands here, in state of its own, not in a stack
  // frame that a later call may be using.
  struct Answer {
    bool done = false;
    json value;
  };
  auto answer = std::make_shared<Answer>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
        Answer& a = **held;
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v == nullptr) {
          a.value = json{{"script_error", err ? err->message : "?"}};
          g_clear_error(&err);
        } else {
          char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          a.value = text ? json::parse(text, nullptr, false) : json();
          g_free(text);
          g_object_unref(v);
        }
        a.done = true;
      },
      new std::shared_ptr<Answer>(answer));
  if (!pump_main_loop_until([&] { return answer->done; }, limit)) return std::nullopt;
  return answer->value;
}

json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit) {
  auto answer = try_run_in_page(view, body, limit);
  EXPECT_TRUE(answer.has_value()) << "no answer from the page within " << limit.count() << " s: " << body;
  return answer.value_or(json());
}

}  // namespace talmira::testing
