#include "agent/tokens.h"

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "paths/paths.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"

namespace velx::agent {
namespace {

// A saved sign-in is a token and a few short fields, protected; far larger is no sign-in of ours.
constexpr std::size_t kTokenFileLimit = 1 << 20;

[[noreturn]] void undecodable(std::string_view why) {
  throw base::Error("the saved sign-in does not decode: " + std::string(why));
}

std::string textField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) undecodable(std::string(key) + " is not a text");
  return it->get<std::string>();
}

std::int64_t intField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
    return it->get<std::int64_t>();
  }
  undecodable(std::string(key) + " is not a whole number");
}

bool flagField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) undecodable(std::string(key) + " is not true or false");
  return it->get<bool>();
}

// Sealed content never begins like a JSON object does.
bool plainJSON(std::string_view content) { return base::HasPrefix(base::TrimSpace(content), "{"); }

}  // namespace

std::string EncodeSavedToken(const SavedToken& t) {
  base::OrderedJson doc = {{"token", t.token},          {"token_id", t.token_id},
                           {"email", t.email},          {"tenant", t.tenant},
                           {"is_admin", t.is_admin},    {"api", t.api},
                           {"expires_at", t.expires_at}};
  if (!t.ca_cert.empty()) doc["ca_cert"] = t.ca_cert;
  return base::WriteJSON(doc, {.escapeHTML = true});
}

SavedToken DecodeSavedToken(std::string_view json) {
  base::Json doc;
  try {
    doc = base::ParseJSON(json);
  } catch (const std::exception& e) {
    // ParseJSON's texts name an offset, never the content.
    undecodable(e.what());
  }
  if (!doc.is_object()) undecodable("not a JSON object");
  SavedToken t;
  t.token = textField(doc, "token");
  t.token_id = intField(doc, "token_id");
  t.email = textField(doc, "email");
  t.tenant = textField(doc, "tenant");
  t.is_admin = flagField(doc, "is_admin");
  t.api = textField(doc, "api");
  t.expires_at = textField(doc, "expires_at");
  t.ca_cert = textField(doc, "ca_cert");
  return t;
}

FileStore::FileStore(std::filesystem::path path)
    : FileStore(std::move(path), platform::UserDataProtection()) {}

FileStore::FileStore(std::filesystem::path path, const platform::DataProtection& protection)
    : Path(std::move(path)), m_protection(&protection) {}

void FileStore::Clear() {
  // Temporary copies an interrupted save left hold the token too.
  base::RemoveLeftTemporaries(Path);
  std::error_code ec;
  if (!std::filesystem::remove(Path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw base::FileError("remove", Path, ec.value());
  }
}

SavedToken FileStore::Load() {
  // The saved sign-in decides whose account the agent acts for: only the user's own file that
  // nobody else can change is read; anything else leaves the agent signed out.
  std::optional<std::string> content =
      base::ReadKeptFileIfExists(Path, kTokenFileLimit, base::KeptOwner::Private);
  if (!content) return {};
  if (plainJSON(*content)) return DecodeSavedToken(*content);
  return DecodeSavedToken(m_protection->Unprotect(*content));
}

void FileStore::Save(const SavedToken& t) {
  base::WriteKeptFile(Path, m_protection->Protect(EncodeSavedToken(t)), 0600);
}

KeyringStore::KeyringStore(std::shared_ptr<platform::CredentialStore> store, std::string service,
                           FileStore fallback)
    : m_store(std::move(store)), m_service(std::move(service)), m_fallback(std::move(fallback)) {}

void KeyringStore::log(const std::string& line) const {
  if (Log) Log(line);
}

SavedToken KeyringStore::Load() {
  std::optional<std::string> value;
  try {
    value = m_store->Read(m_service, kKeyringAccount);
  } catch (const std::exception& e) {
    log("no keyring (" + std::string(e.what()) + "); using the token file");
  }
  if (!value) return m_fallback.Load();
  return DecodeSavedToken(*value);
}

void KeyringStore::Save(const SavedToken& t) {
  try {
    m_store->Write(m_service, kKeyringAccount, EncodeSavedToken(t));
  } catch (const std::exception& e) {
    log("no keyring (" + std::string(e.what()) + "); the token is kept in a 0600 file instead");
    // An older credential would be read before the file and bring back a replaced token.
    try {
      m_store->Delete(m_service, kKeyringAccount);
    } catch (const std::exception&) {
    }
    m_fallback.Save(t);
    return;
  }
  try {
    m_fallback.Clear();
  } catch (const std::exception&) {
    // The credential holds the record; a file left behind is replaced or removed later.
  }
}

void KeyringStore::Clear() {
  try {
    m_store->Delete(m_service, kKeyringAccount);
  } catch (const std::exception& e) {
    log("keyring delete: " + std::string(e.what()));
  }
  m_fallback.Clear();
}

std::unique_ptr<KeyringStore> NewKeyringStore() {
  return std::make_unique<KeyringStore>(platform::NewCredentialStore(edition::AgentSocketDir()),
                                        std::string(edition::KeyringService()),
                                        FileStore(paths::ConfigDir() / kTokenFileName));
}

}  // namespace velx::agent
