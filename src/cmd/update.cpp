// `velx update`: replaces the running program with the newest release of the release feed,
// unless a package manager or the desktop app installed it; afterwards the new program
// rewrites the completion scripts of it that are present. `--check` only reports.
#include <memory>
#include <system_error>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/program.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "platform/constants.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "update/install.h"
#include "update/version.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLongHelp =
    "Downloads the newest release of velx for this platform, verifies its signed\n"
    "checksums and replaces this program in place.\n"
    "\n"
    "Installs made with apt, Homebrew or Scoop are updated by that package manager\n"
    "instead: velx prints the package manager's command to run (--force replaces\n"
    "the binary anyway).\n"
    "\n"
    "The release comes from the profile's download_base (by default the hosted\n"
    "service's download address). A self-hosted installation sets its own, and its\n"
    "own signing key (config key update_pubkey).";

// Writes the --check report straight to standard output, also under --quiet.
void report(app& a, const update::Channel& channel, const update::Manifest& latest, bool newer) {
  // The text goes to the stream itself and not through the printer, whose notices may be silenced.
  // The function compares nothing: newer must come from the caller, computed for the same latest.
  std::ostream& out = *a.out;
  if (!newer) {
    out << base::Sprintf(edition::CommandText("velx %s is the newest release\n"), a.build.Version);
  } else {
    out << base::Sprintf(edition::CommandText("velx %s is available (you have %s)"), latest.version,
                         a.build.Version);
    std::string advice = channel.UpdateAdvice();
    // An empty advice means that no package manager or app has its own update command, so the
    // program's own one is offered. Otherwise the channel's command is shown as it stands.
    out << (advice.empty() ? edition::CommandText("; run `velx update`") + "\n"
                           : base::Sprintf("; update with: %s\n", advice));
  }
  out.flush();
}

}  // namespace

// Shared by `velx update` and the version check, which differ in their time limit and in how they
// treat TLS settings that cannot be built. That is why tls and limit are parameters and are not
// worked out here. Address and signing key both come from the resolved profile, so a self-hosted
// feed is paired with its own key.
update::Client feedClient(const app& a, const config::Resolved& r, const api::TLSSettings& tls,
                          std::chrono::seconds limit) {
  update::Client c;
  c.HTTP = std::make_shared<api::HTTPClient>(
      api::HTTPSettings{.tls = tls, .keepAlive = false, .timeout = limit, .pool = {}});
  c.Base = r.DownloadBase;
  c.PubKey = r.UpdatePubKey();
  c.UserAgent = a.userAgent();
  return c;
}

// The script lies in the program's own folder: with the command name velx, /opt/v/velx gives
// /opt/v/velx-completion.ps1. Uninstall deletes what this returns, so a path added here is also
// removed there. Nothing is checked for existence.
std::vector<fs::path> completionPaths(const fs::path& exe) {
  return {exe.parent_path() / (std::string(edition::CommandName()) + "-completion.ps1")};
}

// Extends completionPaths with per-user and system places that are refreshed but that uninstall
// does not remove. Each entry pairs a path with the shell word handed to `completion`. The file
// names follow the shells' own lookup rules: zsh wants a leading underscore, fish the command name
// with .fish.
std::vector<completionScript> refreshedScripts(const fs::path& exe) {
  std::vector<completionScript> out;
  for (const fs::path& script : completionPaths(exe)) out.push_back({script, "powershell"});
  const std::string word(edition::CommandName());
  out.push_back({fs::path("/etc/bash_completion.d") / word, "bash"});
  out.push_back({platform::DataHomeDir() / "bash-completion/completions" / word, "bash"});
  out.push_back({platform::HomeDir() / ".zsh/completions" / ("_" + word), "zsh"});
  out.push_back({platform::ConfigHomeDir() / "fish/completions" / (word + ".fish"), "fish"});
  return out;
}

// Call it only once the new program lies at exe: the running process still holds the old code, so
// the scripts are obtained by starting exe again. Returns the paths rewritten, which may be none.
std::vector<std::string> refreshCompletions(const fs::path& exe) {
  std::vector<std::string> rewritten;
  for (const completionScript& script : refreshedScripts(exe)) {
    std::error_code ec;
    // Only scripts already in place are renewed; an update never adds completion for a shell that
    // had none.
    if (!fs::exists(script.path, ec)) continue;
    // A failure here, such as a system folder the user may not write to, skips that one script.
    // The program has already been replaced by then, so it must not turn the update into an error.
    try {
      // Each run gets a fresh context, so a slow one does not use up the time of the next.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCompletionRunLimit);
      platform::ProcessOptions run;
      run.argv = {exe.string(), "completion", script.shell};
      platform::ProcessResult result = platform::RunProcess(ctx, run);
      cancel();
      // The output replaces the whole script, so a failed or silent run has to leave the existing
      // one alone.
      if (!result.Ok() || result.out.empty()) continue;
      base::WriteFile(script.path, result.out, 0644);
      rewritten.push_back(script.path.string());
    } catch (const std::exception&) {
    }
  }
  return rewritten;
}

// The order matters: refuse a managed install, ask the feed, report or stop, test the target,
// replace, and only then refresh completions with the new program.
void runUpdate(app& a, const UpdateOptions& opts) {
  const config::Resolved& r = a.resolve();
  const fs::path exe = update::ExePath();
  const update::Channel channel = update::DetectChannel(exe.string());
  const update::Client feed = feedClient(a, r, api::TLSConfig(r), kUpdateLimit);

  const std::string advice = channel.UpdateAdvice();
  // Decided before the feed is asked, so a managed install is refused without a request. --check
  // passes because it changes nothing, and --force because the user asked for the replacement.
  if (!advice.empty() && !opts.check && !opts.force) {
    throw exitError(5, base::Sprintf(edition::CommandText(
                                         "this velx was installed with %s; update it with:\n"
                                         "  %s\n"
                                         "(or `velx update --force` to replace the binary anyway)"),
                                     channel.Name, advice));
  }

  const update::Manifest latest = feed.Latest();
  const bool newer = update::Newer(a.build.Version, latest.version);
  // Every JSON outcome starts from this record. "updated" is added only on the paths that go past
  // --check, and "completions_refreshed" stays null unless a script was rewritten.
  base::Json record = {{"current", a.build.Version},    {"latest", latest.version},
                       {"update_available", newer},     {"channel", channel.Name},
                       {"path", exe.string()},          {"released", latest.released},
                       {"notes_url", latest.notes_url}, {"completions_refreshed", nullptr}};
  const output::Printer& p = a.printer.value();

  if (opts.check) {
    if (p.Format == output::kJSON) {
      p.PrintJSON(record);
      return;
    }
    report(a, channel, latest, newer);
    return;
  }
  // With 1.4.0 running and 1.4.0 on the feed, this ends with updated = false and exit 0; with
  // --force the same release is downloaded and installed again.
  if (!newer && !opts.force) {
    record["updated"] = false;
    p.Done(record, "already the newest release (%s)", a.build.Version);
    return;
  }

  // Tested ahead of the download, so a program in a folder that needs more rights fails early.
  update::CheckWritable(exe);
  p.Notice("replacing %s", exe.string());
  p.Notice("downloading velx %s for %s …", latest.version, platform::PlatformText());
  // Fetch is an argument, so it finishes before Replace starts: if it throws, the installed
  // program has not been touched.
  update::Replace(exe, feed.Fetch(latest));
  for (const std::string& other : update::OthersOnPath(exe)) {
    p.Notice(
        "note: another velx at %s is not updated by this (remove it, or run its own `velx "
        "update`)",
        other);
  }

  record["updated"] = true;
  const std::vector<std::string> refreshed = refreshCompletions(exe);
  if (!refreshed.empty()) record["completions_refreshed"] = refreshed;
  p.Done(record, "updated %s → velx %s (%s)", a.build.Version, latest.version, exe.string());
  if (!refreshed.empty()) {
    p.Notice("refreshed completion: %s (open a new terminal to pick it up)",
             base::Join(refreshed, ", "));
  }
}

std::unique_ptr<cli::Command> newUpdateCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>("update", "Update velx to the newest release");
  cmd->long_help = kLongHelp;
  cmd->example =
      "  velx update --check\n"
      "  velx update\n"
      "  sudo velx update            # only for a system-wide install in /usr/local/bin";
  // The flags write through pointers into this object and run reads it later, after this function
  // has returned. The copy held by the lambda keeps it alive; a, held by reference, must outlive
  // the command.
  auto opts = std::make_shared<UpdateOptions>();
  cmd->Flags().BoolVar(&opts->check, "check", cli::kNoShorthand, false,
                       "only report whether a newer release exists");
  cmd->Flags().BoolVar(
      &opts->force, "force", cli::kNoShorthand, false,
      "replace the binary even if a package manager installed it, or the version is not newer");
  cmd->run = [&a, opts](cli::Command&, const cli::Args&) { runUpdate(a, *opts); };
  return cmd;
}

}  // namespace velx::cmd
