// The Secret Service backend, through libsecret's synchronous calls.
#include <string>

#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace velx::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "io.vellumix.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// Any failure of a call means the service did not answer usefully: no bus, no service on it,
// a locked collection that cannot be opened, or no reply in time.
[[noreturn]] void throwUnanswered(GError* error) {
  std::string text = "Secret Service: ";
  text += error && error->message ? error->message : "unknown failure";
  g_clear_error(&error);
  throw CredentialStoreUnavailable(text);
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(),
                                           "account", a.c_str(), static_cast<char*>(nullptr));
    if (error) throwUnanswered(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    CheckCredentialSize(service, account, secret);
    std::string s(service), a(account);
    std::string label = s + ":" + a;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                      static_cast<char*>(nullptr));
    secret_value_unref(value);
    if (error) throwUnanswered(error);
  }

  bool Delete(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                   a.c_str(), static_cast<char*>(nullptr));
    if (error) throwUnanswered(error);
    return removed;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> NewSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace velx::platform
