// The refresh token in the system's credential store.
//
// One entry per application identifier: target "refresh_token.<service>",
// user "refresh_token", secret the token text (at most 1,280 UTF-16 code
// units). Each operation copies its arguments, runs the store call on the
// blocking pool and waits for it; every failure becomes KEYRING_ERROR, and
// a failure the store reported is logged (target
// talmira_lib::auth::keystore). Nothing retries. Blocks the calling task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/credential_store.h"

namespace talmira {

inline constexpr std::size_t kMaxRefreshTokenUtf16 = 1280;

// "refresh_token." followed by the service name.
std::string keystore_target(std::string_view service);

// The stored token; nothing when no entry exists or its text is empty.
Result<std::optional<std::string>> keystore_read(std::shared_ptr<platform::CredentialStore> store,
                                                 std::string service);
Result<void> keystore_write(std::shared_ptr<platform::CredentialStore> store, std::string token,
                            std::string service);
// A missing entry is success.
Result<void> keystore_delete(std::shared_ptr<platform::CredentialStore> store, std::string service);

// Logs "credential manager {op} failed: {cause}" at error and gives the record.
AppError keyring_error(std::string_view op, std::string_view cause);

// The record alone (for a blocking task that did not complete; no log line).
AppError keyring_error_record();

}  // namespace talmira
