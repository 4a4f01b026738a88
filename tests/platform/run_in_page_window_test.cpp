// testing::run_in_page, which every window test waits on, in a plain web
// view under a virtual display: a page that answers after the limit fails
// the test that waited, with a failure of its own; its late answer, when it
// comes, reaches no later call and writes into nothing that call owns.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "support/main_loop.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(RunInPage, AnswerAfterTheLimitFailsTheWaitAndGoesNowhere) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  struct Close {
    GtkWidget* window;
    ~Close() { gtk_widget_destroy(window); }
  } close{window};

  webkit_web_view_load_html(view, "<!doctype html><title>run_in_page</title>", nullptr);
  ASSERT_TRUE(testing::pump_main_loop_until([&] { return !webkit_web_view_is_loading(view); }, 30s));
  ASSERT_EQ(testing::run_in_page(view, "return 1 + 1;", 30s), json(2));

  // The page answers 3 s after it started, two seconds past the limit: the
  // wait fails as the test's own failure and gives nothing back.
  ::testing::TestPartResultArray failures;
  json late;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    late = testing::run_in_page(
        view, "await new Promise(r => setTimeout(r, 3000)); window.__late = true; return 'late';", 1s);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr("no answer from the page within 1 s"));
  EXPECT_EQ(late, json());

  // Calls made while the late answer is on its way (in the frames the first
  // call left) each get their own answer; the late one arrives among them
  // and goes nowhere. Its page sets the flag just before it answers, and
  // the answers come back in the order the page gave them, so once a call
  // has seen the flag the late answer has been handled.
  auto deadline = runtime::deadline_after(60s);
  json seen;
  do {
    seen = testing::run_in_page(view, "await new Promise(r => setTimeout(r, 20)); return window.__late === true;", 30s);
    ASSERT_TRUE(seen.is_boolean()) << seen.dump();
  } while (!seen.get<bool>() && runtime::Clock::now() < deadline);
  EXPECT_TRUE(seen.get<bool>());
  EXPECT_EQ(testing::run_in_page(view, "return 'after';", 30s), json("after"));
}

}  // namespace
}  // namespace talmira
