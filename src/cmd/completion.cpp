// `velx completion <shell>`: the parser's completion script of the whole tree for bash, zsh,
// fish or PowerShell. The scripts ask the program itself for candidates through the hidden
// completion request, so they never need regenerating when the tree changes.
#include "cli/completion.h"

#include <memory>

#include "base/format.h"
#include "cli/command.h"
#include "cmd/families.h"
#include "cmd/validate.h"
#include "edition/edition.h"

namespace velx::cmd {
namespace {

std::string longHelp() {
  const std::string w(edition::CommandName());
  return "Prints the completion script for your shell. Packages installed with\n"
         "apt, Homebrew or the install script already put it in place; use this\n"
         "for a manual install or another shell.\n"
         "\n"
         "bash:        " +
         w + " completion bash > /etc/bash_completion.d/" + w +
         "\n"
         "             (or: echo 'source <(" +
         w +
         " completion bash)' >> ~/.bashrc)\n"
         "zsh:         " +
         w + " completion zsh > \"${fpath[1]}/_" + w +
         "\"   then restart zsh\n"
         "             (needs 'autoload -Uz compinit && compinit' in ~/.zshrc)\n"
         "fish:        " +
         w + " completion fish > ~/.config/fish/completions/" + w +
         ".fish\n"
         "PowerShell:  " +
         w +
         " completion powershell | Out-String | Invoke-Expression\n"
         "             (put that line in $PROFILE to make it permanent)";
}

}  // namespace

std::unique_ptr<cli::Command> newCompletionCmd(app& a) {
  auto cmd = std::make_unique<cli::Command>("completion <bash|zsh|fish|powershell>",
                                            "Print a shell completion script");
  cmd->long_help = longHelp();
  cmd->example = "  source <(velx completion bash)\n  velx completion zsh > ~/.zsh/completions/_" +
                 std::string(edition::CommandName());
  cmd->valid_args = {"bash", "zsh", "fish", "powershell"};
  // The count is checked here, so that a wrong one gets this usage line and not the parser's.
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [&a](cli::Command& self, const cli::Args& args) {
    if (args.size() != 1) {
      throw exitError(2, "velx completion <bash|zsh|fish|powershell> — e.g. velx completion zsh");
    }
    const cli::Command& root = self.Root();
    const std::string& shell = args[0];
    if (shell == "bash") {
      cli::GenBashCompletion(root, *a.out);
    } else if (shell == "zsh") {
      cli::GenZshCompletion(root, *a.out);
    } else if (shell == "fish") {
      cli::GenFishCompletion(root, *a.out);
    } else if (shell == "powershell") {
      cli::GenPowerShellCompletion(root, *a.out);
    } else {
      throw exitError(2, base::Sprintf("unknown shell %q (bash, zsh, fish, powershell)", shell));
    }
    a.out->flush();
    if (!*a.out) throw base::Error("cannot write the completion script");
  };
  return cmd;
}

}  // namespace velx::cmd
