// Trust of the certificate authority that a self-hosted control plane made for itself: fetch it
// from the control plane (without verifying the server, since it is the very authority that
// would verify it), identify it by the SHA-256 fingerprint of its certificate, accept it only
// when that fingerprint is the one the user expects, and keep ("pin") it as a PEM file in the
// caller's folder: <folder>/ca/<host>.pem, one per control-plane host. The command line pins
// under config::Dir(), the agent under paths::ConfigDir().
//
// Fingerprints are written in many ways; the normal form is 64 lower-case hex digits. Input may
// have upper case, a leading "sha-256" or "sha256" label followed by colons, blanks or equals
// signs, and colons, blanks or dashes between the digits. The display form is "SHA-256 " and
// the 32 bytes as upper-case hex pairs joined by ":".
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"

namespace velx::catrust {

// The authority's download route on a control plane.
inline constexpr std::string_view kCARoute = "/dl/velx-ca.pem";
// The subfolder of the caller's folder that holds the pins.
inline constexpr std::string_view kPinFolder = "ca";

// A certificate authority offered by a control plane.
struct CA {
  std::string PEM;             // the certificate block alone, encoded again as PEM
  std::shared_ptr<X509> Cert;  // the parsed certificate, owned
  std::string Fingerprint;     // SHA-256 of its DER bytes, 64 lower-case hex digits
  std::string Subject;         // the subject's common name
  base::TimePoint NotAfter{};  // the end of its validity
};

// The first CERTIFICATE block of pem (blocks of other types before it are passed over), which
// must be an authority by its basic constraints. Throws base::Error: "no certificate in the PEM
// text", "the CA certificate does not parse: <cause>", "<common name> is not a certificate
// authority".
CA Parse(std::string_view pem);

std::string Fingerprint(X509* cert);

// The normal form, or "" when text is not a fingerprint.
std::string Normalize(std::string_view text);
// The display form, or text unchanged when it is not a fingerprint.
std::string Display(std::string_view text);
// Whether both normalise to the same fingerprint (two texts that are not fingerprints never
// match).
bool Match(std::string_view a, std::string_view b);

// The authority that the control plane at address offers at kCARoute, bound to ctx: TLS 1.2
// or newer without verifying the server, no proxy, 20 s, at most 64 KiB of the answer read.
// Throws base::Error: "<address> is not an https address" (quoted, nothing sent), "cannot reach
// <host>: <cause>", "<host> does not offer its certificate authority (/dl/velx-ca.pem: HTTP
// <status>); is it a self-hosted Velx?", "<host>/dl/velx-ca.pem: <Parse's error>"; ctx's own
// error when it ends first; a failure to read the answer unchanged.
CA Fetch(const base::Context& ctx, std::string_view address);

// <folder>/ca/<name>.pem, where name is the host (and port) of address, or the whole text when
// it has no host part, with every ":", "/" and "\" replaced by "_".
std::filesystem::path PinPath(const std::filesystem::path& folder, std::string_view address);

// Writes ca.PEM whole to PinPath (a 0600 file, the ca folder made 0700), replacing an earlier
// pin of the host, and returns the path; file errors pass through unchanged.
std::filesystem::path Pin(const std::filesystem::path& folder, std::string_view address,
                          const CA& ca);

// The fetched authority is not the one expected; Offered() is what the control plane offers.
class FingerprintMismatch : public base::Error {
 public:
  FingerprintMismatch(std::string_view address, CA offered, std::string_view expected);
  const CA& Offered() const noexcept { return m_offered; }

 private:
  CA m_offered;
};

struct Pinned {
  std::filesystem::path Path;
  CA Authority;
};

// Fetches the authority of address, checks it against expected and pins it. Throws base::Error
// "<expected> is not a SHA-256 fingerprint" (quoted) before anything is sent; Fetch's errors
// unchanged; FingerprintMismatch (nothing written); "keeping the certificate authority:
// <cause>" when the pin cannot be written.
Pinned FetchAndPin(const base::Context& ctx, const std::filesystem::path& folder,
                   std::string_view address, std::string_view expected);

// Whether err is a failure to verify a server's certificate: an api::CertificateFailure in its
// chain, or, for errors that carry only text, a message holding "certificate signed by unknown
// authority", "failed to verify certificate" or "certificate is not trusted".
bool IsUnknownAuthority(const std::exception& err);
bool IsUnknownAuthority(const std::exception_ptr& err);  // false for none

}  // namespace velx::catrust
