// The command tree and its run: nested commands with aliases, help texts, argument rules,
// actions and flags; finding the command a command line names, parsing its flags, checking its
// arguments and running it; the built-in `help` command, `-h`/`--help` on every command and the
// hidden `__complete` request of the completion scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cli/flags.h"

namespace velx::cli {

// Every refusal of the command line itself: unknown commands and flags, missing or refused flag
// values, a wrong number of arguments, required flags not given.
class UsageError : public base::Error {
 public:
  using base::Error::Error;
};

class Command;
using Args = std::vector<std::string>;
using Action = std::function<void(Command& cmd, const Args& args)>;
// Checks the arguments left after the flags and throws when they do not fit.
using ArgsRule = std::function<void(const Command& cmd, const Args& args)>;

ArgsRule NoArgs();
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule RangeArgs(int min, int max);

// What the completion scripts do after offering the candidates (bits, "0" when none is set).
inline constexpr int kCompDefault = 0;
inline constexpr int kCompError = 1;
inline constexpr int kCompNoSpace = 2;
inline constexpr int kCompNoFileComp = 4;
inline constexpr int kCompFilterFileExt = 8;
inline constexpr int kCompFilterDirs = 16;
inline constexpr int kCompKeepOrder = 32;

// Candidates of a completion, each "value" or "value\tdescription".
struct Completions {
  std::vector<std::string> candidates;
  int directive = kCompDefault;
};
using CompleteFunc =
    std::function<Completions(Command& cmd, const Args& args, const std::string& partial)>;

// The hidden request the completion scripts send: `<program> __complete <words...> <partial>`.
inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteNoDescRequest = "__completeNoDesc";

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

class Command {
 public:
  explicit Command(std::string use_line, std::string short_text = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The name and an argument summary: "restore <volume> <time>".
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  // Shown as written under "Examples:" (lines usually indented two blanks).
  std::string example;
  // Left out of help, suggestions and completion; still runs when named.
  bool hidden = false;
  // Asked once, on the first listing (help, suggestions, completion) and never for a run that
  // lists nothing: true hides the command as hidden does. For a test that is slow to answer.
  std::function<bool()> hidden_when;
  // Gets no page from the man and Markdown generators.
  bool no_docs = false;
  // Set: the command still runs and first says it is deprecated, with this text.
  std::string deprecated;
  // Unset: any arguments, except that an unknown word right after the root (which has
  // subcommands) is an unknown command.
  ArgsRule args;
  // Unset: naming the command prints its help.
  Action run;
  // The root's runs before every command's action (never for help); another command's runs
  // after the root's, before its own action only.
  Action pre_run;
  // Fixed candidates for the first argument in completion.
  std::vector<std::string> valid_args;
  // Candidates for arguments in completion, computed.
  CompleteFunc complete_args;

  // Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Adds a subcommand that make builds only when it is needed: when a command line names it (by
  // its name or one of the aliases names_too, which must be those of the command made) or when the
  // subcommands are listed. A large tree then builds only the path to the command that runs.
  using MakeCommand = std::function<std::unique_ptr<Command>()>;
  void AddCommandOnUse(std::string name, std::vector<std::string> names_too, MakeCommand make);

  // Flags of this command alone.
  FlagSet& Flags() { return m_flags; }
  const FlagSet& Flags() const { return m_flags; }
  // Flags of this command and every command below it.
  FlagSet& PersistentFlags() { return m_persistent; }
  const FlagSet& PersistentFlags() const { return m_persistent; }

  // The first word of the use line.
  std::string Name() const;
  // The names from the root down: "velx auth login".
  std::string CommandPath() const;
  // The command path, the use line's argument summary and " [flags]".
  std::string UseLine() const;
  // "volume, vol, volumes".
  std::string NameAndAliases() const;
  bool HasAlias(std::string_view name) const;

  Command* Parent() const { return m_parent; }
  Command& Root();
  const Command& Root() const;
  // Subcommands sorted by name (hidden ones and `help` included); all of them made.
  std::vector<Command*> Commands() const;
  // The subcommand of that name or alias (the first in name order), made alone; nullptr when
  // there is none.
  Command* FindCommand(std::string_view name_or_alias) const;
  bool HasSubCommands() const { return !m_children.empty(); }
  bool Runnable() const { return static_cast<bool>(run); }
  // hidden, or hidden_when's answer.
  bool IsHidden() const;
  // Listed in help and offered in completion: not hidden, not deprecated, not `help`, and
  // runnable or with listed subcommands of its own.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // The built-in `help` command of the root.
  bool IsHelpCommand() const;

  // Every flag that applies here: local, own persistent, then inherited persistent flags from
  // the nearest parent up; a nearer flag takes the place of a farther one of the same name. Two
  // of them with one shorthand are a logic_error.
  std::vector<Flag*> AllFlags() const;
  // The local and own persistent flags ("Flags:" in help).
  std::vector<Flag*> LocalFlags() const;
  // The inherited persistent flags that no nearer flag replaces ("Global Flags:" in help).
  std::vector<Flag*> InheritedFlags() const;
  Flag* LookupFlag(std::string_view name) const;
  // The applying flag of that name; a name that no flag has is a logic_error.
  Flag& GetFlag(std::string_view name) const;
  bool Changed(std::string_view name) const { return GetFlag(name).changed; }
  bool GetBool(std::string_view name) const { return cli::GetBool(GetFlag(name)); }
  std::string GetString(std::string_view name) const { return cli::GetString(GetFlag(name)); }
  std::int64_t GetInt(std::string_view name) const { return cli::GetInt(GetFlag(name)); }
  std::vector<std::string> GetStringSlice(std::string_view name) const {
    return cli::GetStringSlice(GetFlag(name));
  }

  // The listed subcommands whose name is within edit distance 2 of the typed word or begins
  // with it (letter case ignored), in name order.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // The streams of the running Execute; a logic_error outside one.
  std::ostream& Out() const;
  std::ostream& Err() const;

 private:
  friend void Execute(Command& root, const Args& args, Streams streams);
  friend void InitDefaults(Command& root);

  // A subcommand, or the name, aliases and maker of one not made yet.
  struct Child {
    std::unique_ptr<Command> command;
    std::string name;
    std::vector<std::string> aliases;
    MakeCommand make;
  };
  Command& Made(Child& child) const;
  // InitDefaults on cmd and the commands made below it.
  static void AddDefaults(Command& cmd);

  Command* m_parent = nullptr;
  // Made on use, also from the listings, which change nothing else.
  mutable std::vector<Child> m_children;
  // Set on the root by InitDefaults: commands made later get the defaults when they are made.
  bool m_defaults = false;
  FlagSet m_flags;
  FlagSet m_persistent;
  Command* m_help_command = nullptr;
  mutable std::optional<bool> m_hidden_answer;  // hidden_when's, once asked
  std::ostream* m_out = nullptr;
  std::ostream* m_err = nullptr;
};

// Adds what every tree has: the `help` command on a root with subcommands and `-h`/`--help`
// on every command, a command made on use when it is made. Execute, help and the generators call
// it; calling it again does nothing new.
void InitDefaults(Command& root);

// Runs one command line (the arguments after the program name) on the tree. Help goes to
// streams.out; refusals of the command line are thrown as UsageError and the action's own
// failures pass through; nothing is printed for them.
void Execute(Command& root, const Args& args, Streams streams);

// Calls visit on cmd and then on every command below it, depth first, children in name order
// (the commands made on use are made).
void Walk(Command& cmd, const std::function<void(Command&)>& visit);

// Replaces, on cmd and every command below it, the short and long help, the examples, the
// deprecation note and the usage and deprecation texts of the local and persistent flags by
// what rewrite returns for them (empty texts are left alone).
void RewriteTexts(Command& cmd, const std::function<std::string(const std::string&)>& rewrite);

// The full help of a command: long help (else short), then the usage text.
std::string HelpText(Command& cmd);
// "Usage:" and the sections after it, as help shows them.
std::string UsageText(Command& cmd);

}  // namespace velx::cli
