/*
 * Parses minisign public keys and checks a signature file against the data it signs. Both routes
 * pick lines out of text, decode them from base64 and check the decoded length before reading by
 * offset. Verification settles the layout and the key id first, then the signature over the data,
 * then the global signature that ties the trusted comment to it. Failures leave as exceptions, so
 * a normal return is the only sign of success.
 */
#include "update/signature.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace velx::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment:";

constexpr std::uint8_t kTagE = 0x45;
constexpr std::uint8_t kTagPlain = 0x64;      // "Ed": the signature is over the data itself
constexpr std::uint8_t kTagPrehashed = 0x44;  // "ED": over the BLAKE2b-512 digest of the data

// Keys and signatures both start with a 2-byte tag and an 8-byte id, hence the offsets 2 and 10
// below: 10 + 32 = 42 for a key, 10 + 64 = 74 for a signature.
constexpr std::size_t kKeyBytes = 42;
constexpr std::size_t kSignatureBytes = 74;
constexpr std::size_t kGlobalBytes = 64;

void initSodium() {
  // sodium_init gives 1 when the library is already running, so only a negative result is a
  // failure. The static keeps the outcome: after a failed start, later calls throw as well.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw base::Error("minisign: the signature library did not start");
}

// Standard padded base64; the error names the first byte that cannot be read.
std::string decodeBase64(std::string_view text) {
  initSodium();
  // Room for the full groups of four plus a partial one: a key line of 56 characters gets 14 * 3 +
  // 3 = 45 bytes, which the resize cuts to the 42 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, libsodium returns 0 even when it stopped early at a foreign character,
  // so the pointer comparison is what rejects trailing text.
  if (rc != 0 || end != text.data() + text.size()) {
    std::size_t at = end == nullptr ? 0 : static_cast<std::size_t>(end - text.data());
    throw base::Error(base::Sprintf("illegal base64 data at input byte %d", at));
  }
  out.resize(n);
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// libsodium takes no signature length and reads 64 bytes, so the caller must check the size first.
bool verifies(std::string_view signature, std::string_view message,
              const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     key.data()) == 0;
}

struct SignatureFile {
  std::optional<std::string> signature;  // the signature line
  std::optional<std::string> global;     // the global signature line
  std::string trustedComment;
};

SignatureFile splitSignatureFile(std::string_view text) {
  SignatureFile f;
  for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || base::HasPrefix(line, kUntrusted)) continue;
    if (base::HasPrefix(line, kTrusted)) {
      std::string_view rest = line.substr(kTrusted.size());
      if (base::HasPrefix(rest, " ")) rest.remove_prefix(1);
      f.trustedComment = std::string(rest);
      continue;
    }
    if (!f.signature) {
      f.signature = std::string(line);
    } else {
      f.global = std::string(line);
    }
  }
  return f;
}

}  // namespace

std::string lastNonComment(std::string_view text) {
  std::string last;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && !base::HasPrefix(line, kUntrusted)) last = std::string(line);
  }
  return last;
}

PublicKey ParsePublicKey(std::string_view text) {
  std::string raw;
  try {
    raw = decodeBase64(lastNonComment(text));
  } catch (const std::exception& e) {
    throw base::Errorf("minisign public key: %w", e);
  }
  // The size test comes first so that the tag bytes exist. A text without a key line decodes to
  // zero bytes and ends here, not in the base64 error.
  if (raw.size() != kKeyBytes || std::uint8_t(raw[0]) != kTagE ||
      std::uint8_t(raw[1]) != kTagPlain) {
    throw base::Error("minisign public key: not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy_n(bytes(raw) + 2, key.KeyID.size(), key.KeyID.begin());
  std::copy_n(bytes(raw) + 10, key.Key.size(), key.Key.begin());
  return key;
}

void PublicKey::Verify(std::string_view data, std::string_view sigText) const {
  initSodium();
  SignatureFile f = splitSignatureFile(sigText);
  if (!f.signature || !f.global) throw base::Error("minisign: signature file is incomplete");

  std::string sig;
  try {
    // A decoding failure leaves sig empty, so the length check below reports it as malformed.
    sig = decodeBase64(*f.signature);
  } catch (const std::exception&) {
  }
  if (sig.size() != kSignatureBytes) throw base::Error("minisign: malformed signature");
  if (!std::equal(KeyID.begin(), KeyID.end(), bytes(sig) + 2)) {
    throw base::Error("minisign: signature was made with a different key");
  }

  // message may come to view digest, so digest is declared outside the branch to live until the
  // verification.
  std::string digest;
  std::string_view message = data;
  if (std::uint8_t(sig[0]) == kTagE && std::uint8_t(sig[1]) == kTagPrehashed) {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), bytes(data),
                       data.size(), nullptr, 0);
    message = digest;
  } else if (std::uint8_t(sig[0]) != kTagE || std::uint8_t(sig[1]) != kTagPlain) {
    throw base::Error("minisign: unknown signature algorithm");
  }
  std::string_view signatureBytes = std::string_view(sig).substr(10);
  if (!verifies(signatureBytes, message, Key)) {
    throw base::Error("minisign: signature does not match (the file is not what was released)");
  }

  std::string global;
  try {
    global = decodeBase64(*f.global);
  } catch (const std::exception&) {
  }
  if (global.size() != kGlobalBytes) throw base::Error("minisign: malformed global signature");
  // Joining the signature bytes to the comment binds the two: a comment taken from another file
  // signed with the same key fails here.
  std::string covered = std::string(signatureBytes) + f.trustedComment;
  if (!verifies(global, covered, Key)) throw base::Error("minisign: trusted comment was altered");
}

}  // namespace velx::update
