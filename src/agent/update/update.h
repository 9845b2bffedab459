// The desktop app's update: whether a newer build of the app is published on the download site
// (update.check), and fetching the installer package that the release feed names into the
// user's cache folder (update.download), where the app picks it up and runs it. Nothing here
// installs anything. What it takes of the agent (its options, settings and sign-in) comes
// through the Host (agent/host.h).
//
// The feed, <download base>/desktop/windows/latest/latest.json, is a JSON object: `version`
// (required), `notes_url`, and `files`, platform name -> {`url`, `sha256`}; the entry of this
// build's platform is the one used. The feed carries no signature, so the package is checked
// against the feed's SHA-256 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace velx::agent {

class Host;

// At most this much of the feed and of the package is read; the rest is cut off, so an
// oversized feed fails to decode and an oversized package fails its checksum.
inline constexpr std::size_t kFeedLimit = 1 << 20;
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;

// A version text read as numbers and a pre-release text.
struct VersionText {
  std::vector<std::int64_t> numbers;
  std::string preRelease;
};

// Blanks trimmed, one leading "v" dropped; the text after the first "-", "~" or "+" is the
// pre-release text; the rest split at "." is read as decimal numbers up to the first piece that
// is not one (or does not fit 64 bits).
VersionText versionParts(std::string_view version);

// Whether candidate is newer than current. Never when current is empty or "dev", the candidate
// is empty, or either has no numbers. The numbers compare position by position (a missing one
// counts as 0); when all are equal, only a release is newer than a pre-release of it.
bool newerVersion(std::string_view candidate, std::string_view current);

// The agent's DownloadBase option, when set; else in the self-hosted edition the signed-in
// control plane's address, else the configured APIBase, with "/dl" appended (empty when both
// are empty); in the hosted edition the hosted service's download address and "/dl". Trailing
// "/" removed.
std::string downloadBase(const Host& a);

// GETs an https address (http only on this computer) with the agent's user agent, a fresh
// connection and the update's time limit, redirects followed only to https, trusting the
// session's CA file (else the configured one) besides the system's roots. The body of a 200
// answer goes to sink as it arrives, at most limit bytes; sink returns false to stop.
// Failures: "cannot fetch <url>: <cause>" when no answer came, "<url>: HTTP <status>" for
// another status, a read failure unchanged, the CA file's errors unchanged.
void httpGetTo(const Host& a, const base::Context& ctx, const std::string& url, std::size_t limit,
               const std::function<bool(std::string_view)>& sink);
// The same, answering the body.
std::string httpGet(const Host& a, const base::Context& ctx, const std::string& url,
                    std::size_t limit);

// update.check: {current, os, arch, method, latest, available}; with `note` when the feed could
// not be fetched; with notes_url, url and sha256 of this platform's entry when it was read.
base::OrderedJson updateCheck(const Host& a, const base::Context& ctx);

// update.download: the feed's package (even when it is not newer), streamed into a private
// folder while it is hashed and saved as Vellumix-<version>-x64.msi (0644) in the Vellumix folder
// of the user's cache folder (platform::DesktopDownloadDir(), made or narrowed to 0700) only
// once its SHA-256 matched. Answers {path, version, bytes}.
base::OrderedJson updateDownload(const Host& a, const base::Context& ctx);

}  // namespace velx::agent
