/*
 * Checks that an event the app refuses costs no more than a log line: the emitter returns
 * normally, and the next event still reaches the same app with its payload.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/recording_app.h"

namespace talmira {
namespace {

TEST(EmitEventTest, RefusedEventIsLoggedAndSwallowed) {
  log::Capture capture;
  auto app = std::make_shared<testing::RecordingApp>();
  app->refuse("bad://name");
  auto emit = make_event_emitter(app);
  emit("bad://name", nlohmann::json::object());
  emit("net://status", {{"online", true}});
  EXPECT_TRUE(capture.contains("failed to emit bad://name: event name refused"));
  ASSERT_EQ(app->count("net://status"), 1u);
  EXPECT_EQ(app->events()[0].payload["online"], true);
}

}  // namespace
}  // namespace talmira
