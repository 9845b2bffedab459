#include "cmd/root.h"

#include <iostream>
#include <set>
#include <utility>

#include "api/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/families.h"
#include "cmd/history_log.h"
#include "cmd/validate.h"
#include "edition/edition.h"
#include "platform/self.h"
#include "update/install.h"

namespace velx::cmd {
namespace {

constexpr int kStdin = 0;

// The parser's refusals all hold one of these, and so do the program's own messages that
// should send the user to --help.
constexpr std::string_view kUsagePhrases[] = {
    "unknown command",   "unknown flag",     "unknown shorthand flag", "flag needs an argument",
    "bad flag syntax",   "accepts ",         "required flag",          "invalid argument",
    "requires at least", "requires exactly",
};

// Written for the hosted edition; nameTree rewrites the command word for the self-hosted one.
constexpr std::string_view kShortHelp = "Velx: disaster-recovery backup as a service";

constexpr std::string_view kAboutHosted =
    "velx is the command-line client for Velx. It manages volumes, restore points,\n"
    "views and appliances for a customer, and hubs and users for an operator.\n"
    "\n"
    "Everything goes through the control-plane API, so it works the same against\n"
    "the hosted service and a self-hosted installation.\n";

constexpr std::string_view kAboutSelfHosted =
    "velx is the command-line client for Vellumix Self-Hosted. It manages volumes,\n"
    "restore points, views and appliances for a customer, and hubs and users for an\n"
    "operator.\n"
    "\n"
    "Everything goes through the API of your own control plane, never the hosted\n"
    "service.\n";

constexpr std::string_view kLongHelpRest =
    "\n"
    "Getting started:\n"
    "  1. Create an API token on the dashboard under Account > API tokens.\n"
    "  2. velx auth login        (paste the token when asked)\n"
    "  3. velx volume list\n"
    "\n"
    "Scripting: add -o json for machine-readable output and --yes to skip\n"
    "confirmations. Exit codes: 0 ok, 1 error, 2 usage, 3 not authorised,\n"
    "4 not found, 5 refused (a confirmation was needed and --yes was absent).\n"
    "\n"
    "Environment: VELX_TOKEN, VELX_API_BASE, VELX_PROFILE, VELX_CA_CERT,\n"
    "VELX_INSECURE=1, VELX_CONFIG_DIR override the config file.";

constexpr std::string_view kExamples =
    "  velx auth login\n"
    "  velx volume list -o json\n"
    "  velx volume create backups --size 100GB --type nfs\n"
    "  velx restore-points list backups --since 7d\n"
    "  velx restore backups 2026-09-20T08:00:00Z --as backups-before-upgrade\n"
    "  velx update";

std::string apiUsage() {
  if (edition::SelfHosted()) {
    return "API base URL of your control plane (default from the profile; this edition has no "
           "built-in default)";
  }
  return "API base URL (default from the profile, or " + std::string(edition::HostedAPIBase()) +
         ")";
}

void defineGlobalFlags(cli::Command& root, globals& g) {
  cli::FlagSet& flags = root.PersistentFlags();
  flags.StringVar(&g.profile, "profile", cli::kNoShorthand, "",
                  "config profile to use (see: velx config)");
  flags.StringVar(&g.apiBase, "api", cli::kNoShorthand, "", apiUsage());
  flags.StringVar(&g.token, "token", cli::kNoShorthand, "",
                  "API token (default from the profile; prefer VELX_TOKEN in scripts)");
  flags.StringVar(&g.caCert, "ca-cert", cli::kNoShorthand, "",
                  "PEM file with an extra CA to trust (a self-hosted Velx)");
  flags.BoolVar(&g.insecure, "insecure", cli::kNoShorthand, false,
                "skip TLS certificate verification (lab use only)");
  g.output = "table";
  flags.StringVar(&g.output, "output", 'o', "table", "output format: table, json or plain");
  flags.BoolVar(&g.quiet, "quiet", 'q', false, "print results only, no notices");
  flags.BoolVar(&g.yes, "yes", 'y', false, "answer yes to every confirmation (for scripts)");
}

// Reads --output and makes the run's printer; runs before every command's action.
void preRun(app& a) {
  output::Format format;
  try {
    format = output::Parse(a.g.output);
  } catch (const base::Error& e) {
    throw exitError(2, e.what());
  }
  a.printer = output::Printer{a.out, format, a.g.quiet, byName};
}

bool isCompletionRun(std::string_view first) {
  return first == "completion" || first == cli::kCompleteRequest ||
         first == cli::kCompleteNoDescRequest;
}

std::string messageFor(const app& a, const std::exception& e) {
  const auto* refusal = base::As<velx::api::Error>(e);
  if (refusal != nullptr && refusal->Status == 404 && base::HasPrefix(refusal->Path, "/v1/admin")) {
    std::string who = a.res && !a.res->Email.empty() ? a.res->Email : "this token";
    return base::Sprintf(edition::CommandText("operator commands are not available to %s -- `velx "
                                              "admin` needs the operator account's token (`velx "
                                              "auth whoami` shows `operator: yes`)"),
                         who);
  }
  // A password in an address (a profile file edited by hand) is not shown.
  return base::MaskAddressSecrets(base::Message(e));
}

// Hiding admin from a known customer only tidies help and completion; it is no access control:
// the command still runs when named and the control plane decides what it allows. The test may
// ask the credential store, so it is made only when a listing needs it: a run that lists no
// commands (config path) never reaches the store.
std::unique_ptr<cli::Command> newAdminCmdHiddenFromCustomers(app& a) {
  std::unique_ptr<cli::Command> admin = newAdminCmd(a);
  admin->hidden_when = [&a] { return a.savedProfileIsCustomer(); };
  return admin;
}

int fail(app& a, const cli::Command& root, int code, std::string_view message) {
  // Messages carry texts of the control plane and of files: shown whole, their control
  // characters escaped but for the lines and tabs of messages written with several lines.
  std::string msg = output::ShownLines(nameHints(root, message));
  std::string_view word = edition::CommandName();
  if (isUsageMessage(msg)) {
    *a.errOut << base::Sprintf("%s: %s\nRun '%s --help' or '%s <command> --help'.\n", word, msg,
                               word, word);
    code = 2;
  } else {
    *a.errOut << base::Sprintf("%s: %s\n", word, msg);
  }
  a.errOut->flush();
  return code;
}

}  // namespace

int Execute(std::string_view version, std::string_view commit, std::string_view date,
            std::span<char*> argv) {
  app a(BuildInfo{std::string(version), std::string(commit), std::string(date)}, std::cout,
        std::cerr, Input::File(kStdin));
  std::vector<std::string> args;
  for (std::size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i]);
  // A completion script or a shell's request is no start by the user: `update` runs the new
  // program for its completion script while the replaced one still lies under its ".old"
  // name, which must stay until the user's next start.
  if (args.empty() || !isCompletionRun(args[0])) update::CleanupOld();
  recordHistory(args);
  return run(a, args);
}

int run(app& a, const std::vector<std::string>& args) {
  a.rawArgs = args;
  std::unique_ptr<cli::Command> root = newRoot(a);
  return runRoot(a, *root, args);
}

int runRoot(app& a, cli::Command& root, const std::vector<std::string>& args) {
  try {
    cli::Execute(root, args, {*a.out, *a.errOut});
    a.out->flush();
    return 0;
  } catch (const std::exception& e) {
    a.out->flush();
    return fail(a, root, exitCodeFor(e), messageFor(a, e));
  } catch (...) {
    a.out->flush();
    return fail(a, root, 1, "unknown error");
  }
}

std::unique_ptr<cli::Command> newRoot(app& a) {
  auto root =
      std::make_unique<cli::Command>(std::string(edition::CommandName()), std::string(kShortHelp));
  root->long_help = std::string(edition::SelfHosted() ? kAboutSelfHosted : kAboutHosted) +
                    std::string(kLongHelpRest);
  root->example = kExamples;
  root->pre_run = [&a](cli::Command&, const cli::Args&) { preRun(a); };
  defineGlobalFlags(*root, a.g);
  // The root's own texts; each family's are rewritten when it is made.
  nameTree(*root);

  // Each family is made when the command line names it or the families are listed, so a run
  // builds the commands on its own path only. The names and aliases here are those the families
  // give themselves (the making refuses others).
  struct Family {
    const char* name;
    std::vector<std::string> aliases;
    std::unique_ptr<cli::Command> (*make)(app&);
  };
  const Family families[] = {
      {"auth", {}, newAuthCmd},
      {"trust", {}, newTrustCmd},
      {"volume", {"vol", "volumes"}, newVolumeCmd},
      {"restore-points", {"rp", "recovery-points"}, newRestorePointsCmd},
      {"restore", {}, newRestoreCmd},
      {"recovery", {"recoveries"}, newRecoveryCmd},
      {"view", {}, newViewCmd},
      {"history", {}, newHistoryCmd},
      {"snapshot", {}, newSnapshotCmd},
      {"appliance", {"app"}, newApplianceCmd},
      {"engine", {}, newEngineCmd},
      {"store", {"stores"}, newStoreCmd},
      {"export", {}, newExportCmd},
      {"account", {}, newAccountCmd},
      {"admin", {}, newAdminCmdHiddenFromCustomers},
      {"config", {}, newConfigCmd},
      {"version", {}, newVersionCmd},
      {"update", {}, newUpdateCmd},
      {"uninstall", {}, newUninstallCmd},
      {"batch", {}, newBatchCmd},
      {"completion", {}, newCompletionCmd},
      {"docs", {}, newDocsCmd},
  };
  for (const Family& f : families) {
    root->AddCommandOnUse(f.name, f.aliases, [&a, make = f.make] {
      std::unique_ptr<cli::Command> family = make(a);
      rejectStrayArgsOf(*family);
      nameTree(*family);
      return family;
    });
  }
  return root;
}

void rejectStrayArgsOf(cli::Command& group) {
  if (group.HasSubCommands() && !group.Runnable()) {
    group.run = [](cli::Command& self, const cli::Args& args) {
      if (args.empty()) {
        self.Out() << cli::HelpText(self);
        return;
      }
      throw exitError(2, base::Sprintf("unknown command %q for %q", args[0], self.CommandPath()));
    };
  }
  rejectStrayArgs(group);
}

void rejectStrayArgs(cli::Command& cmd) {
  for (cli::Command* sub : cmd.Commands()) rejectStrayArgsOf(*sub);
}

void nameTree(cli::Command& cmd) {
  if (!edition::SelfHosted()) return;
  cli::RewriteTexts(cmd, [](const std::string& text) { return edition::CommandText(text); });
}

std::string nameHints(const cli::Command& root, std::string_view msg) {
  constexpr std::string_view kWord = "velx ";
  if (!edition::SelfHosted() || msg.find(kWord) == std::string_view::npos) {
    return std::string(msg);
  }
  std::set<std::string, std::less<>> words{"--help", "<command>", "help"};
  for (const cli::Command* c : root.Commands()) {
    words.insert(c->Name());
    words.insert(c->aliases.begin(), c->aliases.end());
  }
  const std::string replacement = std::string(edition::CommandName()) + " ";
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = msg.find(kWord, from);
    if (at == std::string_view::npos) break;
    out.append(msg.substr(from, at - from));
    std::size_t start = at + kWord.size();
    std::size_t end = msg.find_first_of(" `'\")\n,.;:", start);
    std::string_view next = msg.substr(start, end == std::string_view::npos ? end : end - start);
    bool command = words.count(next) > 0 && edition::IsCommandWord(msg, at);
    out.append(command ? std::string_view(replacement) : kWord);
    from = start;
  }
  out.append(msg.substr(from));
  return out;
}

bool isUsageMessage(std::string_view msg) {
  for (std::string_view phrase : kUsagePhrases) {
    if (msg.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::string commandNameOf(std::string_view programPath) {
  while (programPath.size() > 1 && programPath.back() == '/') programPath.remove_suffix(1);
  std::size_t slash = programPath.rfind('/');
  std::string_view last = slash == std::string_view::npos || programPath.size() == 1
                              ? programPath
                              : programPath.substr(slash + 1);
  last = base::TrimSuffix(last, ".exe");
  if (last.empty() || last == ".") return "velx";
  return std::string(last);
}

std::string commandName() { return commandNameOf(platform::InvocationPath()); }

std::string byName(std::string_view text) { return edition::CommandText(text); }

int exitCodeFor(const std::exception& e) {
  if (const auto* x = base::As<exitError>(e)) return x->code;
  if (const auto* refusal = base::As<velx::api::Error>(e)) {
    if (refusal->Status == 401 || refusal->Status == 403) return 3;
    if (refusal->Status == 404) return 4;
    return 1;
  }
  if (base::Is(e, errNotLoggedIn)) return 3;
  return 1;
}

}  // namespace velx::cmd
