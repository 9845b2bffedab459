// The recipient scheme: an export sealed to a recipient's X25519 key, readable only with the
// matching export key file.
//
//   public key text   "velx-export-pub-v1." + base64(public key, 32 bytes) (43 characters)
//   export key file   "velx-export-key-v1 " + base64(private key, 32 bytes) "\n"
//                     "# public key (send this with an export request): <public key text>\n"
//                     "# keep this file: an export sealed to the public key opens only with it\n"
//   wrapped key       the 32-byte data key in an anonymous sealed box to the public key
//                     (80 bytes: ephemeral public key 32, tag 16, data key 32)
//   salt              16 random bytes per export
//   sealed block      XChaCha20-Poly1305 under the data key over the stored object, 16 bytes
//                     longer than it; nonce = salt (16) | 4 zero bytes | block number (big
//                     endian, 4); associated data = the block name (8 ASCII hex digits)
//
// Every text encoding is base64 with the URL-safe alphabet and no padding (EncodeBase64).
// Sealer and Opener are read-only once built and may be shared by concurrent tasks; the keys
// they hold are wiped when they go.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "exports/format.h"

namespace velx::exports {

inline constexpr std::string_view kPublicKeyPrefix = "velx-export-pub-v1.";
inline constexpr std::string_view kKeyFileWord = "velx-export-key-v1";

// A key file that belongs to another export: its public key is not the recipient, or the
// wrapped key does not open with it.
inline constexpr base::Sentinel errWrongExportKey{
    "this export key does not open this export (it was sealed to a different public key)"};

using PublicKey = std::array<unsigned char, 32>;

// A private key with its public key; the private key is wiped when the pair goes.
struct KeyPair {
  std::array<unsigned char, 32> Private{};
  PublicKey Public{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

struct GeneratedKey {
  std::string PublicText;  // the public key text
  std::string KeyFile;     // the three lines of the export key file
};

// A fresh key pair from the secure random source. The caller wipes KeyFile when done with it.
GeneratedKey GenerateKeypair();

// The public key text of a public key.
std::string PublicKeyText(const PublicKey& key);

// The public key of a public key text (white space around it ignored).
PublicKey ParsePublic(std::string_view text);

// The key pair of an export key file: its first line that is neither blank nor a comment ("#"
// after trimming) must be the key line.
KeyPair ParsePrivate(std::string_view keyFile);

// Seals the blocks of one export to a recipient: one random data key and salt per sealer.
class Sealer {
 public:
  Sealer(const Sealer&) = default;
  Sealer& operator=(const Sealer&) = default;
  ~Sealer();

  // The sealed form of a block's stored bytes.
  std::string Seal(std::uint32_t block, std::string_view data) const;

  // The manifest's values: encryption.wrapped_key, encryption.salt (both encoded) and
  // encryption.recipient.
  const std::string& WrappedKey() const { return m_wrap; }
  std::string SaltText() const;
  const std::string& Recipient() const { return m_recip; }

 private:
  friend Sealer NewSealer(const PublicKey& recipient);
  Sealer() = default;

  std::array<unsigned char, 32> m_dataKey{};
  std::array<unsigned char, 16> m_salt{};
  std::string m_wrap;
  std::string m_recip;
};

Sealer NewSealer(const PublicKey& recipient);

// Opens the sealed blocks of one export with the data key its wrapped key holds.
class Opener {
 public:
  Opener(const Opener&) = default;
  Opener& operator=(const Opener&) = default;
  ~Opener();

  // The stored bytes of a sealed block; throws when they do not authenticate for this block.
  std::string Open(std::uint32_t block, std::string_view sealed) const;

 private:
  friend Opener NewOpener(std::string_view keyFile, const EncryptionInfo& encryption);
  Opener() = default;

  std::array<unsigned char, 32> m_dataKey{};
  std::array<unsigned char, 16> m_salt{};
};

// The opener of an export from the key file and the manifest's encryption section. A key file
// for another export fails with errWrongExportKey, before any block is read.
Opener NewOpener(std::string_view keyFile, const EncryptionInfo& encryption);

}  // namespace velx::exports
