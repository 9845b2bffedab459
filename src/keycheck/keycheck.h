// Whether a key file on disk is a volume's key, decided against the verifier the control plane
// keeps (GET /v1/volumes/{id}/key-check: present, salt, verifier, fingerprint) without sending
// the key anywhere.
//
// The verifier is HKDF-SHA256 (RFC 5869) over the key file's bytes as input keying material,
// with the volume's salt, the info label edition::kKeyCheckLabel and 32 bytes of output, written
// as 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace velx::keycheck {

// The verifier of key with salt (both as bytes).
std::string Verifier(std::string_view key, std::string_view salt);

// Whether keyFile holds the key whose verifier is expected, with the salt given as hex (either
// case; empty allowed). The key is tried as it is, without all its trailing line feeds, and
// with exactly one line feed after those, so a key written with or without final newlines
// matches a verifier made over the bare key or the key and one newline; carriage returns are
// kept. The comparison is exact (an upper-case verifier never matches) and takes the same time
// wherever the texts differ. A salt that is not hex, an empty verifier or a wrong key: false.
bool Matches(std::string_view keyFile, std::string_view saltHex, std::string_view expected);

}  // namespace velx::keycheck
