#include "platform/keystore_secret.h"

#include <cstring>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/glib_owned.h"

namespace talmira::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      TALMIRA_APP_ID ".Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GError of a call, and what it becomes.
class ErrorSlot {
 public:
  GError** out() { return err_.out(); }
  bool failed() const { return static_cast<bool>(err_); }
  StoreFailure failure(std::string_view what) const {
    const GError* e = err_.get();
    return StoreFailure{fmt::format("{}: {} (domain {}, code {})", what, e->message, g_quark_to_string(e->domain),
                                    e->code)};
  }

 private:
  ErrorPtr err_;
};

// A secret libsecret handed over in memory that is never paged out; let go,
// it is wiped.
using SecretPtr = Owned<gchar, secret_password_free>;

// Whether an entry of the target is in the store, locked or not: the
// Secret Service's own search, which asks for no unlocking and so never
// prompts. (Asked on the bus directly: libsecret's search leaks the item
// objects it makes.)
Result<bool, StoreFailure> entry_present(const std::string& target) {
  ErrorSlot err;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return err.failure("search");
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  // libsecret stores the schema name beside the attributes and matches on it.
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", credential_schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "target", target.c_str());
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      err.out()));
  if (!reply) return err.failure("search");
  VariantPtr unlocked, locked;
  g_variant_get(reply.get(), "(@ao@ao)", unlocked.out(), locked.out());
  return g_variant_n_children(unlocked.get()) + g_variant_n_children(locked.get()) > 0;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, StoreFailure> read(const std::string& target) override {
    ErrorSlot err;
    SecretPtr secret(secret_password_lookup_nonpageable_sync(credential_schema(), nullptr, err.out(), "target",
                                                             target.c_str(), nullptr));
    if (err.failed()) return err.failure("lookup");
    if (!secret) {
      // A locked keyring whose unlock prompt was dismissed (or could not be
      // shown) answers "nothing" too: only an entry that is not there at
      // all is "no entry".
      auto present = entry_present(target);
      if (!present.ok()) return std::move(present).error();
      if (present.value()) return StoreFailure{"lookup: the entry is in a locked keyring"};
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::in_place, secret.get(), std::strlen(secret.get()));
  }

  Result<void, StoreFailure> write(const std::string& target, const std::string& user, const std::string& label,
                                   const std::string& secret) override {
    // libsecret takes the secret as a C string: one holding U+0000 would be
    // stored cut short.
    if (secret.find('\0') != std::string::npos) return StoreFailure{"store: the secret holds U+0000"};
    ErrorSlot err;
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, err.out(), "target", target.c_str(), "user",
                                             user.c_str(), nullptr);
    if (err.failed()) return err.failure("store");
    if (!ok) return StoreFailure{"store: refused"};
    return {};
  }

  Result<void, StoreFailure> remove(const std::string& target) override {
    ErrorSlot err;
    secret_password_clear_sync(credential_schema(), nullptr, err.out(), "target", target.c_str(), nullptr);
    if (err.failed()) return err.failure("clear");
    // A locked entry is left in place without an error.
    auto present = entry_present(target);
    if (!present.ok()) return std::move(present).error();
    if (present.value()) return StoreFailure{"clear: the entry stays in a locked keyring"};
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace talmira::platform
