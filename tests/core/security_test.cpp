/*
 * Pins the two decisions taken for the web view: whether a navigation may go ahead, and whether a
 * permission request is turned down. Both functions answer with a plain bool, so the tests also
 * read the log through a log::Capture. The two answers point opposite ways: true from
 * navigation_allowed lets the page go on, while true from on_permission_request means the request
 * was denied.
 */
#include "core/security.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace talmira {
namespace {

TEST(NavigationGuard, AllowsOnlyThePageOrigin) {
  log::Capture cap;
  // The path, query and fragment play no part in the decision: the last URL carries all three and
  // still passes.
  for (const char* url : {"app://localhost/index.html", "app://localhost/", "app://localhost/assets/x.js?v=1#f"}) {
    EXPECT_TRUE(navigation_allowed(url)) << url;
  }
  EXPECT_TRUE(cap.records().empty());
}

TEST(NavigationGuard, RefusesAndLogsTheOrigin) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://evil.example.com/path?q#f", "blocked webview navigation to https://evil.example.com"},
      {"https://Example.COM:443/", "blocked webview navigation to https://example.com"},
      {"https://example.com:8443/x", "blocked webview navigation to https://example.com:8443"},
      {"http://app.localhost/index.html", "blocked webview navigation to http://app.localhost"},
      {"http://localhost:1420/", "blocked webview navigation to http://localhost:1420"},
      {"data:text/html,<b>x</b>", "blocked webview navigation to null"},
      {"about:blank", "blocked webview navigation to null"},
      {"file:///etc/passwd", "blocked webview navigation to null"},
      {"app://LOCALHOST/index.html", "blocked webview navigation to null"},
      {"app://localhost.evil/", "blocked webview navigation to null"},
      {"app://localhost:8080/", "blocked webview navigation to null"},
      {"javascript:alert(1)", "blocked webview navigation to null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    log::Capture cap;
    EXPECT_FALSE(navigation_allowed(c.url));
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, c.logged);
    EXPECT_EQ(recs[0].target, "talmira_lib::security");
    EXPECT_EQ(recs[0].level, spdlog::level::warn);
  }
}

TEST(PermissionPolicy, GrantsOnlyTheMicrophoneOfMain) {
  log::Capture cap;
  EXPECT_FALSE(on_permission_request("main", PermissionKind::Microphone));
  EXPECT_TRUE(cap.records().empty());

  struct Case {
    const char* label;
    PermissionKind kind;
    const char* logged;
  };
  // The label is compared exactly, so "Main" is refused the microphone that "main" gets.
  const Case cases[] = {
      {"main", PermissionKind::Camera, "webview permission denied: Camera"},
      {"main", PermissionKind::Geolocation, "webview permission denied: Geolocation"},
      {"main", PermissionKind::Notifications, "webview permission denied: Notifications"},
      {"main", PermissionKind::DisplayCapture, "webview permission denied: DisplayCapture"},
      {"main", PermissionKind::Other, "webview permission denied: Other"},
      {"other", PermissionKind::Microphone, "webview permission denied: Microphone"},
      {"Main", PermissionKind::Microphone, "webview permission denied: Microphone"},
  };
  for (const Case& c : cases) {
    // One capture serves the whole table; without clearing it, the count below would include the
    // records of earlier cases.
    cap.clear();
    EXPECT_TRUE(on_permission_request(c.label, c.kind));
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, c.logged);
    EXPECT_EQ(recs[0].level, spdlog::level::info);
    EXPECT_EQ(recs[0].target, "talmira_lib::security");
  }
}

}  // namespace
}  // namespace talmira
