/*
 * Derives a hex verifier from key bytes with OpenSSL's HKDF and tells whether a key file's content
 * yields an expected one. Matches decodes the salt, then has Verifier run on up to three variants
 * of the file's trailing newlines. Unusable input gives false, while a failure inside OpenSSL is
 * thrown as base::Error and passes through Matches, so a caller can tell a wrong key from a check
 * that could not run.
 */
#include "keycheck/keycheck.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "base/errors.h"
#include "edition/edition.h"

namespace velx::keycheck {
namespace {

constexpr std::size_t kVerifierBytes = 32;

struct kdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL's parameters take mutable pointers but only read through them.
void* bytes(std::string_view s) { return const_cast<char*>(s.data()); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or a non-hex character gives nullopt, but empty input gives an empty string, which
// is how Matches accepts an empty salt.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" becomes 10 * 16 + 7 = 167.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Equal lengths, then every byte pair folded into one difference, so the time does not tell
// where the first difference lies.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::string Verifier(std::string_view key, std::string_view salt) {
  std::unique_ptr<EVP_KDF, kdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) throw base::Error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, kdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw base::Error("HKDF is not available");

  constexpr std::string_view label = edition::kKeyCheckLabel;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker, which OpenSSL needs to find the end of
  // the list.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters hold pointers, not copies, so the key, salt, label and digest name must stay
  // alive until the derivation has run.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(key), key.size());
  // An absent salt is HashLen zero bytes, which HMAC treats exactly as an empty key.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(label), label.size());
  params[n] = OSSL_PARAM_construct_end();

  std::array<unsigned char, kVerifierBytes> out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    throw base::Error("HKDF failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * out.size());
  for (unsigned char b : out) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  return text;
}

bool Matches(std::string_view keyFile, std::string_view saltHex, std::string_view expected) {
  std::optional<std::string> salt = decodeHex(saltHex);
  if (!salt || expected.empty()) return false;
  std::string_view trimmed = keyFile;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  const std::string oneNewline = std::string(trimmed) + '\n';
  // A file holding "abc" and two newlines is tried as it is, as "abc", and as "abc" with one
  // newline. oneNewline is a named string because the view in this list points into it.
  for (std::string_view candidate : {keyFile, trimmed, std::string_view(oneNewline)}) {
    if (sameText(Verifier(candidate, *salt), expected)) return true;
  }
  return false;
}

}  // namespace velx::keycheck
