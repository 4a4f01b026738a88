/*
 * Checks the context the application starts from: window and package data, the permission tables
 * and the command grants worked out from them. The grants are then put to command_admitted, which
 * decides by command, window label and whether the page is local.
 */
#include "core/app_context.h"

#include <gtest/gtest.h>

namespace talmira {
namespace {

// An empty table is enough, as nothing checked here reads an asset.
const AssetTable kNoAssets{nullptr, 0, nullptr, 0, nullptr, 0};

TEST(AppContext, WindowAndPackage) {
  AppContext ctx = build_context(kNoAssets);
  EXPECT_EQ(ctx.package.name, "Тальмира");
  // The size is in bytes: eight Cyrillic letters of two bytes each in UTF-8.
  EXPECT_EQ(ctx.package.name.size(), 16u);
  EXPECT_EQ(ctx.package.version, TALMIRA_VERSION);
  EXPECT_EQ(ctx.package.identifier, TALMIRA_APP_ID);
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(ctx.window.title, "Тальмира");
  EXPECT_EQ(ctx.window.width, 1280);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 960);
  EXPECT_EQ(ctx.window.min_height, 560);
  EXPECT_TRUE(ctx.window.center);
  EXPECT_EQ(ctx.window.background, (Rgba{246, 247, 249, 255}));
  EXPECT_EQ(ctx.csp_untouched_directives, std::vector<std::string>{"style-src"});
}

TEST(AppContext, PermissionTables) {
  AppContext ctx = build_context(kNoAssets);
  const auto& own = ctx.manifests.at("__app-acl__");
  EXPECT_EQ(own.size(), 50u);  // 25 commands, allow and deny each
  const Permission& allow = own.at("allow-auth-resend-code");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"auth_resend_code"});
  EXPECT_TRUE(allow.deny.empty());
  // history_append has its permissions in the manifest, yet it is missing from the grants below:
  // being declared does not admit a command.
  const Permission& deny = own.at("deny-history-append");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"history_append"});
  EXPECT_TRUE(deny.allow.empty());

  EXPECT_EQ(ctx.grants.size(), 26u);
  EXPECT_EQ(ctx.grants.count("history_append"), 0u);
  for (const auto& [cmd, grants] : ctx.grants) {
    ASSERT_EQ(grants.size(), 1u) << cmd;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].local);
  }
  EXPECT_TRUE(command_admitted(ctx.grants, "plugin:event|listen", "main", true));
  EXPECT_TRUE(command_admitted(ctx.grants, "settings_get", "main", true));
  // Each refusal differs from an admitted call in one point: the page's origin, the window label
  // or the command.
  EXPECT_FALSE(command_admitted(ctx.grants, "settings_get", "main", false));  // a remote page
  EXPECT_FALSE(command_admitted(ctx.grants, "settings_get", "other", true));
  EXPECT_FALSE(command_admitted(ctx.grants, "plugin:event|emit", "main", true));
  EXPECT_FALSE(command_admitted(ctx.grants, "history_append", "main", true));
}

}  // namespace
}  // namespace talmira
