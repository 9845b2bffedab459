#include "platform/credential_store.h"

#include <exception>
#include <utility>

#include "platform/folders.h"

namespace velx::platform {
namespace {

class CombinedStore : public CredentialStore {
 public:
  CombinedStore(std::unique_ptr<CredentialStore> primary, std::unique_ptr<CredentialStore> fallback)
      : m_primary(std::move(primary)), m_fallback(std::move(fallback)) {}

  // Only when neither place has the entry and the primary did not answer is its failure
  // thrown: the caller then knows that "none" may not be the whole truth.
  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    // A primary that cannot be reached would only fail, and its failure is dropped when the
    // fallback has the entry, so the fallback then answers alone (loading the Secret Service's
    // libraries to find no bus costs more than the rest of a short command). Writes and deletes
    // skip it likewise.
    if (m_primary->CannotAnswer()) {
      if (auto secret = m_fallback->Read(service, account)) return secret;
    }
    std::exception_ptr unanswered;
    try {
      if (auto secret = m_primary->Read(service, account)) return secret;
    } catch (const CredentialStoreUnavailable&) {
      unanswered = std::current_exception();
    }
    if (auto secret = m_fallback->Read(service, account)) return secret;
    if (unanswered) std::rethrow_exception(unanswered);
    return std::nullopt;
  }

  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    CheckCredentialSize(service, account, secret);
    if (m_primary->CannotAnswer()) {
      m_fallback->Write(service, account, secret);
      return;
    }
    try {
      m_primary->Write(service, account, secret);
    } catch (const CredentialStoreUnavailable&) {
      m_fallback->Write(service, account, secret);
      return;
    }
    m_fallback->Delete(service, account);
  }

  // A primary that does not answer cannot hold a newer version than the fallback's, so its
  // silence does not fail the delete: machines without a Secret Service rely on that.
  bool Delete(std::string_view service, std::string_view account) override {
    bool removed = false;
    try {
      if (!m_primary->CannotAnswer()) removed = m_primary->Delete(service, account);
    } catch (const CredentialStoreUnavailable&) {
    }
    return m_fallback->Delete(service, account) || removed;
  }

 private:
  std::unique_ptr<CredentialStore> m_primary;
  std::unique_ptr<CredentialStore> m_fallback;
};

}  // namespace

void CheckCredentialSize(std::string_view service, std::string_view account,
                         std::string_view secret) {
  if (secret.size() <= kMaxCredentialSize) return;
  throw base::Error("credential " + std::string(service) + ":" + std::string(account) + " is " +
                    std::to_string(secret.size()) + " bytes, more than the store's " +
                    std::to_string(kMaxCredentialSize));
}

std::unique_ptr<CredentialStore> NewCombinedCredentialStore(
    std::unique_ptr<CredentialStore> primary, std::unique_ptr<CredentialStore> fallback) {
  return std::make_unique<CombinedStore>(std::move(primary), std::move(fallback));
}

std::filesystem::path CredentialFileDir(std::string_view agentSocketDirName) {
  return AgentDataDir(agentSocketDirName) / "credentials";
}

std::unique_ptr<CredentialStore> NewCredentialStore(std::string_view agentSocketDirName,
                                                    SecretServiceSettings settings) {
  return NewCombinedCredentialStore(NewSecretServiceStore(settings),
                                    NewFileCredentialStore(CredentialFileDir(agentSocketDirName)));
}

}  // namespace velx::platform
