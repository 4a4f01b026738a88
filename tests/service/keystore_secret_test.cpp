// The credential store on a real Secret Service (gnome-keyring on a private
// session bus; see tests/keyring-session.sh).
#include "platform/keystore_secret.h"

#include <gtest/gtest.h>

#include "service/keystore.h"
#include "base/log.h"

namespace talmira {
namespace {

// Tests that write under this name delete the entry before they end, because the keyring keeps it
// when the store object is gone.
constexpr const char* kService = "ru.talmira.keyring-test";

TEST(SecretServiceStoreTest, RoundTripOfNonAsciiTextAcrossStoreObjects) {
  auto store = platform::make_secret_service_store();
  // In UTF-8 this text mixes two-, three- and four-byte characters. The hyphens after the escapes
  // also end them, since a hex escape runs on over every hex digit that follows.
  const std::string token = "токен-\xF0\x9F\x94\x91-\xE2\x82\xAC-end";  // Cyrillic, an astral character, €
  ASSERT_TRUE(keystore_write(store, token, kService).ok());
  // A new store object stands for the next run of the program.
  auto next_run = platform::make_secret_service_store();
  auto read = keystore_read(next_run, kService);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), token);

  // A second write under the same service replaces the first value instead of failing.
  ASSERT_TRUE(keystore_write(store, "second", kService).ok());
  EXPECT_EQ(keystore_read(store, kService).value(), "second");

  ASSERT_TRUE(keystore_delete(store, kService).ok());
  // The read succeeds with an empty optional, so absence is not an error. The repeated delete
  // below likewise succeeds with nothing to remove.
  EXPECT_FALSE(keystore_read(store, kService).value().has_value());
  ASSERT_TRUE(keystore_delete(store, kService).ok());
}

TEST(SecretServiceStoreTest, EntriesAreKeptApartByTargetAndOverwritten) {
  auto store = platform::make_secret_service_store();
  // The two entries have the same user and differ in their targets, so the target must tell them
  // apart when one is overwritten or removed.
  ASSERT_TRUE(store->write("refresh_token.a", "refresh_token", "t", "one").ok());
  ASSERT_TRUE(store->write("refresh_token.b", "refresh_token", "t", "two").ok());
  ASSERT_TRUE(store->write("refresh_token.a", "refresh_token", "t", "three").ok());
  EXPECT_EQ(store->read("refresh_token.a").value(), "three");
  EXPECT_EQ(store->read("refresh_token.b").value(), "two");
  ASSERT_TRUE(store->remove("refresh_token.a").ok());
  EXPECT_FALSE(store->read("refresh_token.a").value().has_value());
  EXPECT_EQ(store->read("refresh_token.b").value(), "two");
  ASSERT_TRUE(store->remove("refresh_token.b").ok());
}

TEST(SecretServiceStoreTest, TokenHoldingU0000IsRefusedNotCutShort) {
  auto store = platform::make_secret_service_store();
  ASSERT_TRUE(keystore_write(store, "before", kService).ok());
  // The explicit length 7 counts the zero byte (3 + 1 + 3). Without it the string would end at
  // "abc" and the case would test ordinary text.
  auto r = keystore_write(store, std::string("abc\0def", 7), kService);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "KEYRING_ERROR");
  EXPECT_EQ(keystore_read(store, kService).value(), "before");
  // The store itself refuses it too.
  EXPECT_FALSE(store->write("refresh_token.x", "refresh_token", "t", std::string("a\0", 2)).ok());
  EXPECT_FALSE(store->read("refresh_token.x").value().has_value());
  ASSERT_TRUE(keystore_delete(store, kService).ok());
}

TEST(SecretServiceStoreTest, LimitOf1280Utf16Units) {
  auto store = platform::make_secret_service_store();
  // 1,279 + 1 = 1,280 units, but the last letter takes two bytes in UTF-8, so the text has 1,281
  // bytes and a limit counted in bytes would refuse it.
  std::string at_limit(1279, 'x');
  at_limit += "я";  // one unit too
  ASSERT_TRUE(keystore_write(store, at_limit, kService).ok());
  EXPECT_EQ(keystore_read(store, kService).value(), at_limit);
  auto over = keystore_write(store, at_limit + "a", kService);  // 1,281 units
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "KEYRING_ERROR");
  EXPECT_EQ(keystore_read(store, kService).value(), at_limit);
  ASSERT_TRUE(keystore_delete(store, kService).ok());
}

}  // namespace
}  // namespace talmira
