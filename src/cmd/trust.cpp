/*
 * Obtains the certificate authority of a self-hosted control plane, keeps it under the
 * configuration directory and records its path in a profile. runTrust has three sources for it: an
 * operator's file, a fetch matched against a given fingerprint, or a fetch the user is asked
 * about. Whichever is used, the authority is pinned first and the profile updated after, because
 * the profile stores the path that pinning returns. untrustedHint serves the other side: it turns
 * a failed call's unknown-authority error into advice to run this command.
 */
#include "cmd/trust.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "catrust/catrust.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/root.h"
#include "cmd/validate.h"
#include "config/config.h"
#include "edition/edition.h"
#include "output/output.h"

namespace velx::cmd {
namespace {

constexpr std::string_view kLongHelp =
    "A self-hosted Velx signs with an authority it generated at install, which\n"
    "nothing trusts until you say so. This fetches that authority from the\n"
    "control plane, shows its fingerprint for you to compare with the one on\n"
    "the control plane's Download page, and keeps it for the profile: every\n"
    "call verifies the control plane with it from then on.\n"
    "\n"
    "With --fingerprint the comparison is yours already (a script, the value\n"
    "from the Download page); with --ca-cert the authority comes from a file\n"
    "an operator handed you and nothing is fetched.";

// Returns a view into the caller's text, valid only as long as that text is; "host//" gives
// "host", and slashes alone give an empty view.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The authority from the operator's file, checked against --fingerprint when it is given.
catrust::CA fromFile(const TrustOptions& opts) {
  // Outside the try block, so a read error passes on as it is; only parse errors get the path put
  // to them below.
  const std::string pem = base::ReadFile(opts.caCert);
  catrust::CA ca;
  try {
    ca = catrust::Parse(pem);
  } catch (const std::exception& e) {
    throw base::Wrap(opts.caCert, e);
  }
  // Without --fingerprint the operator's file is taken as it stands. A mismatch ends the command
  // with code 5 before anything is pinned or a profile is changed.
  if (!opts.fingerprint.empty() && !catrust::Match(ca.Fingerprint, opts.fingerprint)) {
    throw exitError(5,
                    base::Sprintf("%s is %s, not %s", opts.caCert, catrust::Display(ca.Fingerprint),
                                  catrust::Display(opts.fingerprint)));
  }
  return ca;
}

// The authority the control plane offers, once the user has seen it and said yes.
catrust::CA confirmed(app& a, const std::string& address, const std::string& profile) {
  // Fetching stores nothing; the caller pins the result only after this function returns. The
  // details go to the error stream, which keeps standard output free for the JSON record, and the
  // expiry is cut to its first ten characters, the date.
  catrust::CA ca = catrust::Fetch({}, address);
  *a.errOut << base::Sprintf(
      "%s signs with its own certificate authority:\n  %s\n  %s\n  valid until %s\n"
      "Compare the fingerprint with the one on the control plane's Download page.\n",
      address, ca.Subject, catrust::Display(ca.Fingerprint),
      base::FormatRFC3339(ca.NotAfter).substr(0, 10));
  // The fingerprint has to be on screen before the question about it is asked.
  a.errOut->flush();
  a.confirm("Trust this authority for profile " + profile + "?");
  return ca;
}

}  // namespace

void runTrust(app& a, const TrustOptions& opts) {
  // Everything below uses the address as checkURL returns it, not the argument as typed.
  const std::string address = checkURL("control plane", opts.address);
  if (!base::HasPrefix(address, "https://")) {
    throw exitError(2, "the control plane address must be https://");
  }
  config::Load();  // a profiles file that cannot be read ends the command before anything else
  const std::string profile = opts.profile.empty() ? "default" : opts.profile;
  const std::filesystem::path dir = config::Dir();

  catrust::CA ca;
  std::filesystem::path pin;
  // --ca-cert comes first: when both flags are given, the file is checked against the fingerprint
  // and nothing is fetched.
  if (!opts.caCert.empty()) {
    ca = fromFile(opts);
    pin = catrust::Pin(dir, address, ca);
  } else if (!opts.fingerprint.empty()) {
    // The given fingerprint stands in for the question, so this path never calls confirm and can
    // run unattended.
    catrust::Pinned pinned = catrust::FetchAndPin({}, dir, address, opts.fingerprint);
    ca = std::move(pinned.Authority);
    pin = std::move(pinned.Path);
  } else {
    ca = confirmed(a, address, profile);
    pin = catrust::Pin(dir, address, ca);
  }

  std::optional<std::string> elsewhere;  // the profile's own address, when it names another
  config::Update([&](config::File& f) {
    // A profile that does not exist yet starts empty and is created by the Set below.
    config::Profile p = f.Get(profile).value_or(config::Profile{});
    p.CACert = pin.string();
    if (p.APIBase.empty()) {
      p.APIBase = address;
    } else if (withoutTrailingSlashes(p.APIBase) != address) {
      elsewhere = p.APIBase;
    }
    // p is a copy, so without this call none of the changes would reach the file.
    f.Set(profile, p);
  });
  if (elsewhere) {
    *a.errOut << base::Sprintf(
        "note: profile %s points at %s; the authority is kept for %s and used for every call of "
        "the profile\n",
        profile, *elsewhere, address);
    a.errOut->flush();
  }

  const output::Printer& printer = a.printer.value();
  const std::string display = catrust::Display(ca.Fingerprint);
  // The record carries the fingerprint both as stored and in its display form. Returning here
  // keeps the sentence below out of the JSON output.
  if (printer.Format == output::kJSON) {
    base::OrderedJson record = base::OrderedJson::object();
    record["api"] = address;
    record["ca_cert"] = pin.string();
    record["fingerprint"] = ca.Fingerprint;
    record["display"] = display;
    record["subject"] = ca.Subject;
    record["profile"] = profile;
    printer.PrintJSON(record);
    return;
  }
  printer.Done(nullptr, "trusted %s (%s) for profile %s; kept at %s", ca.Subject, display, profile,
               pin.string());
}

// Any other error comes back untouched, so a caller can pass every failure through here.
std::exception_ptr untrustedHint(std::string_view address, std::exception_ptr err) {
  if (!catrust::IsUnknownAuthority(err)) return err;
  // The message is taken from err here, before err is moved into the new error as its cause.
  const std::string msg = base::Sprintf(
      "%s\nnothing on this computer trusts %s's certificate; a self-hosted Velx signs with its "
      "own authority: run `%s trust %s` (the fingerprint is on its Download page), or pass "
      "--ca-cert with the authority's file",
      base::Message(err), address, commandName(), address);
  return std::make_exception_ptr(base::Error(msg, std::move(err)));
}

std::unique_ptr<cli::Command> newTrustCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>(
      "trust <https://control-plane>",
      "Trust a self-hosted control plane's certificate authority (for this user, this profile)");
  cmd->long_help = kLongHelp;
  cmd->example = base::Sprintf(
      "  velx trust %s\n"
      "  velx trust https://192.0.2.10 --fingerprint \"SHA-256 3F:9A:…:C2\"   # from the "
      "Download page\n"
      "  velx trust %s --ca-cert velx-ca.pem --profile corp",
      edition::ExampleAPIBase(), edition::ExampleAPIBase());
  cmd->args = cli::ExactArgs(1);
  cli::FlagSet& flags = cmd->Flags();
  flags.String("fingerprint", cli::kNoShorthand, "",
               "the authority's SHA-256 fingerprint from the Download page (no question asked "
               "when it matches)");
  flags.String("ca-cert", cli::kNoShorthand, "",
               "PEM file with the authority, from an operator (nothing is fetched)");
  flags.String("profile", cli::kNoShorthand, "",
               "the profile to trust it for (default: the current one)");
  // The braces fill TrustOptions by position: address, fingerprint, file, profile. All are texts,
  // so a swapped pair would still compile.
  cmd->run = [&a](cli::Command& c, const cli::Args& args) {
    runTrust(a,
             {args[0], c.GetString("fingerprint"), c.GetString("ca-cert"), c.GetString("profile")});
  };
  return cmd;
}

}  // namespace velx::cmd
