/*
 * Checks that reading, writing and deleting the refresh token turn every outcome of a credential
 * store into the agreed result: a value, an empty optional or one fixed error. Each test makes its
 * own fake store, passes it to the keystore functions with the same service name, and may look at
 * the fake's entry directly to see what was really kept. Failures are judged twice, by the
 * returned error and by the log, so the log capture must exist before the calls it is to record.
 */
#include "service/keystore.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fake_credential_store.h"

namespace talmira {
namespace {

using testing::FakeCredentialStore;

constexpr const char* kService = "ru.talmira.test";
// The target is "refresh_token." followed by the service name. The tests use it to reach the
// fake's entry without going through the keystore functions.
constexpr const char* kTarget = "refresh_token.ru.talmira.test";
const std::string kKeyringMessage =
    "Не удалось обратиться к системному хранилищу паролей. Перезапустите программу; если ошибка повторится — "
    "перезагрузите компьютер.";

// The error carries neither status nor details: the store's own reason, such as "bus gone", is
// looked for in the log instead.
void expect_keyring_error(const AppError& e) {
  EXPECT_EQ(e.kind, ErrorKind::Internal);
  EXPECT_EQ(e.code, "KEYRING_ERROR");
  EXPECT_EQ(e.message, kKeyringMessage);
  EXPECT_FALSE(e.status.has_value());
  EXPECT_FALSE(e.details.has_value());
}

// Level and log target must match as well as the text, so a similar line from elsewhere is not
// counted.
int error_lines(const log::Capture& c, const std::string& needle) {
  int n = 0;
  for (const auto& r : c.records())
    if (r.level == spdlog::level::err && r.target == "talmira_lib::auth::keystore" &&
        r.text.find(needle) != std::string::npos)
      ++n;
  return n;
}

TEST(KeystoreTest, WritesUnderTheTargetAndReadsBack) {
  auto store = std::make_shared<FakeCredentialStore>();
  ASSERT_TRUE(keystore_write(store, "tok-1", kService).ok());
  ASSERT_TRUE(keystore_write(store, "tok-2", kService).ok());
  EXPECT_EQ(store->size(), 1u);
  auto entry = store->entry(kTarget);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user, "refresh_token");
  EXPECT_EQ(entry->secret, "tok-2");
  auto read = keystore_read(store, kService);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "tok-2");
}

TEST(KeystoreTest, MissingOrEmptyEntryReadsAsNoneWithoutLog) {
  log::Capture capture;
  auto store = std::make_shared<FakeCredentialStore>();
  auto none = keystore_read(store, kService);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  // This places the entry without keystore_write. An empty secret must read just like an absent
  // entry, as an empty optional.
  store->put(kTarget, "");
  auto empty = keystore_read(store, kService);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().has_value());
  ASSERT_TRUE(keystore_delete(store, kService).ok());
  ASSERT_TRUE(keystore_delete(store, kService).ok());  // nothing left: still success
  EXPECT_TRUE(capture.records().empty());
}

TEST(KeystoreTest, LengthLimitCountsUtf16Units) {
  log::Capture capture;
  auto store = std::make_shared<FakeCredentialStore>();
  std::string at_limit;
  // 640 characters of four bytes are 2,560 bytes but only 640 code points. Counted in UTF-16 units
  // alone the text is exactly at the limit, so one more "a" goes over.
  for (int i = 0; i < 640; ++i) at_limit += "\xF0\x9F\x98\x80";  // 640 pairs = 1,280 units
  ASSERT_TRUE(keystore_write(store, at_limit, kService).ok());
  int calls = store->calls();
  auto over = keystore_write(store, at_limit + "a", kService);
  ASSERT_FALSE(over.ok());
  expect_keyring_error(over.error());
  EXPECT_EQ(store->calls(), calls);  // refused before the store was asked
  EXPECT_EQ(store->entry(kTarget)->secret, at_limit);
  EXPECT_EQ(error_lines(capture, "credential manager write failed: "), 1);
}

TEST(KeystoreTest, StoreFailuresBecomeKeyringErrorsNamingTheOperation) {
  log::Capture capture;
  auto store = std::make_shared<FakeCredentialStore>();
  store->put(kTarget, "old");
  store->fail_reads("bus gone");
  store->fail_writes("locked");
  store->fail_removes("denied");
  auto r = keystore_read(store, kService);
  ASSERT_FALSE(r.ok());
  expect_keyring_error(r.error());
  auto w = keystore_write(store, "new", kService);
  ASSERT_FALSE(w.ok());
  expect_keyring_error(w.error());
  auto d = keystore_delete(store, kService);
  ASSERT_FALSE(d.ok());
  expect_keyring_error(d.error());
  EXPECT_EQ(error_lines(capture, "credential manager read failed: bus gone"), 1);
  EXPECT_EQ(error_lines(capture, "credential manager write failed: locked"), 1);
  EXPECT_EQ(error_lines(capture, "credential manager delete failed: denied"), 1);
  EXPECT_EQ(store->entry(kTarget)->secret, "old");  // a failed write or delete keeps the entry
}

TEST(KeystoreTest, StoredTextThatIsNotUtf8FailsTheRead) {
  log::Capture capture;
  auto store = std::make_shared<FakeCredentialStore>();
  // The byte 0xFF occurs nowhere in valid UTF-8. The fake is not told to fail here, so the error
  // has to come from checking the text.
  store->put(kTarget, "a\xff");
  auto r = keystore_read(store, kService);
  ASSERT_FALSE(r.ok());
  expect_keyring_error(r.error());
  EXPECT_EQ(error_lines(capture, "credential manager read failed: "), 1);
}

TEST(KeystoreTest, TaskThatDoesNotCompleteGivesKeyringErrorWithoutItsLine) {
  log::Capture capture;
  auto store = std::make_shared<FakeCredentialStore>();
  // The fake throws instead of returning an error. The caller still gets the usual error, but the
  // log has no "credential manager" line as it has for a returned failure.
  store->throw_on_read(true);
  auto r = keystore_read(store, kService);
  ASSERT_FALSE(r.ok());
  expect_keyring_error(r.error());
  EXPECT_EQ(error_lines(capture, "credential manager"), 0);
}

}  // namespace
}  // namespace talmira
