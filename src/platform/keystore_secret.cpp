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
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out(std::in_place, secret, std::strlen(secret));
    secret_password_free(secret);  // wipes the non-pageable copy
    return out;
  }

  Result<void, StoreFailure> write(const std::string& target, const std::string& user, const std::string& label,
                                   const std::string& secret) override {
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
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace talmira::platform
