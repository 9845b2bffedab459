// The hidden completion request: candidates for the word being typed, from the tree.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/command.h"
#include "cli/detail.h"
#include "cli/internal.h"

namespace velx::cli::detail {
namespace {

// Flags of these types add up over several uses, so FlagNameCompletions goes on offering them
// after they were given, while any other flag drops out once it is marked changed.
bool IsRepeatable(const Flag& flag) {
  return flag.Type() == "stringSlice" || flag.Type() == "stringArray";
}

std::vector<Flag*> Sorted(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return flags;
}

// Inherited flags first, then the command's own, each sorted by name.
std::vector<Flag*> CompletionOrder(const Command& cmd) {
  std::vector<Flag*> out = Sorted(cmd.InheritedFlags());
  for (Flag* f : Sorted(cmd.LocalFlags())) out.push_back(f);
  return out;
}

// Adds each spelling that starts with partial, as the name, a tab and the usage text; Complete
// cuts at that tab when descriptions are off. For a flag "output" with shorthand 'o', "-" gives
// both "--output" and "-o", while "--" gives only the long form.
void AddFlagNames(const Flag& flag, const std::string& partial, std::vector<std::string>& out) {
  if (!flag.Listed()) return;
  std::string long_name = "--" + flag.name;
  if (base::HasPrefix(long_name, partial)) out.push_back(long_name + "\t" + flag.usage);
  if (flag.shorthand != kNoShorthand) {
    std::string short_name = std::string("-") + flag.shorthand;
    if (base::HasPrefix(short_name, partial)) out.push_back(short_name + "\t" + flag.usage);
  }
}

// Relies on the changed marks, so GetCompletions parses the earlier words before anything calls
// this.
std::vector<std::string> RequiredFlagNames(const Command& cmd, const std::string& partial) {
  std::vector<std::string> out;
  for (const Flag* f : CompletionOrder(cmd)) {
    if (f->required && !f->changed) AddFlagNames(*f, partial, out);
  }
  return out;
}

// A bare "-" or "--" is not a flag: the first is too short for either test, the second fails the
// length test of one and the second-character test of the other.
bool IsFlagArg(const std::string& arg) {
  return (arg.size() >= 3 && arg[0] == '-' && arg[1] == '-') ||
         (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-');
}

// A name of one character is matched against shorthands only; any other length goes to the long
// names. Null means no such flag.
Flag* FindFlag(const Command& cmd, const std::string& name) {
  if (name.size() != 1) return cmd.LookupFlag(name);
  for (Flag* f : cmd.AllFlags()) {
    if (f->shorthand == name[0]) return f;
  }
  return nullptr;
}

// Whether the word being typed is a flag's value ("--output <TAB>", "--output=<TAB>", "-o=<TAB>").
struct FlagValueCompletion {
  // Null when the word is not a flag's value, and also when error is set.
  Flag* flag = nullptr;
  // The words to parse: those before the word being typed, less a flag that is still waiting for
  // its value.
  Args args;
  // The text candidates must start with; for "--output=js" it is "js".
  std::string partial;
  std::string error;
};

FlagValueCompletion CheckFlagValue(const Command& cmd, const Args& args,
                                   const std::string& partial) {
  FlagValueCompletion r{nullptr, args, partial, ""};
  std::string name;
  bool with_equal = false;
  if (!partial.empty() && partial[0] == '-') {
    auto eq = partial.find('=');
    // A dash word without "=" is still a flag name in the making; it is returned unchanged and
    // ends up in FlagNameCompletions.
    if (eq == std::string::npos) return r;
    // "--output=js" has "=" at 8, so six characters from 2 give "output". "-vo=js" gives "o", the
    // last letter of the group. The leading dash puts eq at 1 or more, so eq - 1 cannot wrap.
    name = base::HasPrefix(partial.substr(0, eq), "--") ? partial.substr(2, eq - 2)
                                                        : partial.substr(eq - 1, 1);
    r.partial = partial.substr(eq + 1);
    with_equal = true;
  }
  // Without an "=" form, the word before may be a flag awaiting its value: "--output" gives
  // "output", "-vo" gives "o". One that holds "=" already has its value.
  if (name.empty() && !args.empty()) {
    const std::string& prev = args.back();
    if (IsFlagArg(prev) && prev.find('=') == std::string::npos) {
      name = base::HasPrefix(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
      // Otherwise ParseFlags would be handed a flag whose value is still being typed.
      r.args.pop_back();
    }
  }
  if (name.empty()) return r;
  r.flag = FindFlag(cmd, name);
  if (!r.flag) {
    // The error is returned with the untouched words instead of ending the request here, because
    // GetCompletions ignores it when a "--" came earlier: there even "--nope" is a plain argument.
    return {nullptr, args, partial,
            fmt::format("Subcommand '{}' does not support flag '{}'", cmd.Name(), name)};
  }
  if (!with_equal && !r.flag->no_opt_def_value.empty()) {
    // A flag that takes no value: the word is an argument after all.
    r.flag = nullptr;
    // The flag taken off above goes back, so that parsing still sees it as given.
    r.args = args;
  }
  return r;
}

// Required flags still missing hide the rest: if even one matches partial, only those are offered.
// Otherwise the candidates are the flags not given yet, plus the repeatable ones.
Completions FlagNameCompletions(const Command& cmd, const std::string& partial) {
  Completions r;
  r.candidates = RequiredFlagNames(cmd, partial);
  if (r.candidates.empty()) {
    for (const Flag* f : CompletionOrder(cmd)) {
      if (!f->changed || IsRepeatable(*f)) AddFlagNames(*f, partial, r.candidates);
    }
  }
  r.directive = kCompNoFileComp;
  if (r.candidates.size() == 1 && r.candidates[0].back() == '=') r.directive = kCompNoSpace;
  return r;
}

// Gathers subcommands, missing required flags and argument values, in that order. Subcommands
// count only while no argument and none of the command's own flags has been given.
Completions ArgumentCompletions(Command& cmd, const Args& positional, const std::string& partial) {
  Completions r;
  bool local_flag_given = false;
  for (const auto& f : cmd.Flags().All()) local_flag_given = local_flag_given || f->changed;
  if (positional.empty() && !local_flag_given) {
    for (const Command* c : cmd.Commands()) {
      // A help command is let through although it may not count as available.
      if (!c->IsAvailable() && !c->IsHelpCommand()) continue;
      if (base::HasPrefix(c->Name(), partial))
        r.candidates.push_back(c->Name() + "\t" + c->short_help);
      // Set even when the name does not match: a command with subcommands to offer does not fall
      // back to file names.
      r.directive = kCompNoFileComp;
    }
  }
  for (auto& f : RequiredFlagNames(cmd, partial)) r.candidates.push_back(std::move(f));
  // A fixed list takes precedence over complete_args and serves the first argument only; from the
  // second on, the default directive stays in place.
  if (!cmd.valid_args.empty()) {
    if (positional.empty()) {
      for (const auto& v : cmd.valid_args) {
        if (base::HasPrefix(v, partial)) r.candidates.push_back(v);
      }
      r.directive = kCompNoFileComp;
    }
    return r;
  }
  if (cmd.complete_args) {
    Completions own = cmd.complete_args(cmd, positional, partial);
    r.candidates.insert(r.candidates.end(), own.candidates.begin(), own.candidates.end());
    // The callback's directive replaces the one set for subcommands, while its candidates are
    // added to theirs.
    r.directive = own.directive;
  }
  return r;
}

// Needs at least one word, the last being the one under the cursor; Complete sees to that. Usage
// errors come back as text in error with an empty result.
Completions GetCompletions(Command& root, const Args& args, std::string& error) {
  std::string partial = args.back();
  Args words(args.begin(), args.end() - 1);
  Command* cmd = nullptr;
  Args rest;
  try {
    // The word being typed is left out, so a half-typed name is not taken for a subcommand.
    std::tie(cmd, rest) = Find(root, words);
  } catch (const UsageError&) {
    error = "unable to find a command for arguments: " + PlainList(words);
    return {};
  }
  FlagValueCompletion value = CheckFlagValue(*cmd, rest, partial);
  Parsed parsed;
  try {
    parsed = ParseFlags(*cmd, value.args);
  } catch (const UsageError& e) {
    error = "Error while parsing flags from args " + PlainList(value.args) + ": " + e.what();
    return {};
  }
  // After "--" every word is an argument the run hands to the command as it is, never a
  // subcommand or a flag: only files are offered.
  if (parsed.dash) return {};
  if (!value.error.empty()) {
    error = value.error;
    return {};
  }
  // Once help is asked for, nothing further on the line matters, so neither candidates nor files
  // are offered.
  if (HelpRequested(*cmd)) return {{}, kCompNoFileComp};
  const std::string& word = value.partial;
  if (!value.flag && !word.empty() && word[0] == '-' && word.find('=') == std::string::npos) {
    return FlagNameCompletions(*cmd, word);
  }
  if (value.flag) {
    Completions r;
    for (const auto& c : value.flag->candidates) {
      if (base::HasPrefix(c, word)) r.candidates.push_back(c);
    }
    // A flag without candidates of its own keeps the default directive, which leaves file names
    // open to the shell.
    if (!value.flag->candidates.empty()) r.directive = kCompNoFileComp;
    return r;
  }
  return ArgumentCompletions(*cmd, parsed.positional, word);
}

// The directive is a set of bits, so several names may be joined in table order; with none of them
// set the result is the default name.
std::string DirectiveNames(int directive) {
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {kCompError, "ShellCompDirectiveError"},
      {kCompNoSpace, "ShellCompDirectiveNoSpace"},
      {kCompNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kCompFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kCompFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kCompKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (directive & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

}  // namespace

// Standard output is what the script reads: one candidate per line, then ":" and the directive
// number, which is written after an error too. Messages for people go to the error stream.
void Complete(Command& root, const Args& args, bool descriptions, Streams streams) {
  // No words at all means an empty word is being typed; GetCompletions reads the last element and
  // needs one.
  Args words = args.empty() ? Args{""} : args;
  std::string error;
  Completions result = GetCompletions(root, words, error);
  if (!error.empty()) streams.err << "[Error] " << error << "\n";
  for (std::string c : result.candidates) {
    // Without a tab, find gives npos and the whole text stays. The trim further down also removes
    // the tab left behind by an empty description.
    if (!descriptions) c = c.substr(0, c.find('\t'));
    // One line per candidate, whatever a description holds.
    c = std::string(base::TrimSpace(std::string_view(c).substr(0, c.find('\n'))));
    streams.out << c << "\n";
  }
  streams.out << ":" << result.directive << "\n";
  streams.err << "Completion ended with directive: " << DirectiveNames(result.directive) << "\n";
}

}  // namespace velx::cli::detail
