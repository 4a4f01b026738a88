#include "platform/keystore_secret.h"

#include <cstring>

#include <fmt/format.h>
#include <libsecret/secret.h>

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

// Owns a GError.
class ErrorSlot {
 public:
  ~ErrorSlot() {
    if (err_ != nullptr) g_error_free(err_);
  }
  GError** out() { return &err_; }
  bool failed() const { return err_ != nullptr; }
  StoreFailure failure(std::string_view what) const {
    return StoreFailure{fmt::format("{}: {} (domain {}, code {})", what, err_->message,
                                    g_quark_to_string(err_->domain), err_->code)};
  }

 private:
  GError* err_ = nullptr;
};

// Whether an entry of the target is in the store, locked or not: the
// Secret Service's own search, which asks for no unlocking and so never
// prompts. (Asked on the bus directly: libsecret's search leaks the item
// objects it makes.)
Result<bool, StoreFailure> entry_present(const std::string& target) {
  ErrorSlot err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (bus == nullptr) return err.failure("search");
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  // libsecret stores the schema name beside the attributes and matches on it.
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", credential_schema()->name);
  g_variant_builder_add(&attributes, "{ss}", "target", target.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      err.out());
  g_object_unref(bus);
  if (reply == nullptr) return err.failure("search");
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
  bool present = g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return present;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, StoreFailure> read(const std::string& target) override {
    ErrorSlot err;
    gchar* secret = secret_password_lookup_nonpageable_sync(credential_schema(), nullptr, err.out(), "target",
                                                            target.c_str(), nullptr);
    if (err.failed()) {
      if (secret != nullptr) secret_password_free(secret);
      return err.failure("lookup");
    }
    if (secret == nullptr) {
      // A locked keyring whose unlock prompt was dismissed (or could not be
      // shown) answers "nothing" too: only an entry that is not there at
      // all is "no entry".
      auto present = entry_present(target);
      if (!present.ok()) return std::move(present).error();
      if (present.value()) return StoreFailure{"lookup: the entry is in a locked keyring"};
      return std::optional<std::string>();
    }
    std::optional<std::string> out(std::in_place, secret, std::strlen(secret));
    secret_password_free(secret);  // wipes the non-pageable copy
    return out;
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
