// The OS credential store: secrets addressed by a service and an account (the target
// "service:account"), each at most kMaxCredentialSize bytes.
//
// On Linux the store of a user is the Secret Service (through libsecret) with a file store
// beside it for machines where no Secret Service answers: reads try the Secret Service, then
// the files; a write goes to the Secret Service when it answers, else to the files; a write or
// a delete also removes the target from the other place, so a user never keeps two versions
// of one secret.
//
// Every Secret Service call is bounded by SecretServiceSettings::CallLimit: a session bus that
// accepts and never answers, or a service that stalls, makes the call count as no answer (a
// read then comes from the files, a write goes to them, a delete removes the file only).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velx::platform {

inline constexpr std::size_t kMaxCredentialSize = 2560;

// The store does not answer: no session bus, no Secret Service on it, a locked keyring that
// cannot be opened, or no reply in time. Callers tell this apart from "no such entry", which
// is not an error.
class CredentialStoreUnavailable : public base::Error {
 public:
  using base::Error::Error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the entry, or nullopt when there is none. Throws CredentialStoreUnavailable
  // when the store does not answer and base::Error for any other failure.
  virtual std::optional<std::string> Read(std::string_view service, std::string_view account) = 0;

  // Creates or replaces the entry. A secret over kMaxCredentialSize bytes is refused with
  // base::Error before the store is asked.
  virtual void Write(std::string_view service, std::string_view account,
                     std::string_view secret) = 0;

  // Removes the entry; whether there was one. A missing entry is no error.
  virtual bool Delete(std::string_view service, std::string_view account) = 0;

  // Whether the store certainly cannot answer, known without asking it: there is no way to
  // reach it. A store that might answer says false.
  virtual bool CannotAnswer() const { return false; }
};

struct SecretServiceSettings {
  // How long one call (connecting to the bus included) may wait for its answer; after it the
  // call is cancelled and throws CredentialStoreUnavailable. It also ends an unlock prompt that
  // is not answered in time, so the files are used instead.
  std::chrono::milliseconds CallLimit = std::chrono::seconds(3);
};

// The Secret Service of the session bus. Entries carry the attributes "service" and "account"
// and the label "service:account", in the default collection. It cannot answer when the
// session bus's socket is missing: DBUS_SESSION_BUS_ADDRESS is a plain "unix:path=" to no
// file, or it is unset, $XDG_RUNTIME_DIR/bus does not exist and there is no X11 display to
// start a bus for (with SECRET_BACKEND unset, outside a Flatpak sandbox, in a process that
// takes its environment as it is).
std::unique_ptr<CredentialStore> NewSecretServiceStore(SecretServiceSettings settings = {});

// One file per target in folder dir (made 0700), named after the target with every byte
// other than a letter, a digit, ".", "-" or "_" written as %XX, holding the bare secret (0600).
// The secrets are kept in clear: only the modes of the folder and the files protect them.
std::unique_ptr<CredentialStore> NewFileCredentialStore(std::filesystem::path dir);

// primary with fallback beside it, combined as this header's introduction says.
std::unique_ptr<CredentialStore> NewCombinedCredentialStore(
    std::unique_ptr<CredentialStore> primary, std::unique_ptr<CredentialStore> fallback);

// The folder of the file store: "credentials" in the agent's data folder (AgentDataDir).
std::filesystem::path CredentialFileDir(std::string_view agentSocketDirName);

// The user's credential store: the Secret Service combined with the file store of
// CredentialFileDir(agentSocketDirName).
std::unique_ptr<CredentialStore> NewCredentialStore(std::string_view agentSocketDirName,
                                                    SecretServiceSettings settings = {});

// Throws the refusal of a secret over kMaxCredentialSize bytes; each store calls it first.
void CheckCredentialSize(std::string_view service, std::string_view account,
                         std::string_view secret);

}  // namespace velx::platform
