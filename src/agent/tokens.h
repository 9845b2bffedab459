// The agent's saved sign-in and the stores that keep it across restarts: the OS credential store
// (KeyringStore), with a protected file beside it for when the credential store fails
// (FileStore).
//
// The saved sign-in is one compact JSON object, keys in this order:
//   token (text), token_id (whole number, 0 when none was given), email, tenant, is_admin
//   (boolean), api (the normalised base address), expires_at (RFC 3339 as the control plane
//   wrote it; empty: never), ca_cert (a PEM file path; left out when empty)
// with no line feed after it. A record whose token is empty means that nothing is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace velx::platform {
class CredentialStore;
class DataProtection;
}  // namespace velx::platform

namespace velx::agent {

struct SavedToken {
  std::string token;
  std::int64_t token_id = 0;
  std::string email;
  std::string tenant;
  bool is_admin = false;
  std::string api;
  std::string expires_at;
  std::string ca_cert;

  bool operator==(const SavedToken&) const = default;
};

// The compact JSON of a record.
std::string EncodeSavedToken(const SavedToken& t);
// A record from its JSON. Unknown keys are ignored and null counts as absent; content that is
// not JSON, not an object, or holds a key of the wrong type throws base::Error whose text names
// the fault but never quotes the content, which holds the token.
SavedToken DecodeSavedToken(std::string_view json);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void Clear() = 0;
  // The saved record, or an empty one when nothing is saved.
  virtual SavedToken Load() = 0;
  virtual void Save(const SavedToken& t) = 0;
};

// The record in one file, sealed with the user's data protection; the file is 0600 in a 0700
// folder. Where the data protection passes bytes through (Linux), the token lies in the file in
// clear behind those modes. A file holding plain JSON, as written before the protection was
// added, is still read; the next Save seals it.
class FileStore : public TokenStore {
 public:
  explicit FileStore(std::filesystem::path path);
  FileStore(std::filesystem::path path, const platform::DataProtection& protection);

  // Removes the file and what interrupted saves left beside it; a missing file is no error.
  void Clear() override;
  // A missing file gives an empty record; read, unsealing and decoding failures are thrown, and
  // so is a file that is not the user's own or that group or other users can write.
  SavedToken Load() override;
  // Writes the sealed record (0600) through a temporary file and a rename, its folder checked
  // and made 0700 when missing.
  void Save(const SavedToken& t) override;

  std::filesystem::path Path;

 private:
  const platform::DataProtection* m_protection;
};

// The record in the OS credential store under (service, "desktop"), with fallback taking its
// place for any operation the credential store fails. After a Save the record lies in one place
// only.
class KeyringStore : public TokenStore {
 public:
  KeyringStore(std::shared_ptr<platform::CredentialStore> store, std::string service,
               FileStore fallback);

  // Reads the credential; when there is none or the read fails, the fallback's record. A
  // failure other than "none" is logged. A credential that does not decode is thrown.
  SavedToken Load() override;
  // Writes the credential and removes the fallback file. When the write fails (the store does
  // not answer, refuses, or the record is too large), logs it and saves to the fallback instead,
  // after removing any older credential so a later Load cannot find that one first.
  void Save(const SavedToken& t) override;
  // Deletes the credential (a failure is logged and clearing goes on), then clears the
  // fallback and returns its result.
  void Clear() override;

  const FileStore& fallback() const { return m_fallback; }

  // Receives each line the store logs; none is logged while it is unset.
  std::function<void(std::string_view line)> Log;

 private:
  void log(const std::string& line) const;

  std::shared_ptr<platform::CredentialStore> m_store;
  std::string m_service;
  FileStore m_fallback;
};

// The account of the agent's credential.
inline constexpr std::string_view kKeyringAccount = "desktop";
// The fallback file's name in the agent's state folder.
inline constexpr std::string_view kTokenFileName = "desktop-token.json";

// The agent's store: the user's credential store, the edition's service, and the fallback file
// desktop-token.json in the agent's state folder; Log unset.
std::unique_ptr<KeyringStore> NewKeyringStore();

}  // namespace velx::agent
