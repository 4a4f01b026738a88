/*
 * Reads, writes and deletes the refresh token through a CredentialStore supplied by the caller.
 * Each operation moves its arguments into a job for on_blocking_pool and waits there, so callers
 * see a plain synchronous result. The job checks the token text and passes failures to
 * keyring_error, which logs the cause and returns one fixed record. A job that ends without a
 * result yields the same record with no log line.
 */
#include "service/keystore.h"

#include "service/api.h"
#include "base/log.h"
#include "runtime/task.h"
#include "base/text.h"

namespace talmira {
namespace {

// Given to the store on write only; read and delete find the entry by its target alone.
constexpr const char* kUser = "refresh_token";
constexpr const char* kLabel = "Тальмира: ключ входа";

// Runs `fn` on the blocking pool and waits; a task that did not complete
// gives the bare record.
template <class T, class Fn>
Result<T> on_blocking_pool(Fn fn) {
  auto rx = runtime::spawn_with_result<Result<T>>(std::move(fn));
  auto got = rx.recv();
  if (!got) return keyring_error_record();
  return std::move(*got);
}

}  // namespace

// Read, write and delete all build the target here, so they address the same entry; a changed
// prefix would leave tokens stored earlier out of reach.
std::string keystore_target(std::string_view service) { return "refresh_token." + std::string(service); }

AppError keyring_error_record() {
  return AppError::make(ErrorKind::Internal, "KEYRING_ERROR",
                        "Не удалось обратиться к системному хранилищу паролей. Перезапустите программу; если "
                        "ошибка повторится — перезагрузите компьютер.");
}

AppError keyring_error(std::string_view op, std::string_view cause) {
  auto& logger = log::get("talmira_lib::auth::keystore");
  if (logger.should_log(spdlog::level::err)) logger.error("credential manager {} failed: {}", op, cause);
  return keyring_error_record();
}

Result<std::optional<std::string>> keystore_read(std::shared_ptr<platform::CredentialStore> store,
                                                 std::string service) {
  return on_blocking_pool<std::optional<std::string>>(
      [store = std::move(store), service = std::move(service)]() -> Result<std::optional<std::string>> {
        auto r = store->read(keystore_target(service));
        if (!r.ok()) return keyring_error("read", r.error().description);
        std::optional<std::string> secret = std::move(r).value();
        if (!secret) return std::optional<std::string>();
        if (!utf8_valid(*secret)) {
          // The secret is dropped on this path, so its bytes are wiped before the string is
          // released.
          wipe_secret(*secret);
          return keyring_error("read", "stored secret is not valid UTF-8");
        }
        if (secret->empty()) return std::optional<std::string>();
        return secret;
      });
}

Result<void> keystore_write(std::shared_ptr<platform::CredentialStore> store, std::string token,
                            std::string service) {
  return on_blocking_pool<void>(
      [store = std::move(store), token = std::move(token), service = std::move(service)]() mutable -> Result<void> {
        // One result variable and no early return, so that each branch, refusal or store failure,
        // runs on to the wipe at the end. Length is counted in UTF-16 units, where a character
        // outside the BMP takes two: 640 of them make 1,280 and pass, 641 make 1,282 and are
        // refused.
        Result<void> out;
        if (!utf8_valid(token)) {
          out = keyring_error("write", "token is not valid UTF-8");
        } else if (token.find('\0') != std::string::npos) {
          // The store would keep only the text before it.
          out = keyring_error("write", "token holds U+0000");
        } else if (utf16_length(token) > kMaxRefreshTokenUtf16) {
          out = keyring_error("write", fmt::format("token too long ({} UTF-16 code units, at most {})",
                                                   utf16_length(token), kMaxRefreshTokenUtf16));
        } else {
          auto r = store->write(keystore_target(service), kUser, kLabel, token);
          if (!r.ok()) out = keyring_error("write", r.error().description);
        }
        wipe_secret(token);
        return out;
      });
}

Result<void> keystore_delete(std::shared_ptr<platform::CredentialStore> store, std::string service) {
  return on_blocking_pool<void>([store = std::move(store), service = std::move(service)]() -> Result<void> {
    auto r = store->remove(keystore_target(service));
    if (!r.ok()) return keyring_error("delete", r.error().description);
    return {};
  });
}

}  // namespace talmira
