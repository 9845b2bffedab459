/*
 * Fixes the edition at compile time from VELX_EDITION and answers the rest from it: pick chooses
 * between two texts, so the name functions hold no state and need no setup. CommandText rewrites a
 * hosted text in up to four passes, and commandWordStarts and commandWordEnds decide, for it and
 * for IsCommandWord alike, which "velx" is the command and which is part of a path or a longer
 * name. RefusesHost and Mismatch first normalize their input, then compare it with the build's
 * domain or edition.
 */
#include "edition/edition.h"

#include <algorithm>
#include <filesystem>

#include "platform/constants.h"
#include "platform/folders.h"
#include "release_key.h"

// VELX_EDITION and the hosted service's settings come from src/edition/CMakeLists.txt.
#ifndef VELX_EDITION
#error "VELX_EDITION must be defined as \"hosted\" or \"selfhosted\""
#endif

namespace velx::edition {
namespace {

constexpr std::string_view kEdition = VELX_EDITION;
constexpr bool kSelfHosted = kEdition == "selfhosted";
// kSelfHosted tests for one spelling, so without this a mistyped edition would quietly build as
// the hosted one.
static_assert(kSelfHosted || kEdition == "hosted", "VELX_EDITION is hosted or selfhosted");

constexpr std::string_view pick(std::string_view hosted, std::string_view selfHosted) {
  return kSelfHosted ? selfHosted : hosted;
}

std::string underHome(std::string_view name) {
  std::filesystem::path home = platform::HomeDir();
  // Joining an empty home with name would give a path relative to the working directory; callers
  // get an empty string instead.
  if (home.empty()) return "";
  return (home / name).string();
}

// Bytes from 0x80 up count as name bytes, so a UTF-8 letter next to "velx" makes it part of a
// longer word. The parameter is unsigned because a plain char may be negative there.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c >= 0x80;
}

// before is all the text in front of a candidate command word.
bool commandWordStarts(std::string_view before) {
  if (!before.empty()) {
    unsigned char last = before.back();
    if (isNameByte(last) || std::string_view("./~@=\\$").find(last) != std::string_view::npos) {
      return false;
    }
  }
  // On a line that runs the engine tool, "velx" names the engine's virtual machine.
  std::size_t nl = before.rfind('\n');
  // Just the part of the line in front of the word is searched: "limactl shell velx" is left
  // alone, while a limactl later on the line or on an earlier line has no effect.
  std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
  return line.find("limactl") == std::string_view::npos;
}

// after is all the text behind a candidate command word.
bool commandWordEnds(std::string_view after) {
  if (after.empty()) return true;
  unsigned char first = after[0];
  if (isNameByte(first) || first == '/' || first == '=' || first == '\\') return false;
  // A full stop ends the word when it closes a sentence, as in "run velx.", but not when a name
  // goes on behind it, as in "velx.exe".
  if (first == '.') return after.size() == 1 || !isNameByte(after[1]);
  return true;
}

bool notFollowedByNameByte(std::string_view after) {
  return after.empty() || !isNameByte(after[0]);
}

using EndTest = bool (*)(std::string_view after);
using StartTest = bool (*)(std::string_view before);

// Replaces the occurrences of from, left to right without overlap, that the tests accept. The
// tests see the text as it was before any replacement.
std::string replaceWord(std::string_view text, std::string_view from, std::string_view to,
                        EndTest ends, StartTest starts = nullptr) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  // from must not be empty: the search would find it at the same position again and never advance.
  // A rejected occurrence is copied unchanged and skipped whole.
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size())) {
    out.append(text, done, at - done);
    bool accept = ends(text.substr(at + from.size())) && (!starts || starts(text.substr(0, at)));
    out.append(accept ? to : from);
    done = at + from.size();
  }
  out.append(text, done);
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return replaceWord(text, from, to, [](std::string_view) { return true; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // ASCII letters only, independent of the locale; the bytes of UTF-8 text pass through as they
  // are.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string_view Edition() { return kEdition; }
bool SelfHosted() { return kSelfHosted; }

std::string_view Label() { return pick("", "Self-Hosted"); }
std::string_view ProductName() { return pick("Vellumix", "Vellumix Self-Hosted"); }
std::string_view OtherProductName() { return pick("Vellumix Self-Hosted", "Vellumix"); }
std::string_view CommandName() { return pick("velx", "velx-sh"); }
std::string ExeName() { return std::string(CommandName()).append(platform::kExeSuffix); }
std::string_view ConfigDirName() { return pick(".velx", ".velx-selfhosted"); }
std::string KeyDir() { return underHome(ConfigDirName()); }
std::string LegacyKeyDir() { return kSelfHosted ? underHome(".velx") : ""; }
std::string_view KeyringService() {
  return pick("io.vellumix.Token", "io.vellumix.selfhosted.Token");
}
std::string_view ProfileKeyringService() {
  return pick("io.vellumix.Profile", "io.vellumix.selfhosted.Profile");
}
std::string_view LinkScheme() { return pick("vellumix", "vellumix-selfhosted"); }
std::string_view WindowsRootName() { return pick("Velx", "Velx-SelfHosted"); }
std::string_view AgentSocketDir() { return pick("vellumix", "vellumix-selfhosted"); }
std::string_view SingleInstanceName() {
  return pick("Local\\io.vellumix.desktop", "Local\\io.vellumix.selfhosted.desktop");
}

std::string_view HostedAPIBase() { return VELX_HOSTED_API_BASE; }
std::string_view HostedDownloadBase() { return VELX_HOSTED_DOWNLOAD_BASE; }
std::string_view HostedDomain() { return VELX_HOSTED_DOMAIN; }
std::string_view ExampleAPIBase() { return VELX_EXAMPLE_API_BASE; }
std::string_view HostedCLIPage() { return VELX_HOSTED_CLI_PAGE; }
std::string_view HostedExportDocs() { return VELX_HOSTED_EXPORT_DOCS; }
std::string_view ReleasePublicKey() { return generated::kReleasePublicKey; }

std::string CommandText(std::string_view text) {
  if (!kSelfHosted || text.empty()) return std::string(text);
  // The passes do not disturb one another's results, nor a text already rewritten: in
  // "~/.velx-selfhosted" the "-" stops this pass, and the "." in front of "velx" stops the last
  // one. Likewise "velx-sh" fails commandWordEnds because "-" is a name byte.
  std::string out = replaceWord(text, "~/.velx", "~/.velx-selfhosted", notFollowedByNameByte);
  if (!HostedAPIBase().empty()) out = replaceAll(out, HostedAPIBase(), ExampleAPIBase());
  out = replaceAll(out, "vellumix://", std::string(LinkScheme()) + "://");
  return replaceWord(out, "velx", CommandName(), commandWordEnds, commandWordStarts);
}

bool IsCommandWord(std::string_view text, std::size_t pos) {
  constexpr std::string_view kWord = "velx";
  // The range check comes first because substr throws when pos lies beyond the end; pos equal to
  // the size yields an empty piece, which does not match.
  if (pos > text.size() || text.substr(pos, kWord.size()) != kWord) return false;
  return commandWordStarts(text.substr(0, pos)) && commandWordEnds(text.substr(pos + kWord.size()));
}

bool EnrolLink(std::string_view text) {
  std::string link = lower(trimBlanks(text));
  return link.starts_with("vellumix://") || link.starts_with("vellumix-selfhosted://");
}

bool RefusesHost(std::string_view host) {
  std::string name = lower(host);
  if (name.ends_with('.')) name.pop_back();
  std::size_t colon = name.rfind(':');
  // The last colon starts a port unless a "]" follows it: "[::1]:443" loses ":443", while in
  // "[::1]" that colon belongs to the address and stays. "API.Example.com.:443" ends up as
  // "api.example.com".
  if (colon != std::string::npos && colon > 0 && name.find(']', colon) == std::string::npos) {
    name.resize(colon);
    // "host.:port" names the same host as "host:port".
    if (name.ends_with('.')) name.pop_back();
  }
  if (!kSelfHosted || HostedDomain().empty()) return false;
  std::string domain = lower(HostedDomain());
  // The dot in front of the domain keeps the match on a label boundary: for the domain
  // "example.com", "api.example.com" is refused and "notexample.com" is not.
  return name == domain || name.ends_with("." + domain);
}

std::string Mismatch(std::string_view controlPlaneEdition) {
  std::string reported = lower(trimBlanks(controlPlaneEdition));
  // A control plane that reports no edition counts as hosted, so it suits the hosted build and is
  // turned down by the self-hosted one.
  if (reported.empty()) reported = "hosted";
  if (reported == kEdition) return "";
  if (kSelfHosted) {
    std::string domain(HostedDomain());
    return "this is the self-hosted velx; that control plane is the hosted service (" + domain +
           "). Install the velx from " + domain + " for it";
  }
  return "that control plane is a self-hosted Velx; this velx is built for the hosted service. "
         "Install velx-sh, the self-hosted command, from your control plane's download page";
}

}  // namespace velx::edition
