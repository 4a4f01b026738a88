// The credential store on the Secret Service (libsecret, D-Bus): items of
// one schema with the attributes "target" and "user", in the default
// collection. Entries are addressed by "target" alone.
#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace talmira::platform {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace talmira::platform
