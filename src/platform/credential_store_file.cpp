// The file store keeps each secret in clear in its own 0600 file inside a 0700 folder: it is
// the fallback for machines where no Secret Service answers, and only the modes protect it.
#include <cerrno>
#include <utility>

#include <unistd.h>

#include "base/files.h"
#include "platform/credential_store.h"

namespace velx::platform {
namespace {

// The target as a file name: an account is the user's own text (a profile name), so no byte
// of it may reach the path as a separator or as "." or "..". The encoded ":" keeps every name
// apart from "." and "..".
std::string fileName(std::string_view service, std::string_view account) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target = std::string(service) + ":" + std::string(account);
  std::string name;
  for (unsigned char c : target) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    if (plain) {
      name += static_cast<char>(c);
      continue;
    }
    name += '%';
    name += kHex[c >> 4];
    name += kHex[c & 0xF];
  }
  return name;
}

class FileStore : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

  std::optional<std::string> Read(std::string_view service, std::string_view account) override {
    base::CheckKeptFolder(m_dir, false);
    // A link, a FIFO or another user's file at the name is refused, not followed or waited on.
    return base::ReadKeptFileIfExists(m_dir / fileName(service, account), kMaxCredentialSize);
  }

  void Write(std::string_view service, std::string_view account, std::string_view secret) override {
    CheckCredentialSize(service, account, secret);
    base::WriteKeptFile(m_dir / fileName(service, account), secret, 0600);
  }

  bool Delete(std::string_view service, std::string_view account) override {
    std::filesystem::path path = m_dir / fileName(service, account);
    // Copies an interrupted write left beside the name hold the secret too.
    base::RemoveLeftTemporaries(path);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw base::FileError("remove", path, errno);
  }

 private:
  std::filesystem::path m_dir;
};

}  // namespace

std::unique_ptr<CredentialStore> NewFileCredentialStore(std::filesystem::path dir) {
  return std::make_unique<FileStore>(std::move(dir));
}

}  // namespace velx::platform
