// The `trust` command: makes one profile trust the certificate authority that a self-hosted
// control plane generated for itself. The authority is fetched from the control plane (or read
// from a file an operator handed over), compared with the fingerprint on the control plane's
// Download page (by the user at a question, or given with --fingerprint), pinned beside the
// profiles file (catrust::Pin under config::Dir()) and recorded as the profile's ca_cert.
// Nothing is written before the authority is settled: the pin only after the comparison, the
// profile only after the pin.
//
// untrustedHint is the advice for a call that failed because nothing here trusts the control
// plane's certificate; the sign-in commands show it too.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "cmd/app.h"

namespace velx::cmd {

struct TrustOptions {
  std::string address;
  std::string fingerprint;  // --fingerprint
  std::string caCert;       // --ca-cert: the authority's PEM file; nothing is fetched
  std::string profile;      // --profile; empty: "default" (the current profile plays no part)
};

// Refusals: exit 2 for an address that is no full https URL, exit 5 for a --ca-cert file
// whose fingerprint is not --fingerprint and for a refused (or impossible) question; fetch,
// parse and write failures end with exit 1.
void runTrust(app& a, const TrustOptions& opts);

// err with advice to run `<command name> trust <address>` added when it is a failure to verify
// the control plane's certificate (catrust::IsUnknownAuthority): a new error that keeps err as
// its cause, so the exit code still follows err. Any other error, and none, comes back as it is.
std::exception_ptr untrustedHint(std::string_view address, std::exception_ptr err);

}  // namespace velx::cmd
