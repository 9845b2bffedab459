// The commands about the program itself: `version`, `completion`, `docs`, `update` and
// `uninstall`. The root registers them through the builders of cmd/families.h.
//
// `update` and `version --check` read the release feed (update/client.h) under the resolved
// profile's download_base, checking signatures with its update_pubkey or the built-in key.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/app.h"
#include "config/config.h"
#include "update/client.h"

namespace velx::cmd {

// The time limits of the release feed's requests.
inline constexpr std::chrono::seconds kUpdateLimit{300};
inline constexpr std::chrono::seconds kVersionCheckLimit{20};
// How long the new program has to print its completion script.
inline constexpr std::chrono::seconds kCompletionRunLimit{30};

// The release-feed client of a resolved profile: its TLS settings (or none), the proxy of the
// environment, the given limit, the profile's download base and key, the run's user agent.
update::Client feedClient(const app& a, const config::Resolved& r, const api::TLSSettings& tls,
                          std::chrono::seconds limit);

// The completion scripts that the installer puts beside the program: "<word>-completion.ps1".
std::vector<std::filesystem::path> completionPaths(const std::filesystem::path& exe);

// A completion script and the shell it is for ("powershell", "bash", "zsh" or "fish").
struct completionScript {
  std::filesystem::path path;
  std::string shell;
};

// The scripts an update rewrites when they are present: those of completionPaths, then the
// bash, zsh and fish scripts where `completion`'s help puts them (the system's and the user's
// bash folders, ~/.zsh/completions, the user's fish folder).
std::vector<completionScript> refreshedScripts(const std::filesystem::path& exe);

// Rewrites each existing script of refreshedScripts with the output of the program at exe run
// as `completion <its shell>`; the scripts rewritten. Failures only leave a script out.
std::vector<std::string> refreshCompletions(const std::filesystem::path& exe);

struct VersionOptions {
  bool check = false;
};
void runVersion(app& a, const VersionOptions& opts);

struct UpdateOptions {
  bool check = false;
  bool force = false;
};
void runUpdate(app& a, const UpdateOptions& opts);

struct UninstallOptions {
  bool purge = false;
  bool dryRun = false;
};
void runUninstall(app& a, const UninstallOptions& opts);

}  // namespace velx::cmd
