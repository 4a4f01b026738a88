#include "platform/glib_owned.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace talmira::platform {
namespace {

// Set when the watched object is finalized.
void watch_gone(GObject* object, bool* gone) {
  g_object_weak_ref(
      object, +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, gone);
}

TEST(GlibOwned, AnObjectGoesWithItsLastHandle) {
  bool gone = false;
  {
    auto first = ObjectPtr<GObject>::adopt(G_OBJECT(g_simple_action_new("a", nullptr)));
    watch_gone(first.get(), &gone);
    auto second = ObjectPtr<GObject>::ref(first.get());
    ObjectPtr<GObject> moved(std::move(first));
    EXPECT_FALSE(first);
    moved.reset();
    EXPECT_FALSE(gone);  // `second` still holds it
  }
  EXPECT_TRUE(gone);
}

TEST(GlibOwned, AVariantIsSunkOnAdoption) {
  GVariant* floating = g_variant_new_string("text");
  ASSERT_TRUE(g_variant_is_floating(floating));
  auto held = VariantPtr::adopt(floating);
  EXPECT_FALSE(g_variant_is_floating(held.get()));
  // A callee that sinks what it is handed takes a reference of its own and
  // leaves the handle's alone.
  GVariant* theirs = g_variant_ref_sink(held.get());
  EXPECT_EQ(theirs, held.get());
  g_variant_unref(theirs);
  EXPECT_STREQ(g_variant_get_string(held.get(), nullptr), "text");
}

TEST(GlibOwned, BytesErrorsAndTextsAreLetGo) {
  BytesPtr bytes(g_bytes_new("abc", 3));
  EXPECT_EQ(g_bytes_get_size(bytes.get()), 3u);
  ErrorPtr err;
  CharsPtr contents;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/talmira", contents.out(), nullptr, err.out()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.get()->domain, G_FILE_ERROR);
  // out() lets go of what it held before the next call fills it.
  EXPECT_FALSE(g_file_get_contents("/nonexistent/talmira2", contents.out(), nullptr, err.out()));
  EXPECT_TRUE(err);
  CharsPtr text(g_strdup("x"));
  EXPECT_STREQ(text.get(), "x");
}

TEST(GlibOwned, ASignalConnectionDisconnectsUnlessItsInstanceWentFirst) {
  int calls = 0;
  auto action = ObjectPtr<GSimpleAction>::adopt(g_simple_action_new("a", nullptr));
  auto on_activate = G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer n) { ++*static_cast<int*>(n); });
  {
    SignalConnection c(action.get(), g_signal_connect(action.get(), "activate", on_activate, &calls));
    g_action_activate(G_ACTION(action.get()), nullptr);
    EXPECT_EQ(calls, 1);
    SignalConnection moved(std::move(c));
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(moved.connected());
  }
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(calls, 1);

  SignalConnection outlives(action.get(), g_signal_connect(action.get(), "activate", on_activate, &calls));
  action.reset();
  EXPECT_FALSE(outlives.connected());
  outlives.disconnect();  // nothing to disconnect from, and no fault
}

}  // namespace
}  // namespace talmira::platform
