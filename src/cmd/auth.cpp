/*
 * Carries out the auth commands: signing in with a token or a one-time code, minting such codes,
 * signing out, showing the identity and changing the password. Both ways of signing in follow one
 * path: startSignIn chooses the profile and address and resolves them, a client is built from a
 * local copy of the profile, and saveSignIn writes to disk only after the server has accepted the
 * credential. The other commands that talk to the server here take their client from a.api(). The
 * builders at the end turn flags into option structs by position, so the values must stay in the
 * order of the fields.
 */
#include "cmd/auth.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "api/client.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "catrust/catrust.h"
#include "cli/command.h"
#include "cmd/auth_token.h"
#include "cmd/families.h"
#include "cmd/helpers.h"
#include "cmd/trust.h"
#include "cmd/validate.h"
#include "config/config.h"
#include "edition/edition.h"
#include "output/output.h"
#include "platform/host.h"

namespace velx::cmd {
namespace {

// A bare enrolment code begins with the product's short word and a hyphen; an API token has an
// underscore there instead, so it is never taken for a code.
constexpr std::string_view kCodePrefix = "velx-";
// The prefix takes 5 of these 12 characters, so a bare code needs at least 7 more: velx-7QK2-M9
// just passes, velx-7QK2-M does not.
constexpr std::size_t kMinCodeLength = 12;

// An unnamed profile and one called "default" count as the same here, which decides in saveSignIn
// whether current_profile is set to the name.
bool isDefault(std::string_view name) { return name.empty() || name == "default"; }

// The hosted service's address in the self-hosted edition: a usage error.
void refuseHostedService(const std::string& address) {
  std::string host;
  try {
    host = base::ParseURL(address).Host;
  } catch (const base::Error&) {
    // An address that does not parse is no refusal: this check only judges a host it can read.
    return;
  }
  if (!edition::RefusesHost(host)) return;
  throw exitError(2, host + edition::CommandText(" is the hosted service; this is the self-hosted "
                                                 "velx and does not talk to it"));
}

// The --token value, else the token typed at a terminal or the first line of standard input.
std::string readToken(app& a, std::string_view given) {
  // Trimming comes first, so a --token of nothing but spaces counts as absent and the token is
  // read from the input instead.
  std::string token(base::TrimSpace(given));
  if (token.empty() && isTerminal(a.in)) {
    // Records whether the prompt reached the screen. readSecret may fail before it calls prompt,
    // and the handler below then prints it, so that the line break and the error still follow a
    // visible question.
    bool shown = false;
    auto prompt = [&] {
      *a.errOut << "API token (hidden): ";
      // The prompt does not end its line, so it is flushed by hand to be visible before the typing
      // starts.
      a.errOut->flush();
      shown = true;
    };
    std::string typed;
    try {
      typed = readSecret(a.in, prompt);
    } catch (const std::exception& e) {
      if (!shown) prompt();
      *a.errOut << "\n";
      a.errOut->flush();
      throw exitError(2, base::Sprintf("could not read the token from this terminal (%s); pass "
                                       "--token or pipe it on stdin",
                                       e.what()));
    }
    *a.errOut << "\n";
    a.errOut->flush();
    token = base::TrimSpace(typed);
  } else if (token.empty()) {
    // Only one line is read, so text after the first line break of a piped file never becomes part
    // of the token.
    token = base::TrimSpace(a.in.ReadLine().text);
  }
  // All three sources meet here, so an empty --token, an empty answer at the prompt and an empty
  // pipe end in the same usage error.
  if (token.empty()) {
    throw exitError(2, "no token given (paste it, pass --token, or pipe it on stdin)");
  }
  return token;
}

// The sign-in's starting point: the profile the command writes (empty when it does not exist
// yet) and the run's profile resolved, by the target's name when it exists and from the default
// profile's settings otherwise. address, when given, is the run's API address.
struct Target {
  // The profile to write, exactly as given to --profile; empty when the flag is absent.
  std::string name;
  config::Profile profile;
  bool storedInsecure = false;  // the resolved profile's own setting, without the environment
};

// Everything in a.g has to be set before a.resolve(), or the resolution would not see the chosen
// profile and address. Example: with --profile corp and no such profile yet, name stays "corp" and
// profile stays empty while a.g.profile becomes "default". The address and CA then come from the
// default profile, and saveSignIn later creates corp.
Target startSignIn(app& a, const std::string& name, const std::string& address) {
  const config::File file = config::Load();
  Target t{name, {}, false};
  if (std::optional<config::Profile> existing = file.Get(name)) {
    t.profile = std::move(*existing);
    a.g.profile = name;
  } else {
    a.g.profile = "default";
  }
  if (!address.empty()) {
    a.g.apiBase = checkURL("--api", address);
    refuseHostedService(a.g.apiBase);
  }
  const config::Resolved& r = a.resolve();
  // Looks the resolved name up in the file itself rather than using r.Insecure, which can also
  // reflect the environment. After a fall back to the default profile, this is that profile's
  // flag.
  if (std::optional<config::Profile> resolved = file.Get(r.Name)) {
    t.storedInsecure = resolved->Insecure;
  }
  return t;
}

// ca_cert of the profile written: the given file (as an absolute path, so later runs from
// other folders still find it), else the resolved one, else what the profile held.
std::string caCertFor(const std::string& given, const config::Resolved& r,
                      const config::Profile& start) {
  if (!given.empty()) return std::filesystem::absolute(given).string();
  return r.CACert.empty() ? start.CACert : r.CACert;
}

// Stores the sign-in's fields into the profile name under the lock; the other fields of the
// profile as it is on disk now stay. current_profile becomes name, or is cleared for the
// default profile when clearForDefault is set (else left alone).
void saveSignIn(const std::string& name, const config::Profile& p, bool clearForDefault) {
  // The profile is read again inside the change instead of reusing the one loaded at the start,
  // because waiting for the server or for typing takes time and another run may have edited the
  // file meanwhile. Only the six sign-in fields are overwritten, and a missing profile starts out
  // empty.
  config::Update([&](config::File& file) {
    config::Profile q = file.Get(name).value_or(config::Profile{});
    q.APIBase = p.APIBase;
    q.Token = p.Token;
    q.CACert = p.CACert;
    q.Insecure = p.Insecure;
    q.Email = p.Email;
    q.Operator = p.Operator;
    file.Set(name, q);
    // Example with current_profile at "corp": a login without --profile clears it, so the default
    // profile is used next, while an enrolment without --profile leaves it at "corp". Naming any
    // other profile makes that one current in both cases.
    if (!isDefault(name)) {
      file.Current = name;
    } else if (clearForDefault) {
      file.Current.clear();
    }
  });
}

// The edition the control plane reports must be this build's; an unanswered question is no
// refusal.
void checkEdition(const velx::api::Client& client) {
  base::Json version;
  try {
    version = client.Get("/v1/version");
  } catch (const std::exception&) {
    return;
  }
  // An empty string from Mismatch means that the editions agree; any other text is the message
  // shown to the user.
  if (std::string mismatch = edition::Mismatch(displayText(version, "edition"));
      !mismatch.empty()) {
    throw exitError(2, mismatch);
  }
}

base::Json whoami(const velx::api::Client& client) {
  return client.Post("/v1/auth/whoami", base::Json::object());
}

// The enrolment answer as JSON output shows it: the token is in the credential store now and
// is not printed.
base::Json withoutToken(base::Json answer) {
  // The answer is taken by value, so the caller's copy keeps its token. An answer without a "cli"
  // object is returned as it came.
  if (answer.is_object() && answer.contains("cli") && answer["cli"].is_object()) {
    answer["cli"].erase("token");
  }
  return answer;
}

}  // namespace

EnrolLinkParts parseEnrolLink(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (edition::EnrolLink(trimmed)) {
    base::URL link;
    try {
      link = base::ParseURL(trimmed);
    } catch (const base::Error&) {
      return {};
    }
    // In such a link the word after the two slashes parses as the host, so this is the test for
    // the link's action.
    if (link.Host != "enroll") return {};
    const auto query = link.Query();
    // A missing parameter gives an empty string, and a repeated one gives its first value.
    auto first = [&query](const char* key) -> std::string {
      auto it = query.find(key);
      return it == query.end() || it->second.empty() ? "" : it->second.front();
    };
    return {first("code"), first("api"), first("ca")};
  }
  if (trimmed.size() >= kMinCodeLength && base::HasPrefix(trimmed, kCodePrefix)) {
    // A bare code carries neither address nor fingerprint; runEnroll then relies on its flags and
    // the resolved profile.
    return {std::string(trimmed), "", ""};
  }
  return {};
}

// isOperator has three states: true, false, and unset when is_admin is absent or not a boolean.
// The unset state lets callers store "not known" instead of a false "no".
Identity whoamiIdentity(const base::Json& answer) {
  Identity id{displayText(answer, "email"), std::nullopt};
  if (answer.is_object()) {
    auto admin = answer.find("is_admin");
    if (admin != answer.end() && admin->is_boolean()) id.isOperator = admin->get<bool>();
  }
  return id;
}

void app::rememberIdentity(const base::Json& answer) {
  // Goes on only when a resolution has already happened and its source is the config file;
  // otherwise the answer need not describe a saved profile.
  if (!res || res->Source != "file") return;
  const Identity id = whoamiIdentity(answer);
  const std::string name = res->Name;
  // Two empty optionals compare equal, so has_value() is needed to keep a profile with no recorded
  // operator flag from counting as up to date.
  auto agrees = [&id](const config::Profile& p) {
    return p.Email == id.email && p.Operator.has_value() && p.Operator == id.isOperator;
  };
  try {
    // This first look, outside the change, spares the usual run a write when the saved identity
    // already matches.
    std::optional<config::Profile> saved = config::Load().Get(name);
    if (!saved || agrees(*saved)) return;
    config::Update([&](config::File& file) {
      std::optional<config::Profile> p = file.Get(name);
      // The profile may have been removed since the first look; it is then not created anew with
      // just an identity in it.
      if (!p) return;
      p->Email = id.email;
      p->Operator = id.isOperator;
      file.Set(name, *p);
    });
  } catch (const std::exception&) {
    // The identity is a convenience of later runs; this run's answer stands without it.
  }
}

// Clears the token alone: the address, CA and other settings stay, so a later login to the same
// profile can build on them. A missing profile or an empty token is no error, while any other
// exception from the change reaches the caller.
void forgetToken(const std::string& name) {
  // Thrown from the change when there is nothing to clear, so the file is not written.
  struct unchanged {};
  try {
    config::Update([&name](config::File& file) {
      std::optional<config::Profile> p = file.Get(name);
      if (!p || p->Token.empty()) throw unchanged{};
      p->Token.clear();
      file.Set(name, *p);
    });
  } catch (const unchanged&) {
  }
}

// The token is read first, then checked against the server, and saved last. A failure at any step
// before saveSignIn leaves the stored profile and its old token as they were.
void runLogin(app& a, const LoginOptions& opts) {
  const std::string token = readToken(a, opts.token);
  const Target t = startSignIn(a, opts.profile, opts.api);
  const config::Resolved& r = a.resolve();

  // p is the profile to be saved: the stored one, overlaid with the resolved address and CA. Its
  // Insecure flag is carried over, so once saved it stays on in later logins even without
  // --insecure.
  config::Profile p = t.profile;
  p.APIBase = r.APIBase;
  p.CACert = caCertFor(opts.caCert, r, t.profile);
  // The environment's VELX_INSECURE holds for this run's connection but is never saved: it
  // must not turn verification off for every later run.
  p.Insecure = opts.insecure || t.storedInsecure || t.profile.Insecure;
  p.Token = token;
  // startSignIn checks only an address given with --api; this call covers one that came from the
  // resolution.
  refuseHostedService(p.APIBase);

  // A second copy keeps the run's own setting out of what is saved. With VELX_INSECURE set and
  // neither the flag nor a stored setting, p.Insecure is false while connection.Insecure is true.
  config::Profile connection = p;
  connection.Insecure = p.Insecure || r.Insecure;
  std::shared_ptr<velx::api::Client> client = velx::api::New(connection, a.userAgent());
  a.warnIfInsecure(*client);
  checkEdition(*client);

  base::Json answer;
  try {
    // This request is the proof that the token works; when it throws, nothing has been written
    // yet.
    answer = whoami(*client);
  } catch (const std::exception&) {
    throw base::Wrap("login failed", std::current_exception());
  }
  const Identity id = whoamiIdentity(answer);
  p.Email = id.email;
  p.Operator = id.isOperator;
  saveSignIn(t.name, p, true);

  // Falls back to the tenant's name so that the message names somebody when the answer has no
  // email.
  const std::string who = id.email.empty() ? displayText(answer, "tenant_name") : id.email;
  printerOf(a).Done(answer, "logged in as %s (tenant %s) against %s; saved to %s", who,
                    displayText(answer, "tenant_name"), p.APIBase, config::Path().string());
}

void runEnroll(app& a, const EnrollOptions& opts) {
  const EnrolLinkParts link = parseEnrolLink(opts.argument);
  if (link.code.empty()) throw exitError(2, "that is not an enrolment code or link");
  // The flag wins over the link's value, just as --api does below.
  const std::string fingerprint =
      opts.caFingerprint.empty() ? link.fingerprint : opts.caFingerprint;

  // The address comes before the resolution, so a computer with no profile at all can enrol.
  const Target t = startSignIn(a, opts.profile, opts.api.empty() ? link.apiBase : opts.api);
  const config::Resolved& r = a.resolve();

  config::Profile p = t.profile;
  p.APIBase = r.APIBase;
  p.CACert = caCertFor(opts.caCert, r, t.profile);
  // A CA file given by hand takes precedence, and no CA is fetched then. Fetching has to come
  // before the client is built, because the client gets its CA from p.
  if (!fingerprint.empty() && opts.caCert.empty()) {
    catrust::Pinned pinned = catrust::FetchAndPin({}, config::Dir(), p.APIBase, fingerprint);
    p.CACert = pinned.Path.string();
    *a.errOut << base::Sprintf("trusting %s (%s) for %s\n", pinned.Authority.Subject,
                               catrust::Display(pinned.Authority.Fingerprint), p.APIBase);
    a.errOut->flush();
  }

  std::string host;
  try {
    // The name is only a label sent with the request: when it cannot be read, host stays empty and
    // the enrolment goes on.
    host = platform::Hostname();
  } catch (const std::exception&) {
  }
  // Keeps the part before the first dot: "desk.lan" becomes "desk". Without a dot, find returns
  // npos and substr keeps the whole name.
  host = host.substr(0, host.find('.'));

  // The code is the only credential of the enrolment: a token the profile held is not sent.
  p.Token.clear();
  std::shared_ptr<velx::api::Client> client = velx::api::New(p, a.userAgent());
  a.warnIfInsecure(*client);
  base::Json answer;
  try {
    answer = client->Post(
        "/v1/auth/enroll",
        base::Json{{"code", link.code}, {"hostname", host}, {"kinds", base::Json::array({"cli"})}});
  } catch (const std::exception&) {
    throw base::Wrap("enrolment failed", untrustedHint(p.APIBase, std::current_exception()));
  }

  // The token sits at cli.token in the answer. An answer that is not an object, or has no cli, is
  // replaced by a null value here, so the check below reports it instead of a failed lookup.
  p.Token =
      displayText(answer.is_object() ? answer.value("cli", base::Json()) : base::Json(), "token");
  // Stops before saveSignIn, so an answer without a token cannot overwrite the one already stored
  // with an empty string.
  if (p.Token.empty()) throw base::Error("the server returned no CLI token");
  p.Email = displayText(answer, "email");
  p.Operator = answer.is_object() && base::JsonFlag(answer, "is_admin");
  saveSignIn(t.name, p, false);

  printerOf(a).Done(withoutToken(answer),
                    "this computer is signed in as %s (tenant %s) against %s; token saved to %s",
                    p.Email, displayText(answer, "tenant_name"), p.APIBase,
                    config::Path().string());
}

// Runs under the current sign-in and saves nothing here; the code it prints is what runEnroll
// takes on the other computer. The label is sent even when empty.
void runEnrollCode(app& a, const std::string& label) {
  std::shared_ptr<velx::api::Client> client = a.api();
  base::Json answer = client->Post("/v1/auth/enroll-codes", base::Json{{"label", label}});
  printerOf(a).Done(answer,
                    "code: %s\nlink: %s\n(valid until %s, one use; on the other computer: velx "
                    "auth enroll <code>, or open the link once Vellumix is installed)",
                    displayText(answer, "code"), displayText(answer, "link"),
                    displayText(answer, "expires_at"));
}

// Revoking comes before any local deletion because the request needs the stored token. If the
// confirmation or the DELETE throws, the token is still on disk and the command can be repeated.
void runLogout(app& a, const LogoutOptions& opts) {
  if (opts.expire) {
    std::shared_ptr<velx::api::Client> client = a.api();
    // The config is not asked for the token's id; the server reports it for the token that made
    // this very request.
    const std::string id = displayText(whoami(*client), "token_id");
    if (id.empty()) {
      throw base::Error(
          "this server does not say which token is in use (token_id); revoke it by id with `velx "
          "auth token revoke`");
    }
    a.confirm(
        "Revoke this computer's token? Everything on this computer that uses it stops "
        "working.");
    client->Do("DELETE", "/v1/auth/tokens/" + seg(id), velx::api::Query{{"self", {"1"}}});
  }
  // With --expire and --purge together, the revocation above is already done. The return skips
  // forgetToken, since the file it would edit is gone.
  if (opts.purge) {
    config::Remove();
    printerOf(a).Done(nullptr, "removed %s", config::Path().string());
    return;
  }

  const std::string name = a.resolve().Name;
  // Does nothing when no token is stored, so logging out twice succeeds both times with the same
  // message.
  forgetToken(name);
  if (opts.expire) {
    printerOf(a).Done(nullptr, "logged out of profile %s; this computer's token is revoked", name);
    return;
  }
  printerOf(a).Done(nullptr,
                    "logged out of profile %s (revoke the token with `velx auth token revoke` if "
                    "it should stop working everywhere)",
                    name);
}

void runWhoami(app& a) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const base::Json answer = whoami(*client);
  // Refreshes the saved email and operator flag as a side effect. Failures in there are swallowed,
  // so an unwritable config file does not stop the output below.
  a.rememberIdentity(answer);
  printerOf(a).PrintKV(
      {
          {"email", displayText(answer, "email")},
          {"tenant", base::Sprintf("%s (id %s)", displayText(answer, "tenant_name"),
                                   displayText(answer, "tenant_id"))},
          {"operator", displayText(answer, "is_admin")},
          {"capacity", output::Bytes(asMap(answer)["purchased_capacity_bytes"])},
          {"api", client->Base},
          {"profile", a.resolve().Name},
      },
      answer);
}

// Both passwords are read before the request goes out, the current one first, so a failed read
// changes nothing on the server. The saved profile is not touched.
void runPassword(app& a, const PasswordOptions& opts) {
  std::shared_ptr<velx::api::Client> client = a.api();
  const std::string current = a.readPassword("Current password", opts.currentFile, false);
  const std::string next = a.readPassword("New password", opts.newFile, true);
  base::Json answer =
      client->Post("/v1/auth/password", base::Json{{"current", current}, {"new", next}});
  printerOf(a).Done(answer, "password changed; %s other browser(s) signed out",
                    displayText(answer, "sessions_ended"));
}

namespace {

constexpr std::string_view kLongHelp =
    "Tokens are created on the dashboard (Account > API tokens) or with\n"
    "`velx auth token create`. A token belongs to one user and acts as that\n"
    "user and nobody else. After one login the token is kept in the OS\n"
    "credential store under the profile's name.";

// This text and the next are shared by enroll and login, whose flags mean the same.
const char* const kCACertUsage = "PEM file with the control plane's CA (a self-hosted Velx)";
const char* const kProfileUsage = "save under this profile name and make it current";

std::unique_ptr<cli::Command> newEnrollCmd(app& a) {
  auto cmd = leafCommand(
      "enroll <code|link>",
      "Sign this computer in with a one-time enrolment code from the Download page",
      base::Sprintf("  velx auth enroll velx-7QK2-M9XD-4HPA\n"
                    "  velx auth enroll \"vellumix://enroll?code=velx-7QK2-M9XD-4HPA&api=%s\"",
                    edition::HostedAPIBase()),
      cli::ExactArgs(1), [&a](cli::Command& c, const cli::Args& args) {
        // ExactArgs(1) is what makes args[0] valid. Each text flag defaults to an empty string,
        // which runEnroll treats as not given. All five values are strings, so two in the wrong
        // order would still compile.
        runEnroll(a, {args[0], c.GetString("api"), c.GetString("profile"), c.GetString("ca-cert"),
                      c.GetString("ca-fingerprint")});
      });
  cli::FlagSet& flags = cmd->Flags();
  flags.String("api", cli::kNoShorthand, "",
               "API base URL (default: the link's, else the current profile's)");
  flags.String("profile", cli::kNoShorthand, "", kProfileUsage);
  flags.String("ca-cert", cli::kNoShorthand, "", kCACertUsage);
  flags.String("ca-fingerprint", cli::kNoShorthand, "",
               "the control plane's CA fingerprint from its Download page: the CA is fetched and "
               "kept when it matches (the link carries it)");
  return cmd;
}

std::unique_ptr<cli::Command> newEnrollCodeCmd(app& a) {
  auto cmd = leafCommand(
      "enroll-code", "Mint a one-time code (24 h) that signs another computer in",
      "  velx auth enroll-code --label \"Dana's laptop\"", cli::NoArgs(),
      [&a](cli::Command& c, const cli::Args&) { runEnrollCode(a, c.GetString("label")); });
  cmd->Flags().String("label", cli::kNoShorthand, "",
                      "what the code is for (shown in the token list after use)");
  return cmd;
}

std::unique_ptr<cli::Command> newLoginCmd(app& a) {
  auto cmd = leafCommand(
      "login", "Save an API token after checking it against the API",
      base::Sprintf("  velx auth login                         # paste the token when asked\n"
                    "  velx auth login --token velx_...\n"
                    "  cat token.txt | velx auth login\n"
                    "  velx auth login --api %s --ca-cert corp-ca.pem --profile corp",
                    edition::ExampleAPIBase()),
      cli::NoArgs(), [&a](cli::Command& c, const cli::Args&) {
        // The first four values are strings, so a swap, say of api and profile, would compile and
        // only show when the command runs.
        runLogin(a, {c.GetString("token"), c.GetString("api"), c.GetString("profile"),
                     c.GetString("ca-cert"), c.GetBool("insecure")});
      });
  cli::FlagSet& flags = cmd->Flags();
  flags.String("token", cli::kNoShorthand, "", "the API token (asked for when absent)");
  flags.String("api", cli::kNoShorthand, "", "API base URL to save with the token");
  flags.String("profile", cli::kNoShorthand, "", kProfileUsage);
  flags.String("ca-cert", cli::kNoShorthand, "", kCACertUsage);
  flags.Bool("insecure", cli::kNoShorthand, false,
             "save the profile with TLS verification off (lab only)");
  return cmd;
}

std::unique_ptr<cli::Command> newLogoutCmd(app& a) {
  auto cmd =
      leafCommand("logout", "Forget the saved token (the token itself stays valid until revoked)",
                  "  velx auth logout\n  velx auth logout --expire\n  velx auth logout --purge",
                  cli::NoArgs(), [&a](cli::Command& c, const cli::Args&) {
                    // Both values are booleans: in the wrong order, --expire would delete the
                    // config file and --purge would revoke the token.
                    runLogout(a, {c.GetBool("purge"), c.GetBool("expire")});
                  });
  cli::FlagSet& flags = cmd->Flags();
  flags.Bool("purge", cli::kNoShorthand, false, "delete the config file entirely");
  flags.Bool("expire", cli::kNoShorthand, false,
             "revoke this computer's token as well (the only way to end the token in use)");
  return cmd;
}

std::unique_ptr<cli::Command> newWhoamiCmd(app& a) {
  return leafCommand("whoami", "Show who the saved token acts as",
                     "  velx auth whoami\n  velx auth whoami -o json | jq .is_admin", cli::NoArgs(),
                     [&a](cli::Command&, const cli::Args&) { runWhoami(a); });
}

std::unique_ptr<cli::Command> newPasswordCmd(app& a) {
  auto cmd = leafCommand(
      "password", "Change your password (signs your other browsers out; tokens keep working)",
      "  velx auth password            # asks for the current and the new one\n"
      "  velx auth password --current-file old.txt --new-file new.txt",
      cli::NoArgs(), [&a](cli::Command& c, const cli::Args&) {
        // The current file goes first; swapped, the new password would be sent as the current one.
        runPassword(a, {c.GetString("current-file"), c.GetString("new-file")});
      });
  cli::FlagSet& flags = cmd->Flags();
  flags.String("current-file", cli::kNoShorthand, "",
               "read the current password from this file's first line");
  flags.String("new-file", cli::kNoShorthand, "",
               "read the new password from this file's first line");
  return cmd;
}

}  // namespace

// The handlers of the commands built here hold the app by reference, so it must outlive the
// returned tree. Each subcommand is handed over to its parent as it is added. The token
// subcommands come from their own builder, newAuthTokenCmd.
std::unique_ptr<cli::Command> newAuthCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>("auth", "Log in, log out, and manage API tokens");
  cmd->long_help = kLongHelp;
  cmd->AddCommand(newEnrollCmd(a));
  cmd->AddCommand(newEnrollCodeCmd(a));
  cmd->AddCommand(newLoginCmd(a));
  cmd->AddCommand(newLogoutCmd(a));
  cmd->AddCommand(newWhoamiCmd(a));
  cmd->AddCommand(newPasswordCmd(a));
  cmd->AddCommand(newAuthTokenCmd(a));
  return cmd;
}

}  // namespace velx::cmd
