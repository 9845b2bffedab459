// Block decoding: the stored bytes of one block back into the volume's plain block, and the
// volume-key scheme.
//
// A stored block carries a content encoding: a comma-separated list of layers in the order they
// were applied (blanks around an item ignored, empty items dropped, words in any case):
//   deflate               a zlib stream (header and Adler-32; not raw deflate)
//   zstd                  a Zstandard frame
//   encrypt-AES-128-CBC   AES-128-CBC with PKCS#7 padding under the volume key, signed
// Layers are undone from the last to the first.
//
// Volume-key scheme, from the volume's key file (its first line is the password):
//   key     = PBKDF2-HMAC-SHA1(password, bucket "/" salt prefix, 5000 rounds, 32 bytes)
//   ivKey   = PBKDF2-HMAC-SHA1(key, key, 5000 rounds, 32 bytes)
//   IV      = AES-128-CBC(key ivKey[0:16], IV ivKey[0:16]) of the block name's 8 ASCII digits
//             followed by 8 zero bytes (one cipher block)
//   cipher  = AES-128-CBC under key[0:16] with that IV
//   sig     = HMAC-SHA1(key, block name | "AES-128-CBC" | ciphertext as stored), 40 hex digits
// The signature is checked before anything is decrypted, so a wrong key never yields data.
//
// Every buffer is bounded by the block size (64 MiB when none is known): the zstd window by
// 64 MiB, the inflater's output by the limit plus one byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "exports/format.h"
#include "exports/wrap.h"

namespace velx::exports {

// The export needs a key file and none was given.
inline constexpr base::Sentinel errMissingKey{"this export needs a key file"};
// The key is not the one the volume was written with (a block's signature, or the key check).
inline constexpr base::Sentinel errWrongKey{
    "incorrect block signature: this is not the key the volume was written with"};

// The limit of a decompressed block when no block size is known, and the largest zstd window.
inline constexpr std::int64_t kDecodeLimitDefault = 64 << 20;
inline constexpr int kZstdWindowLogMax = 26;

// The two secrets of the volume-key scheme; wiped when they go.
struct Keys {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 32> ivKey{};

  Keys() = default;
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys();

  std::array<unsigned char, 16> blockIV(std::uint32_t block) const;
  // 40 lower-case hex digits.
  std::string Signature(std::uint32_t block, std::string_view data) const;
  // The plaintext, its PKCS#7 padding checked and cut off.
  std::string decrypt(std::uint32_t block, std::string_view ciphertext) const;
};

Keys DeriveKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix);

// The first line of a volume key file (up to the first LF; a CR before it stays).
std::string PasswordFromKeyFile(std::string_view keyFile);

// The layer words of a content encoding, as written, trimmed, empty items dropped.
std::vector<std::string> layers(std::string_view contentEncoding);
// Trims white space, then every double quote at either end.
std::string StripQuotes(std::string_view text);

// Decompressors bounded by limit (kDecodeLimitDefault when not positive).
std::string zstdDecode(std::string_view data, std::int64_t limit);
std::string zlibDecode(std::string_view data, std::int64_t limit);

// Undoes the layers of a stored block. keys may be null (no volume key); blockSize bounds the
// result when positive.
std::string DecodeBlock(const Keys* keys, std::uint32_t block, std::string_view stored,
                        std::string_view contentEncoding, std::string_view signature,
                        std::int64_t blockSize);

// The verifier of the key check: 32 bytes.
std::string keycheckVerifier(std::string_view key, std::string_view salt);
// The first 8 hex digits of SHA-256 over the hex-decoded verifier; "" when it is not hex.
std::string KeyFingerprint(std::string_view verifierHex);

struct KeyCheckResult {
  bool match = false;
  std::string fingerprint;
};
// Tests a volume key file against a key check object (its JSON text). The key file matches as
// read, without its final line feeds, or with exactly one.
KeyCheckResult VerifyKeyCheck(std::string_view keyFile, std::string_view checkJSON);

// The decoder of one opened export. Read-only once built; shared by concurrent block reads.
class Decoder {
 public:
  // Plain block bytes, at most the block size long.
  std::string Decode(std::string_view stored, const IndexEntry& entry) const;

  const std::string& scheme() const { return m_scheme; }
  // The fingerprint of the volume key that passed the key check; "" without a key check.
  std::string Fingerprint;

 private:
  friend Decoder NewDecoder(const Manifest& manifest, std::optional<std::string_view> keyFile);

  std::string m_scheme;
  std::optional<Keys> m_keys;
  std::optional<Opener> m_opener;
  std::int64_t m_blockSize = 0;
};

// The decoder of an export by its manifest's scheme, from the key file when one was given.
Decoder NewDecoder(const Manifest& manifest, std::optional<std::string_view> keyFile);

}  // namespace velx::exports
