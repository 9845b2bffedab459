/*
 * Makes and parses export key pairs, and seals and opens an export's blocks under a random data
 * key that travels wrapped to the recipient's public key. On the sealing side NewSealer draws the
 * data key and salt and wraps the key; its wrapped key, salt and recipient text must reach
 * NewOpener through the manifest. NewOpener recovers the same data key with the private key from
 * the key file. Seal and Open then derive the nonce and the associated data from the block number
 * alone, so both sides must number the blocks alike.
 */
#include "exports/wrap.h"

#include <optional>
#include <vector>

#include <sodium.h>

#include "base/format.h"
#include "base/strings.h"

namespace velx::exports {
namespace {

constexpr std::size_t kKeyFileLineMax = 64 << 10;

void needSodium() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass and a
  // negative result alone is a failure.
  if (sodium_init() < 0) throw base::Error("the secure random source is not available");
}

// Wipes a text that held key material.
void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

// Returns nothing both for text that is not base64 and for a decoded length other than N. The
// decoded bytes are wiped on either length outcome, since they may be a private key.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decodeExactly(std::string_view text) {
  std::optional<std::string> bytes = DecodeBase64(text);
  if (!bytes) return std::nullopt;
  std::optional<std::array<unsigned char, N>> out;
  if (bytes->size() == N) {
    out.emplace();
    std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(out->data()));
  }
  wipe(*bytes);
  return out;
}

// The view points into the array without copying it, so the array must outlive the view. The
// length is N, so zero bytes inside a key do not cut it short.
template <std::size_t N>
std::string_view asText(const std::array<unsigned char, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The nonce of a block: the export's salt, four zero bytes, the block number big-endian.
std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> blockNonce(
    const std::array<unsigned char, 16>& salt, std::uint32_t block) {
  static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == 24);
  std::array<unsigned char, 24> nonce{};
  std::copy(salt.begin(), salt.end(), nonce.begin());
  // Shifts of 24, 16, 8 and 0 put the high byte first: block 258 (0x0102) gives 0, 0, 1, 2 in
  // bytes 20 to 23. Different block numbers therefore get different nonces under one salt.
  for (int i = 0; i < 4; ++i) nonce[20 + i] = static_cast<unsigned char>(block >> (24 - 8 * i));
  return nonce;
}

}  // namespace

// Copies are allowed for all three classes, and each copy wipes its own key when it is destroyed.
KeyPair::~KeyPair() { sodium_memzero(Private.data(), Private.size()); }
Sealer::~Sealer() { sodium_memzero(m_dataKey.data(), m_dataKey.size()); }
Opener::~Opener() { sodium_memzero(m_dataKey.data(), m_dataKey.size()); }

std::string PublicKeyText(const PublicKey& key) {
  return std::string(kPublicKeyPrefix) + EncodeBase64(asText(key));
}

GeneratedKey GenerateKeypair() {
  needSodium();
  KeyPair pair;
  crypto_box_keypair(pair.Public.data(), pair.Private.data());
  GeneratedKey out;
  out.PublicText = PublicKeyText(pair.Public);
  std::string privateText = EncodeBase64(asText(pair.Private));
  // Appended in place, so no temporary text holds the private key.
  constexpr std::string_view kPublicLine = "# public key (send this with an export request): ";
  constexpr std::string_view kKeepLine =
      "# keep this file: an export sealed to the public key opens only with it\n";
  // The full length is reserved first because growing the string later could move it and leave the
  // private key behind in a freed buffer.
  out.KeyFile.reserve(kKeyFileWord.size() + 1 + privateText.size() + 1 + kPublicLine.size() +
                      out.PublicText.size() + 1 + kKeepLine.size());
  out.KeyFile.append(kKeyFileWord).append(" ").append(privateText).append("\n");
  out.KeyFile.append(kPublicLine).append(out.PublicText).append("\n").append(kKeepLine);
  wipe(privateText);
  return out;
}

PublicKey ParsePublic(std::string_view text) {
  text = base::TrimSpace(text);
  if (!base::HasPrefix(text, kPublicKeyPrefix)) {
    throw base::Errorf("not an export public key (expected it to start with %s)", kPublicKeyPrefix);
  }
  std::optional<PublicKey> key = decodeExactly<32>(text.substr(kPublicKeyPrefix.size()));
  if (!key) throw base::Error("not an export public key (bad encoding)");
  return *key;
}

KeyPair ParsePrivate(std::string_view keyFile) {
  // A last line without a newline is still read: find gives npos, the line takes all that is left
  // and rest becomes empty.
  for (std::string_view rest = keyFile; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Checked before trimming and before comments are skipped, so an overlong comment line is
    // refused too.
    if (line.size() > kKeyFileLineMax) {
      throw base::Error("not an export key file (a line is longer than 64 KiB)");
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string> fields = base::Fields(line);
    // The split fields are copies that may hold the private key, so they are wiped before the
    // throw below as well as after decoding.
    auto wipeFields = [&] {
      for (std::string& f : fields) wipe(f);
    };
    if (fields.size() != 2 || fields[0] != kKeyFileWord) {
      wipeFields();
      throw base::Errorf("not an export key file (expected a %q line)", kKeyFileWord);
    }
    std::optional<std::array<unsigned char, 32>> priv = decodeExactly<32>(fields[1]);
    wipeFields();
    if (!priv) throw base::Error("not an export key file (bad encoding)");
    KeyPair pair;
    pair.Private = *priv;
    sodium_memzero(priv->data(), priv->size());
    // The public key is computed from the private one, so the public key written in the file's
    // comment line has no influence.
    if (crypto_scalarmult_base(pair.Public.data(), pair.Private.data()) != 0) {
      throw base::Error("not an export key file (the key gives no public key)");
    }
    return pair;
  }
  throw base::Error("not an export key file (no key line)");
}

Sealer NewSealer(const PublicKey& recipient) {
  needSodium();
  Sealer s;
  randombytes_buf(s.m_dataKey.data(), s.m_dataKey.size());
  randombytes_buf(s.m_salt.data(), s.m_salt.size());
  std::array<unsigned char, crypto_box_SEALBYTES + 32> wrapped{};
  if (crypto_box_seal(wrapped.data(), s.m_dataKey.data(), s.m_dataKey.size(), recipient.data()) !=
      0) {
    throw base::Error("the data key could not be sealed to the public key");
  }
  s.m_wrap = EncodeBase64(asText(wrapped));
  s.m_recip = PublicKeyText(recipient);
  return s;
}

std::string Sealer::SaltText() const { return EncodeBase64(asText(m_salt)); }

// The result depends only on the data key, salt, block number and data. Sealing different data
// under the same block number would reuse a nonce, so a sealer must see each number with one
// content.
std::string Sealer::Seal(std::uint32_t block, std::string_view data) const {
  const auto nonce = blockNonce(m_salt, block);
  const std::string ad = BlockName(block);
  std::string out(data.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                             reinterpret_cast<const unsigned char*>(data.data()),
                                             data.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()),
                                             ad.size(), nullptr, nonce.data(), m_dataKey.data());
  out.resize(n);
  return out;
}

Opener NewOpener(std::string_view keyFile, const EncryptionInfo& encryption) {
  needSodium();
  KeyPair pair = ParsePrivate(keyFile);
  // An empty recipient skips this comparison and leaves the decision to the unwrapping below;
  // otherwise a wrong key file is refused before anything is decoded.
  if (!encryption.Recipient.empty() && encryption.Recipient != PublicKeyText(pair.Public)) {
    throw base::Error(errWrongExportKey);
  }
  std::optional<std::string> wrapped = DecodeBase64(encryption.WrappedKey);
  if (!wrapped) throw base::Error("the export's wrapped key is malformed");
  std::optional<std::array<unsigned char, 16>> salt = decodeExactly<16>(encryption.Salt);
  if (!salt) throw base::Error("the export's salt is malformed");

  // The data key is unwrapped straight into the opener. The length test comes first so that
  // exactly 32 bytes are written (80 less the 48 of the sealed box), and a throw still wipes the
  // key through the destructor.
  Opener o;
  o.m_salt = *salt;
  // A wrapped key of any other length than a sealed data key opens with no key pair.
  if (wrapped->size() != crypto_box_SEALBYTES + o.m_dataKey.size() ||
      crypto_box_seal_open(o.m_dataKey.data(),
                           reinterpret_cast<const unsigned char*>(wrapped->data()), wrapped->size(),
                           pair.Public.data(), pair.Private.data()) != 0) {
    throw base::Error(errWrongExportKey);
  }
  return o;
}

std::string Opener::Open(std::uint32_t block, std::string_view sealed) const {
  const auto nonce = blockNonce(m_salt, block);
  const std::string ad = BlockName(block);
  const std::size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // The size is guarded against wrapping below zero: 1040 sealed bytes give 1024, 16 give an empty
  // block, and 15 give an empty buffer and then the throw below.
  std::string out(sealed.size() < tag ? 0 : sealed.size() - tag, '\0');
  unsigned long long n = 0;
  // The short-input test must stay first, so that decryption is not tried without a whole tag. A
  // sealed block presented under another number fails here, as its nonce and associated data
  // differ.
  if (sealed.size() < tag || crypto_aead_xchacha20poly1305_ietf_decrypt(
                                 reinterpret_cast<unsigned char*>(out.data()), &n, nullptr,
                                 reinterpret_cast<const unsigned char*>(sealed.data()),
                                 sealed.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                 ad.size(), nonce.data(), m_dataKey.data()) != 0) {
    throw base::Errorf("block %s: sealed data does not open (damaged, or not this export's key)",
                       ad);
  }
  out.resize(n);
  return out;
}

}  // namespace velx::exports
