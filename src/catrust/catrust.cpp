/*
 * Fetches a server's certificate authority over HTTPS, compares it with a fingerprint the caller
 * already holds, and keeps it as a PEM file. FetchAndPin runs the whole path: Fetch downloads,
 * Parse turns the answer into a CA, Match compares and Pin writes. The download is made with
 * verification turned off, so a fetched CA means nothing until its fingerprint has matched; a
 * caller of Fetch alone has to make that comparison. Fingerprints in different spellings are
 * brought to one form by Normalize before they are compared.
 */
#include "catrust/catrust.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/http.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::catrust {
namespace {

// These two limits go with the request in Fetch, whose answer comes from a server nothing has
// vouched for yet.
constexpr std::chrono::seconds kFetchTimeout{20};
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

constexpr char kHexDigits[] = "0123456789abcdef";

// Taking the free function as a template argument leaves the deleter without state, so the smart
// pointer needs no stored function pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// OpenSSL's reason for the latest failure on this thread, the queue emptied.
std::string openSSLReason() {
  // Errors stay queued per thread until read; emptying the queue keeps an old one from being given
  // as the reason for a later failure.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? reason : "malformed certificate";
}

// The DER bytes of the first CERTIFICATE block, or nothing.
std::optional<std::string> firstCertificateBlock(std::string_view pem) {
  // The BIO reads pem in place without copying it, so the text must outlive it. The length is
  // passed along, so no terminating zero is needed.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw base::Error("no memory for the PEM text");
  std::optional<std::string> der;
  while (!der) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates name, header and data, which must be freed for skipped blocks
    // too. A block of another kind, such as a key placed before the certificate, is passed over.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return der;
}

// The last common name of the subject, as it is written (UTF-8), or "".
std::string commonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  std::string cn;
  // Passing the last index back in finds the next entry, and each hit overwrites cn, so the last
  // one stays.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    unsigned char* text = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // A negative length means the conversion failed; cn then keeps its earlier value, and freeing
    // the null pointer does nothing.
    if (n >= 0) cn.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    OPENSSL_free(text);
  }
  return cn;
}

// An unreadable time gives the epoch, 1970, which reads as long expired. timegm is needed because
// the fields are in UTC; mktime would shift them by the local zone.
base::TimePoint notAfter(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Writes the parsed certificate anew, so other blocks or text around it in the source do not reach
// the result.
std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    throw base::Error("encoding the certificate as PEM: " + openSSLReason());
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into the string before bio is released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Accepts lower case only, and also an empty text; Normalize lowers its input and checks the
// length first.
bool isHex(std::string_view s) { return s.find_first_not_of(kHexDigits) == std::string_view::npos; }

std::string withoutAny(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (chars.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace

CA Parse(std::string_view pem) {
  std::optional<std::string> der = firstCertificateBlock(pem);
  if (!der) throw base::Error("no certificate in the PEM text");
  // d2i_X509 moves p past the bytes it consumed; the comparison below uses that to refuse anything
  // after the certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) {
    throw base::Wrap("the CA certificate does not parse", base::Error(openSSLReason()));
  }
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    throw base::Wrap("the CA certificate does not parse", base::Error("trailing data"));
  }
  const std::uint32_t flags = X509_get_extension_flags(cert.get());
  std::string subject = commonName(cert.get());
  // Both are required: the basic constraints extension must be present and must name a CA, so an
  // ordinary server certificate is refused even if self-signed.
  if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) == 0) {
    throw base::Error(base::Sprintf("%s is not a certificate authority", subject));
  }
  CA ca;
  ca.PEM = pemOf(cert.get());
  ca.Fingerprint = Fingerprint(cert.get());
  ca.Subject = std::move(subject);
  ca.NotAfter = notAfter(cert.get());
  // Moved last, since the lines above still read through cert.
  ca.Cert = std::move(cert);
  return ca;
}

// Hashes the DER encoding, so line breaks and other PEM layout do not affect the result. It is 64
// lower-case digits, the same form Normalize returns.
std::string Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  const int n = i2d_X509(cert, &der);
  if (n < 0) throw base::Error("encoding the certificate: " + openSSLReason());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(der, static_cast<std::size_t>(n), sum.data());
  OPENSSL_free(der);
  std::string hex;
  hex.reserve(2 * sum.size());
  for (unsigned char b : sum) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0xf];
  }
  return hex;
}

// Returns 64 lower-case digits, or "" for anything that is not a SHA-256 fingerprint.
// "SHA256:AB:CD:..." is lowered, loses its prefix and then its separators, and becomes "abcd...".
std::string Normalize(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  std::string_view v(s);
  v = base::TrimPrefix(v, "sha-256");
  v = base::TrimPrefix(v, "sha256");
  // When only separators are left the search gives npos; min cuts that to the length, as
  // remove_prefix must not go past the end.
  v.remove_prefix(std::min(v.find_first_not_of(": ="), v.size()));
  std::string digits = withoutAny(v, ": -");
  if (digits.size() != 2 * SHA256_DIGEST_LENGTH || !isHex(digits)) return "";
  return digits;
}

// Text that is no fingerprint comes back unchanged, so messages can show whatever was given;
// "abcd..." becomes "SHA-256 AB:CD:...".
std::string Display(std::string_view text) {
  const std::string fp = Normalize(text);
  if (fp.empty()) return std::string(text);
  std::string out = "SHA-256 ";
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i > 0) out += ':';
    out += base::ToUpper(fp.substr(i, 2));
  }
  return out;
}

// The check for emptiness matters: two unreadable texts both normalize to "" and would otherwise
// count as equal.
bool Match(std::string_view a, std::string_view b) {
  const std::string fa = Normalize(a);
  return !fa.empty() && fa == Normalize(b);
}

CA Fetch(const base::Context& ctx, std::string_view address) {
  base::URL u;
  try {
    std::string_view trimmed = address;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    u = base::ParseURL(trimmed);
  } catch (const std::exception&) {
    // An empty URL fails the check below, so unparsable addresses and other schemes get the same
    // message.
    u = {};
  }
  if (u.Scheme != "https" || u.Host.empty()) {
    throw base::Error(base::Sprintf("%q is not an https address", address));
  }

  api::HTTPSettings settings;
  settings.tls.insecure = true;  // the fingerprint, not the server, vouches for the answer
  settings.keepAlive = false;
  settings.timeout = kFetchTimeout;
  settings.noProxy = true;
  const api::HTTPClient client(settings);
  api::HTTPRequest request;
  request.method = "GET";
  // The route is appended directly to the address, which is why slashes at its end were removed
  // above. A path in the address is kept in front of the route.
  request.url = u.String() + std::string(kCARoute);
  request.maxAnswer = kMaxAnswerBytes;
  request.context = ctx;

  api::HTTPAnswer answer;
  try {
    answer = client.Do(request);
  } catch (const api::TransportFailure& e) {
    throw base::Wrap(base::Sprintf("cannot reach %s", u.Host), e);
  }
  if (answer.status != 200) {
    throw base::Error(base::Sprintf(
        "%s does not offer its certificate authority (%s: HTTP %d); is it a self-hosted Velx?",
        u.Host, kCARoute, answer.status));
  }
  try {
    return Parse(answer.body);
  } catch (const std::exception& e) {
    throw base::Wrap(base::Sprintf("%s%s", u.Host, kCARoute), e);
  }
}

std::filesystem::path PinPath(const std::filesystem::path& folder, std::string_view address) {
  std::string name(address);
  try {
    base::URL u = base::ParseURL(address);
    if (!u.Host.empty()) name = u.Host;
  } catch (const std::exception&) {
  }
  // Replacing the separators keeps the name a single path component; "[::1]:80" becomes
  // "[__1]_80".
  for (char& c : name) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  return folder / kPinFolder / (name + ".pem");
}

std::filesystem::path Pin(const std::filesystem::path& folder, std::string_view address,
                          const CA& ca) {
  std::filesystem::path path = PinPath(folder, address);
  // The folder has to exist before the file is written, and only its owner may enter it.
  base::MkdirAll(path.parent_path(), 0700);
  // Whole or not at all: a half-written pin would later read as "no PEM certificates found".
  base::WriteFileAtomic(path, ca.PEM, 0600);
  return path;
}

// The base class is built before m_offered, so the message can still read offered before it is
// moved away.
FingerprintMismatch::FingerprintMismatch(std::string_view address, CA offered,
                                         std::string_view expected)
    : base::Error(base::Sprintf(
          "the certificate authority %s offers (%s) is not the one expected (%s); the address "
          "is wrong, or the control plane's authority changed",
          address, Display(offered.Fingerprint), Display(expected))),
      m_offered(std::move(offered)) {}

Pinned FetchAndPin(const base::Context& ctx, const std::filesystem::path& folder,
                   std::string_view address, std::string_view expected) {
  // Checked before any network traffic, so a mistyped fingerprint is reported as such and not as a
  // mismatch.
  if (Normalize(expected).empty()) {
    throw base::Error(base::Sprintf("%q is not a SHA-256 fingerprint", expected));
  }
  CA ca = Fetch(ctx, address);
  // Thrown before Pin runs, so a mismatch writes nothing; the exception carries the offered CA to
  // the caller.
  if (!Match(ca.Fingerprint, expected)) throw FingerprintMismatch(address, std::move(ca), expected);
  std::filesystem::path path;
  try {
    path = Pin(folder, address, ca);
  } catch (const std::exception& e) {
    throw base::Wrap("keeping the certificate authority", e);
  }
  return {std::move(path), std::move(ca)};
}

// The exception type decides first; the phrases catch failures that arrive only as text, and are
// matched with exact case.
bool IsUnknownAuthority(const std::exception& err) {
  if (base::As<api::CertificateFailure>(err) != nullptr) return true;
  const std::string_view text = err.what();
  for (std::string_view phrase : {"certificate signed by unknown authority",
                                  "failed to verify certificate", "certificate is not trusted"}) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Rethrows to reach the exception behind the pointer. A null pointer, or something not derived
// from std::exception, gives false.
bool IsUnknownAuthority(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return IsUnknownAuthority(e);
  } catch (...) {
  }
  return false;
}

}  // namespace velx::catrust
