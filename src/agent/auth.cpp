// Signing this computer in and out: enrolment, sign-out, renewal of the desktop token and
// account close with its local clean-up.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "agent/agent.h"
#include "agent/local.h"
#include "api/client.h"
#include "api/errors.h"
#include "api/http.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "catrust/catrust.h"
#include "config/config.h"
#include "edition/edition.h"
#include "paths/paths.h"
#include "platform/host.h"

namespace velx::agent {
namespace {

// An enrolment code begins with the product's short name and a hyphen; the control plane owns
// the rest of its form.
constexpr std::string_view kCodePrefix = "velx-";
constexpr std::size_t kCodeMinLength = 12;
// The host of an enrol link.
constexpr std::string_view kEnrolHost = "enroll";

// The desktop token is renewed once this little of it is left, for this many days.
constexpr std::chrono::seconds kRenewWithin{604800};
constexpr int kRenewedDays = 90;

// The command line's profiles that an enrolment writes and a sign-out clears, in that order.
constexpr std::string_view kDesktopProfile = "desktop";
constexpr std::string_view kDefaultProfile = "default";

// A mount of a view serves "<volume>-view-<when>".
constexpr std::string_view kViewInfix = "-view-";

[[noreturn]] void notSignedIn() {
  throw RPCError(kCodeNotSignedIn, "this computer is not signed in (auth.enroll first)");
}

// The host name up to its first dot; empty when it cannot be read.
std::string hostLabel() {
  std::string name;
  try {
    name = platform::Hostname();
  } catch (const std::exception&) {
    return "";
  }
  return name.substr(0, name.find('.'));
}

// The link's query, read only where it reads one way: no ";", every key written plainly and
// given once, every escape well formed and every value UTF-8 text. A reader that took the first
// or the last of two values, or compared keys before or after unescaping, would otherwise go
// somewhere else than the consent that names the address; the desktop's consent reads a link by
// these same rules.
std::map<std::string, std::string> enrolQuery(const base::URL& link) {
  auto refuse = [](std::string_view why) {
    throw paramError(base::Sprintf("that enrolment link is ambiguous (%s): ask for a new one", why));
  };
  std::map<std::string, std::string> values;
  std::string_view rest = link.RawQuery;
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair.empty()) continue;
    if (base::Contains(pair, ";")) refuse("it holds a \";\"");
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key.find_first_of("%+") != std::string_view::npos) refuse("a key is escaped");
    std::string value;
    try {
      value = eq == std::string_view::npos ? "" : base::QueryUnescape(pair.substr(eq + 1));
    } catch (const base::Error&) {
      refuse("an escape is malformed");
    }
    if (!base::ValidUTF8(value)) refuse("an escape is malformed");
    if (!values.emplace(key, std::move(value)).second) refuse("a key is given twice");
  }
  return values;
}

// The normalised address, refused unless it is an http or https address with a host and no
// user part: a code must never go where the user did not mean it to.
std::string enrolAddress(std::string_view given) {
  std::string address = api::NormalizeBase(given);
  auto refuse = [] { throw paramError("that is not an enrolment address"); };
  std::size_t colon = address.find(':');
  if (colon == std::string::npos || address.compare(colon + 1, 2, "//") != 0) refuse();
  base::URL u;
  try {
    u = base::ParseURL(address);
  } catch (const base::Error&) {
    refuse();
  }
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Hostname().empty() || u.User) refuse();
  return address;
}

// The message of the TLS failure inside an enrolment's failure.
std::string tlsCause(const std::exception& failure) {
  if (const auto* cert = base::As<api::CertificateFailure>(failure)) return cert->what();
  if (const auto* connect = base::As<api::ConnectError>(failure)) {
    return base::Message(connect->Err());
  }
  return failure.what();
}

std::string tokenPath(std::int64_t id) { return "/v1/auth/tokens/" + std::to_string(id); }

// The name a mount serves, in lower case, without a view's suffix.
std::string mountedVolume(const base::Json& mount) {
  std::string name = base::ToLower(base::JsonText(mount, "name"));
  std::size_t view = name.find(kViewInfix);
  if (view != std::string::npos && view > 0) name.resize(view);
  return name;
}

}  // namespace

std::string Agent::tokenLabel() { return "desktop:" + hostLabel(); }

base::OrderedJson Agent::enroll(const base::Context& ctx, const base::Json& params) {
  std::string code = base::JsonText(params, "code");
  std::string address = base::JsonText(params, "api");
  std::string fingerprint = base::JsonText(params, "ca_fingerprint");
  if (edition::EnrolLink(code)) {
    base::URL link;
    try {
      link = base::ParseURL(base::TrimSpace(code));
    } catch (const base::Error&) {
      throw paramError("that is not an enrolment link");
    }
    if (link.Host != kEnrolHost) throw paramError("that is not an enrolment link");
    std::map<std::string, std::string> query = enrolQuery(link);
    if (address.empty()) address = query["api"];
    if (fingerprint.empty()) fingerprint = query["ca"];
    code = query["code"];
  }
  if (!base::HasPrefix(code, kCodePrefix) || code.size() < kCodeMinLength) {
    throw paramError("that is not an enrolment code");
  }
  address = enrolAddress(address.empty() ? options.APIBase : address);
  if (!fingerprint.empty() && catrust::Normalize(fingerprint).empty()) {
    throw paramError("that is not a certificate fingerprint (SHA-256, 64 hex digits)");
  }

  std::lock_guard operation(signinMu);
  std::string caFile;
  if (!fingerprint.empty()) {
    try {
      caFile = catrust::FetchAndPin(ctx, paths::ConfigDir(), address, fingerprint).Path.string();
    } catch (const std::exception& e) {
      throw RPCError(kCodeLocal, e.what());
    }
  }
  const bool pinned = !caFile.empty();

  base::Json answer;
  try {
    std::shared_ptr<api::Client> client = newClientCA(address, "", caFile, options);
    answer = client->Post(
        "/v1/auth/enroll",
        base::Json{{"code", code}, {"hostname", hostLabel()}, {"kinds", {"desktop", "cli"}}});
  } catch (const std::exception& e) {
    if (pinned || !catrust::IsUnknownAuthority(e)) throw;
    throw untrustedCA(ctx, address, e);
  }
  const base::Json desktop = base::ObjectOrEmpty(answer, "desktop");
  const base::Json cli = base::ObjectOrEmpty(answer, "cli");
  const std::string desktopToken = base::JsonText(desktop, "token");
  const std::string cliToken = base::JsonText(cli, "token");
  if (desktopToken.empty() || cliToken.empty()) throw localError("the server returned no tokens");
  if (!pinned) caFile = options.CACert;

  if (std::shared_ptr<const Session> old = current()) {
    try {
      signoutLocked(ctx);
    } catch (const std::exception& e) {
      log.Printf("re-enrol: the previous sign-in (%s at %s) could not be revoked: %v", old->Email,
                 old->APIBase, e);
    }
  }

  SavedToken t;
  t.token = desktopToken;
  t.token_id = base::JsonInt(desktop, "id");
  t.email = base::JsonText(answer, "email");
  t.tenant = base::JsonText(answer, "tenant_name");
  t.is_admin = base::JsonFlag(answer, "is_admin");
  t.api = address;
  t.expires_at = base::JsonText(desktop, "expires_at");
  t.ca_cert = caFile;
  try {
    store->Save(t);
  } catch (const std::exception& e) {
    throw base::Wrap("keeping the token", e);
  }
  setSession(t);
  const std::string profile = writeCLIProfile(address, cliToken, t.email, t.is_admin, caFile);
  Publish("auth.changed", authStatus());
  return {{"email", t.email},
          {"tenant", t.tenant},
          {"is_admin", t.is_admin},
          {"api", address},
          {"cli_profile", profile},
          {"cli_config", config::Path().string()},
          {"ca_pinned", pinned && caFile != options.CACert}};
}

RPCError Agent::untrustedCA(const base::Context& ctx, const std::string& address,
                            const std::exception& failure) const {
  catrust::CA ca;
  try {
    ca = catrust::Fetch(ctx, address);
  } catch (const std::exception& e) {
    return RPCError(kCodeLocal,
                    base::Sprintf("nothing on this computer trusts %s's certificate, and its "
                                  "authority could not be fetched (%v); the control plane's "
                                  "Download page has it, and `velx-sh trust` takes a file",
                                  address, e));
  }
  base::OrderedJson data = {{"api", address},
                            {"fingerprint", ca.Fingerprint},
                            {"display", catrust::Display(ca.Fingerprint)},
                            {"subject", ca.Subject},
                            {"not_after", base::FormatRFC3339(ca.NotAfter)},
                            {"cause", tlsCause(failure)}};
  return RPCError(kCodeUntrustedCA,
                  base::Sprintf("%s signs with its own certificate authority (%s). Compare its "
                                "fingerprint with the one on the control plane's Download page "
                                "before trusting it.",
                                address, ca.Subject),
                  0, std::move(data));
}

base::OrderedJson Agent::signout(const base::Context& ctx) {
  std::lock_guard operation(signinMu);
  return signoutLocked(ctx);
}

base::OrderedJson Agent::signoutLocked(const base::Context&) {
  std::shared_ptr<const Session> s = current();
  if (!s) return {{"signed_in", false}};
  bool revoked = true;
  std::string note;
  clearCLIProfiles(*s);
  if (s->TokenID > 0) {
    try {
      s->Client->Do("DELETE", tokenPath(s->TokenID), {{"self", {"1"}}});
    } catch (const std::exception& e) {
      const auto* refusal = base::As<api::Error>(e);
      // A 401 says the token counts no more, which is what revoking it was for.
      if (refusal && refusal->Status != 401) throw;
      if (!refusal) {
        log.Printf("signout: %s unreachable (%v); signed out locally", s->APIBase, e);
        note = base::Sprintf(
            "%s could not be reached, so this computer forgot its sign-in without revoking it "
            "there. If that control plane still exists, revoke the token \"%s\" on its Tokens "
            "page.",
            s->APIBase, tokenLabel());
        revoked = false;
      }
    }
  }
  store->Clear();
  s->Client->OfflineForget();
  {
    std::lock_guard lock(mu);
    if (session == s) session.reset();
  }
  Publish("auth.changed", authStatus());
  base::OrderedJson result = {{"signed_in", false}, {"revoked", revoked}};
  if (!note.empty()) result["note"] = note;
  return result;
}

void Agent::clearCLIProfiles(const Session& s) {
  // Thrown out of the change so that a file nothing was cleared in is not rewritten (or made).
  struct unchanged {};
  // Whether the profile's token may be cleared: not when whoami names another account. A token
  // of the account other than the desktop one is revoked; that outcome is not waited on.
  auto sameAccount = [&](const std::string& token) {
    base::Json who;
    try {
      who = newClientCA(s.APIBase, token, s.CACert, options)
                ->Post("/v1/auth/whoami", base::Json::object());
    } catch (const std::exception&) {
      return true;
    }
    if (!base::EqualFold(base::JsonText(who, "email"), s.Email)) return false;
    const std::int64_t id = base::JsonInt(who, "token_id");
    if (id > 0 && id != s.TokenID) {
      try {
        s.Client->Delete(tokenPath(id));
      } catch (const std::exception&) {
      }
    }
    return true;
  };
  try {
    config::Update([&](config::File& file) {
      bool cleared = false;
      for (std::string_view name : {kDesktopProfile, kDefaultProfile}) {
        std::optional<config::Profile> p = file.Get(name);
        if (!p || p->Token.empty() || p->APIBase != s.APIBase ||
            !base::EqualFold(p->Email, s.Email) || !sameAccount(p->Token)) {
          continue;
        }
        if (name == kDefaultProfile) {
          file.Token.clear();
        } else {
          file.Delete(name);
        }
        cleared = true;
      }
      if (!cleared) throw unchanged{};
    });
  } catch (const unchanged&) {
  } catch (const std::exception&) {
    // A profiles file that cannot be read or written keeps its tokens; the sign-out goes on.
  }
}

void Agent::renewIfDue(const base::Context&) {
  std::lock_guard operation(signinMu);
  std::shared_ptr<const Session> s = current();
  if (!s || s->Expires.empty()) return;
  base::TimePoint expires;
  try {
    expires = base::ParseRFC3339(s->Expires);
  } catch (const std::exception&) {
    return;
  }
  if (expires - clock.Now() > kRenewWithin) return;

  base::Json answer;
  try {
    answer = s->Client->Post(
        "/v1/auth/tokens", base::Json{{"label", tokenLabel()}, {"expires_in_days", kRenewedDays}});
  } catch (const std::exception& e) {
    log.Printf("renewal: %v", e);
    return;
  }
  SavedToken t;
  t.token = base::JsonText(answer, "token");
  if (t.token.empty()) return;
  t.token_id = base::JsonInt(answer, "id");
  t.expires_at = base::JsonText(answer, "expires_at");
  t.email = s->Email;
  t.tenant = s->Tenant;
  t.is_admin = s->IsAdmin;
  t.api = s->APIBase;
  t.ca_cert = s->CACert;
  try {
    store->Save(t);
  } catch (const std::exception& e) {
    log.Printf("renewal: keeping the new token: %v", e);
    return;
  }
  try {
    if (!replaceSession(t, s)) return;
  } catch (const std::exception&) {
    return;
  }
  if (s->TokenID > 0) {
    try {
      current()->Client->Delete(tokenPath(s->TokenID));
    } catch (const std::exception&) {
    }
  }
  log.Printf("renewed the desktop token (%d -> %d)", s->TokenID, t.token_id);
}

base::OrderedJson Agent::accountClose(const base::Context& ctx, const base::Json& params) {
  std::lock_guard operation(signinMu);
  std::shared_ptr<const Session> s = current();
  if (!s) notSignedIn();
  closeLocalCleanup(ctx, *s);
  base::Json answer = s->Client->Post("/v1/account/close", params);
  try {
    signoutLocked(ctx);
  } catch (const std::exception& e) {
    closeLog.Printf("account closed, but this computer's sign-out failed: %v", e);
  }
  return base::OrderedJson(answer);
}

void Agent::closeLocalCleanup(const base::Context& ctx, const Session& s) {
  base::Json listed;
  try {
    listed = s.Client->Get("/v1/volumes");
  } catch (const std::exception& e) {
    closeLog.Printf("close: could not list the volumes to unmount: %v", e);
    return;
  }
  std::set<std::string> names;
  if (listed.is_array()) {
    for (const base::Json& volume : listed) {
      const std::string name = base::JsonText(volume, "name");
      if (name.empty()) continue;
      names.insert(base::ToLower(name));
      try {
        volumes->forgetMount(base::JsonInt(volume, "id"), name);
      } catch (const std::exception& e) {
        closeLog.Printf("close: %s stays among the mounts to restore: %v", name, e);
      }
    }
  }
  const base::Json mounts = volumes->mountState();
  if (mounts.is_array()) {
    for (const base::Json& mount : mounts) {
      if (!names.contains(mountedVolume(mount))) continue;
      const std::string name = base::JsonText(mount, "name");
      try {
        volumes->mountDetach(ctx, base::Json{{"name", name}});
      } catch (const std::exception& e) {
        closeLog.Printf("close: %s stays mounted: %v", name, e);
      }
    }
  }
  base::OrderedJson appliances;
  try {
    appliances = engine->applianceList(ctx);
  } catch (const std::exception& e) {
    closeLog.Printf("close: could not list the appliances to remove: %v", e);
    return;
  }
  if (!appliances.is_array()) return;
  for (const base::OrderedJson& row : appliances) {
    const std::string container = base::JsonText(base::Json(row), "container");
    if (container.empty()) continue;
    try {
      engine->applianceRemove(ctx, base::Json{{"container", container}});
    } catch (const std::exception& e) {
      closeLog.Printf("close: appliance %s stays: %v", container, e);
    }
  }
}

}  // namespace velx::agent
