// Release signatures: a minisign public key and the check of a minisign signature file against
// the data it signs.
//
// Public key text: any lines; those beginning "untrusted comment:" (after trimming) are
// comments. The key is the last line that is neither blank nor a comment: standard base64
// (padded) of 42 bytes, the tag 0x45 0x64 ("Ed"), the 8-byte key id and the 32-byte Ed25519
// public key.
//
// Signature file, read line by line (CR LF counts as LF), each line trimmed:
//   untrusted comment: ...       ignored
//   trusted comment: <text>      the trusted comment (one blank after the colon dropped; the
//                                last such line counts)
//   <signature line>             the first other non-blank line: base64 of 74 bytes, a tag
//                                ("Ed": over the data; "ED": over its BLAKE2b-512 digest),
//                                the 8-byte key id and the 64-byte Ed25519 signature
//   <global signature line>      the last other non-blank line after it: base64 of a 64-byte
//                                Ed25519 signature over the 64 signature bytes followed by the
//                                trusted comment
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velx::update {

struct PublicKey {
  std::array<std::uint8_t, 8> KeyID{};
  std::array<std::uint8_t, 32> Key{};

  // Returns when sigText is a valid signature of data by this key, with an unaltered trusted
  // comment; else throws base::Error, the checks in this order: "minisign: signature file is
  // incomplete", "minisign: malformed signature", "minisign: signature was made with a
  // different key", "minisign: unknown signature algorithm", "minisign: signature does not
  // match (the file is not what was released)", "minisign: malformed global signature",
  // "minisign: trusted comment was altered".
  void Verify(std::string_view data, std::string_view sigText) const;
};

// The key of a public key text. Throws base::Error "minisign public key: <cause>" when the key
// line is not base64, "minisign public key: not an Ed25519 minisign key" when it is not 42
// bytes with the plain Ed25519 tag. The key id named in a comment is not read.
PublicKey ParsePublicKey(std::string_view text);

// The last trimmed line that is neither blank nor an untrusted comment; "" when none.
std::string lastNonComment(std::string_view text);

}  // namespace velx::update
