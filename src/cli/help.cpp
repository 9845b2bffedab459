// Help texts and the built-in `help` command.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/detail.h"
#include "cli/internal.h"

namespace velx::cli {
namespace {

// Names are padded to the longest subcommand name, at least 11 columns.
constexpr std::size_t kMinNamePadding = 11;

// A command that is no more than a help topic: not runnable, listed, and only topics below it.
bool IsHelpTopic(const Command& cmd) {
  // A command with nothing below it passes here, while a runnable, hidden or deprecated descendant
  // at any depth disqualifies every command above it.
  if (cmd.Runnable() || cmd.IsHidden() || !cmd.deprecated.empty()) return false;
  for (const Command* c : cmd.Commands()) {
    if (!IsHelpTopic(*c)) return false;
  }
  return true;
}

// The width is a minimum, so longer text comes back whole. The size test also keeps the unsigned
// subtraction from wrapping.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Filtering first means a set holding only hidden or deprecated flags gives an empty text, which
// lets UsageText drop the heading too.
std::string ListedFlagUsages(const std::vector<Flag*>& flags) {
  std::vector<const Flag*> listed;
  for (const Flag* f : flags) {
    if (f->Listed()) listed.push_back(f);
  }
  return listed.empty() ? "" : std::string(base::TrimRightSpace(FlagUsages(listed)));
}

}  // namespace

std::string UsageText(Command& cmd) {
  // This comes before the children and flags are read, so the lists below show the tree as it
  // stands afterwards.
  InitDefaults(cmd.Root());
  std::vector<Command*> children = cmd.Commands();
  std::size_t name_pad = kMinNamePadding;
  std::size_t path_pad = kMinNamePadding;
  // The widths cover all children, even those the loops below skip. A 14-letter name sets the pad
  // to 14, so each short help starts after 2 + 14 + 1 = 17 characters.
  for (const Command* c : children) {
    name_pad = std::max(name_pad, c->Name().size());
    path_pad = std::max(path_pad, c->CommandPath().size());
  }
  bool subcommands = cmd.HasAvailableSubCommands();

  // Each later section brings its own leading line breaks, so a section that is left out leaves no
  // gap.
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (subcommands) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.aliases.empty()) out += "\n\nAliases:\n  " + cmd.NameAndAliases();
  if (!cmd.example.empty()) out += "\n\nExamples:\n" + cmd.example;
  if (subcommands) {
    out += "\n\nAvailable Commands:";
    for (const Command* c : children) {
      // The help command gets in by its own test, whatever IsAvailable says of it. The completion
      // in MakeHelpCommand uses the same condition, so both offer the same names.
      if (c->IsAvailable() || c->IsHelpCommand()) {
        out += "\n  " + Pad(c->Name(), name_pad) + " " + c->short_help;
      }
    }
  }
  std::string local = ListedFlagUsages(cmd.LocalFlags());
  if (!local.empty()) out += "\n\nFlags:\n" + local;
  std::string inherited = ListedFlagUsages(cmd.InheritedFlags());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + inherited;
  if (std::any_of(children.begin(), children.end(),
                  [](const Command* c) { return IsHelpTopic(*c); })) {
    out += "\n\nAdditional help topics:";
    for (const Command* c : children) {
      if (IsHelpTopic(*c)) out += "\n  " + Pad(c->CommandPath(), path_pad) + " " + c->short_help;
    }
  }
  if (subcommands) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

// A command that neither runs nor has subcommands prints its description alone. With no
// description either, the result is empty.
std::string HelpText(Command& cmd) {
  std::string out;
  std::string description(
      base::TrimRightSpace(cmd.long_help.empty() ? cmd.short_help : cmd.long_help));
  if (!description.empty()) out = description + "\n\n";
  if (cmd.Runnable() || cmd.HasSubCommands()) out += UsageText(cmd);
  return out;
}

namespace detail {

// The root is read only for its name. Both callbacks capture nothing and reach the tree through
// self.Root(), so they hold no reference to this parameter.
std::unique_ptr<Command> MakeHelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    root.Name() + " help [path to command] for full details.";
  help->complete_args = [](Command& self, const Args& args, const std::string& partial) {
    Completions result;
    result.directive = kCompNoFileComp;
    Command* target = nullptr;
    try {
      // The words already typed choose the command whose children are offered; partial only
      // filters them. An unknown word yields no candidates but keeps the directive.
      target = Find(self.Root(), args).first;
    } catch (const UsageError&) {
      return result;
    }
    for (const Command* c : target->Commands()) {
      if ((c->IsAvailable() || c->IsHelpCommand()) && base::HasPrefix(c->Name(), partial)) {
        result.candidates.push_back(c->Name() + "\t" + c->short_help);
      }
    }
    return result;
  };
  help->run = [](Command& self, const Args& args) {
    Command* target = nullptr;
    try {
      // Without arguments Find returns the root, so a bare "help" prints the root's help. Words
      // left over below a subcommand are ignored: if "auth" has no child "nosuch", "help auth
      // nosuch" shows the help of "auth".
      target = Find(self.Root(), args).first;
    } catch (const UsageError&) {
      self.Out() << "Unknown help topic " << BackquoteList(args) << "\n";
      self.Out() << UsageText(self.Root());
      return;
    }
    self.Out() << HelpText(*target);
  };
  return help;
}

}  // namespace detail
}  // namespace velx::cli
