// The credential store and the session on a real Secret Service whose
// collection is locked and cannot be unlocked (no prompt can be shown on the
// private bus of tests/keyring-session.sh). Locking cannot be undone here,
// so everything runs in one test, after the entry was written unlocked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/log.h"
#include "core/storage.h"
#include "platform/keystore_secret.h"
#include "service/account.h"
#include "service/auth.h"
#include "service/keystore.h"
#include "service/service_harness.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

constexpr const char* kService = "ru.talmira.locked-test";

// Unlock prompts started by the daemon must never reach a real screen.
void no_prompter_display() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << (err ? err->message : "");
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&env, "{ss}", "DISPLAY", "");
  g_variant_builder_add(&env, "{ss}", "WAYLAND_DISPLAY", "");
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                            g_variant_new("(a{ss})", &env), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                            nullptr, &err);
  if (r) g_variant_unref(r);
  g_clear_error(&err);
  g_object_unref(bus);
}

void lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(collection, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  EXPECT_EQ(locked, 1) << (err ? err->message : "");
  g_clear_error(&err);
  g_object_unref(collection);
  g_object_unref(service);
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LockedKeyringTest, IsAKeyringErrorAndTheSessionAndProfileStay) {
  no_prompter_display();
  log::Capture capture;
  testing::ApiHarness h;
  testing::TempDir data;
  Storage storage{data.path()};
  auto store = platform::make_secret_service_store();
  AuthState auth{kService, store};
  ServiceContext sctx{h.ctx, auth, storage};

  // Signed in before the keyring was locked: a stored token and a profile.
  ASSERT_TRUE(keystore_write(store, "stored-refresh-token", kService).ok());
  Profile profile{UserInfo{"42", "anna@clinic.ru", "Анна", true}, OrganizationInfo{"7", "Клиника"}};
  save_profile(sctx, profile, true);
  const auto profile_path = data.path() / "profile.json";
  const std::string profile_before = file_text(profile_path);
  ASSERT_FALSE(profile_before.empty());
  auth.seed_signed_in(true);

  lock_default_collection();

  auto read = keystore_read(store, kService);
  ASSERT_FALSE(read.ok()) << "a locked entry read as " << (read.value() ? "a token" : "no entry");
  EXPECT_EQ(read.error().code, "KEYRING_ERROR");

  auto removed = keystore_delete(store, kService);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, "KEYRING_ERROR");

  auto written = keystore_write(store, "other", kService);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, "KEYRING_ERROR");

  // The refresh that needs the stored token fails, and nothing is undone.
  auto token = access_token(sctx);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().code, "KEYRING_ERROR");
  EXPECT_TRUE(auth.logged_in());
  EXPECT_EQ(file_text(profile_path), profile_before);
  EXPECT_EQ(h.service.count("/v1/auth/refresh"), 0u);
  EXPECT_EQ(h.app->count("auth://changed"), 0u);
  EXPECT_TRUE(capture.contains("credential manager read failed"));

  // A target that was never stored is still plainly absent.
  auto absent = keystore_read(store, "ru.talmira.never-stored");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());
}

}  // namespace
}  // namespace talmira
