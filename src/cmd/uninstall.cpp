// `velx uninstall`: removes the program and its completion script and, with --purge, the
// profiles file with its saved tokens, the history log and the pinned certificate authorities.
// A program that a package manager or the desktop app installed is only told how to remove.
// Everything goes straight to standard output: the output format and --quiet change nothing.
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "catrust/catrust.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/history_log.h"
#include "cmd/program.h"
#include "config/config.h"
#include "edition/edition.h"
#include "update/install.h"

namespace velx::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLongHelp =
    "Removes the binary and the completion files the installer placed. For\n"
    "an apt, Homebrew or Scoop install it prints that package manager's\n"
    "removal command instead of doing it. --purge also deletes the config\n"
    "file with the saved token (the token stays valid on the server until\n"
    "revoked: \"velx auth token revoke\"). Nothing on the server changes.";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What --purge removes besides the profiles file: the history log and the folder of pinned
// certificate authorities, when they exist.
std::vector<fs::path> purgedBesideConfig() {
  std::vector<fs::path> out;
  for (const fs::path& p : {config::Dir() / kHistoryFile, config::Dir() / catrust::kPinFolder}) {
    if (present(p)) out.push_back(p);
  }
  return out;
}

// Removes one entry of the list: the profiles file with its saved tokens, a folder with what
// it holds, or a file. Absence is no failure.
void removeEntry(const fs::path& path) {
  if (path == config::Path()) {
    config::Remove();
    return;
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw base::FileError("remove", path, ec.value());
}

std::string failureText(const fs::path& path, const std::exception& e) {
  return base::Sprintf("%s: %v", path.string(), std::string(e.what()));
}

// A package manager or the desktop app owns the program: only the advice, and the config
// files on request.
void adviseOnly(app& a, const update::Channel& channel, const UninstallOptions& opts) {
  std::ostream& out = *a.out;
  const std::string config = config::Path().string();
  out << base::Sprintf(edition::CommandText("velx was installed with %s. Remove it with:\n  %s\n"),
                       channel.Name, channel.UninstallAdvice());
  if (!opts.purge) {
    out << base::Sprintf("Your config (%s) is kept; add --purge to remove it too.\n", config);
    return;
  }
  std::vector<fs::path> others = purgedBesideConfig();
  if (opts.dryRun) {
    out << base::Sprintf("would remove %s\n", config);
    for (const fs::path& p : others) out << base::Sprintf("would remove %s\n", p.string());
    return;
  }
  config::Remove();
  out << base::Sprintf("removed %s\n", config);
  for (const fs::path& p : others) {
    removeEntry(p);
    out << base::Sprintf("removed %s\n", p.string());
  }
}

}  // namespace

void runUninstall(app& a, const UninstallOptions& opts) {
  const fs::path exe = update::ExePath();
  const update::Channel channel = update::DetectChannel(exe.string());
  std::ostream& out = *a.out;
  if (!channel.UninstallAdvice().empty()) {
    adviseOnly(a, channel, opts);
    out.flush();
    return;
  }

  std::vector<fs::path> list{exe};
  for (const fs::path& script : completionPaths(exe)) {
    if (present(script)) list.push_back(script);
  }
  if (opts.purge) {
    list.push_back(config::Path());
    for (const fs::path& p : purgedBesideConfig()) list.push_back(p);
  }
  std::vector<std::string> texts;
  for (const fs::path& p : list) texts.push_back(p.string());
  if (opts.dryRun) {
    out << "would remove:\n  " << base::Join(texts, "\n  ") << "\n";
    out.flush();
    return;
  }
  a.confirm(base::Sprintf(edition::CommandText("Remove velx (%s) and %d related file(s)?"),
                          exe.string(), list.size() - 1));

  std::vector<std::string> failures;
  for (const fs::path& p : list) {
    if (p == exe) continue;
    try {
      removeEntry(p);
    } catch (const std::exception& e) {
      failures.push_back(failureText(p, e));
    }
  }
  if (opts.purge) {
    std::error_code ignored;
    fs::remove(config::Dir(), ignored);  // only when it is empty
  }

  // The program moves aside, as a running program's file does where it cannot be deleted.
  const fs::path old = exe.string() + std::string(update::kOldSuffix);
  std::error_code ignored;
  fs::remove(old, ignored);
  try {
    update::osRename(exe, old);
    out << base::Sprintf(
        "renamed %s to %s; delete that file once this window closes,\nor run: Remove-Item '%s'\n",
        exe.string(), old.string(), old.string());
    out << base::Sprintf(
        "then remove %s from your PATH (System Properties > Environment Variables) if the "
        "installer added it.\n",
        exe.parent_path().string());
  } catch (const std::exception& e) {
    failures.push_back(failureText(exe, e));
  }
  out.flush();

  if (!failures.empty()) {
    throw base::Error("could not remove:\n  " + base::Join(failures, "\n  "));
  }
  if (opts.purge) {
    out << edition::CommandText("velx and its config removed.") << "\n";
  } else {
    out << base::Sprintf(edition::CommandText("velx removed. Your config (%s) is kept; `rm -r %s` "
                                              "or run uninstall --purge next time to drop it.\n"),
                         config::Path().string(), config::Dir().string());
  }
  out.flush();
}

std::unique_ptr<cli::Command> newUninstallCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>("uninstall", "Remove velx from this computer");
  cmd->long_help = kLongHelp;
  cmd->example =
      "  velx uninstall\n"
      "  velx uninstall --purge\n"
      "  sudo velx uninstall          # only for a system-wide install in /usr/local/bin";
  auto opts = std::make_shared<UninstallOptions>();
  cmd->Flags().BoolVar(&opts->purge, "purge", cli::kNoShorthand, false,
                       "also delete the config file (saved token)");
  cmd->Flags().BoolVar(&opts->dryRun, "dry-run", cli::kNoShorthand, false,
                       "list what would be removed");
  cmd->run = [&a, opts](cli::Command&, const cli::Args&) { runUninstall(a, *opts); };
  return cmd;
}

}  // namespace velx::cmd
