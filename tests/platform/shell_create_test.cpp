// Building the shell: an application identifier GLib refuses leaves no
// shell, and the reason, which the program's stop message carries, names it.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

namespace talmira::platform {
namespace {

TEST(ShellCreate, RefusedIdentifierSaysWhy) {
  ShellConfig config;
  config.identifier = "not an id";
  std::string error;
  EXPECT_EQ(Shell::create(config, {}, ShellOptions{false, false}, &error), nullptr);
  EXPECT_EQ(error, "the application identifier \"not an id\" is not a valid application id");
  // Without a place for the reason the answer is the same.
  EXPECT_EQ(Shell::create(config, {}, ShellOptions{false, false}), nullptr);
}

}  // namespace
}  // namespace talmira::platform
