// The system's store of secrets, as the credential code sees it: one secret
// per target name. The Linux implementation is the Secret Service
// (keystore_secret.h); tests use an in-memory fake.
//
// Every member blocks (D-Bus round trips): call them on the blocking pool,
// never on the GTK thread. Implementations are safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace talmira::platform {

// Why the store refused; goes to the log only.
struct StoreFailure {
  std::string description;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored under `target`, or nothing when no such entry exists.
  // The secret is returned as the UTF-8 text stored; the store's own copy
  // is wiped before release.
  virtual Result<std::optional<std::string>, StoreFailure> read(const std::string& target) = 0;

  // Creates the entry or replaces the secret of the one with that target.
  // `label` is a short human-readable name shown by keyring tools.
  virtual Result<void, StoreFailure> write(const std::string& target, const std::string& user,
                                           const std::string& label, const std::string& secret) = 0;

  // Removes the entry; a missing entry is success.
  virtual Result<void, StoreFailure> remove(const std::string& target) = 0;
};

}  // namespace talmira::platform
