// Finding the command a command line names and parsing its flags.
#include <fmt/format.h>

#include "base/quote.h"
#include "cli/command.h"
#include "cli/detail.h"
#include "cli/internal.h"

namespace velx::cli::detail {
namespace {

// Holds the flags that apply to one command, as pointers it does not own. A different command
// needs a new index, which is why the helpers below build one from the cmd they are given.
class FlagIndex {
 public:
  explicit FlagIndex(const Command& cmd) : m_flags(cmd.AllFlags()) {}
  Flag* ByName(std::string_view name) const {
    for (Flag* f : m_flags) {
      if (f->name == name) return f;
    }
    return nullptr;
  }
  Flag* ByShorthand(char c) const {
    for (Flag* f : m_flags) {
      if (f->shorthand == c) return f;
    }
    return nullptr;
  }

 private:
  std::vector<Flag*> m_flags;
};

// Whether a flag word takes the next argument as its value. Unknown flags are taken to need
// one, so that "--unknown auth" does not make "auth" a command; the parse then refuses them.
bool TakesNextArg(const std::string& s, const FlagIndex& flags) {
  // A lone "-" is no flag, and a word with "=" already carries its value, so neither takes the
  // next argument.
  if (s.size() < 2 || s[0] != '-' || s.find('=') != std::string::npos) return false;
  if (s[1] == '-') {
    Flag* f = flags.ByName(std::string_view(s).substr(2));
    return !f || f->no_opt_def_value.empty();
  }
  // A cluster: the letters before the last need no value; the last one may.
  for (std::size_t k = 1; k < s.size(); ++k) {
    // With a bool q and a text flag o, "-qo" passes q and finds o last, so the next word is its
    // value. In "-oq" the o is not last, so "q" is the value and nothing more is taken. An unknown
    // letter takes the next word only when it stands alone, as in "-z".
    Flag* f = flags.ByShorthand(s[k]);
    if (!f) return s.size() == 2;
    if (f->no_opt_def_value.empty()) return k == s.size() - 1;
  }
  return false;
}

// The words among args that are neither flags nor flag values.
Args StripFlags(const Args& args, const Command& cmd) {
  // The result depends on cmd, because its flags decide which words are values. Empty words are
  // dropped too, and nothing from "--" on can name a command.
  FlagIndex flags(cmd);
  Args words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextArg(s, flags)) {
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      words.push_back(s);
    }
  }
  return words;
}

// args without the first word x that is no flag value.
Args WithoutWord(const Args& args, const std::string& x, const Command& cmd) {
  // The walk skips values by the same rule as StripFlags, so it removes the very word that
  // function reported. For "--name auth auth", where name needs a value, the second "auth" goes.
  FlagIndex flags(cmd);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (TakesNextArg(s, flags)) {
      ++i;
    } else if (s == x) {
      Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Starts with a blank line of its own and is empty without suggestions, so the caller can append
// it to its message unconditionally.
std::string SuggestionText(const Command& cmd, const std::string& typed) {
  std::vector<std::string> names = cmd.SuggestionsFor(typed);
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

// Any exception from the value becomes a UsageError naming the flag, and changed is set only once
// the value has been accepted. A deprecated flag adds its notice on each use.
void SetFlag(Flag& flag, const std::string& value, Parsed& parsed) {
  try {
    flag.value->Set(value);
  } catch (const std::exception& e) {
    std::string name = flag.shorthand != kNoShorthand
                           ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                           : "--" + flag.name;
    throw UsageError(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                                 base::Quote(name), e.what()));
  }
  flag.changed = true;
  if (!flag.deprecated.empty()) {
    parsed.notices +=
        fmt::format("Flag --{} has been deprecated, {}\n", flag.name, flag.deprecated);
  }
}

// "--name", "--name=value" or "--name value"; i points after the word.
void ParseLong(const std::string& s, const Args& args, std::size_t& i, const FlagIndex& flags,
               Parsed& parsed) {
  std::string name = s.substr(2);
  // Refuses "---x" and "--=v". A bare "--" does not get here, since ParseFlags handles it first.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    throw UsageError("bad flag syntax: " + s);
  }
  // Only the first "=" splits, so "--set=a=b" gives the value "a=b" and "--set=" an empty one.
  // Without "=", substr(0, npos) is the whole name.
  auto eq = name.find('=');
  Flag* flag = flags.ByName(name.substr(0, eq));
  if (!flag) throw UsageError("unknown flag: --" + name.substr(0, eq));
  std::string value;
  if (eq != std::string::npos) {
    // This is tested before the next argument is considered, so in "--quiet file" a bool flag
    // leaves "file" as a positional argument.
    value = name.substr(eq + 1);
  } else if (!flag->no_opt_def_value.empty()) {
    value = flag->no_opt_def_value;
  } else if (i < args.size()) {
    // The next word is taken whatever it looks like, even "--". Advancing i keeps ParseFlags from
    // reading it again.
    value = args[i++];
  } else {
    throw UsageError("flag needs an argument: " + s);
  }
  SetFlag(*flag, value, parsed);
}

// "-o value", "-ovalue", "-o=value" and clusters of letters such as "-qy" or "-qo value".
void ParseShort(const std::string& s, const Args& args, std::size_t& i, const FlagIndex& flags,
                Parsed& parsed) {
  std::string letters = s.substr(1);
  // Each round sets one flag. For "-qo=json" with a bool q, the first round sets q to "true" and
  // leaves "o=json"; the second takes "json" and clears the rest, which ends the loop.
  while (!letters.empty()) {
    char c = letters[0];
    Flag* flag = flags.ByShorthand(c);
    if (!flag) {
      throw UsageError(fmt::format("unknown shorthand flag: {} in {}",
                                   base::QuoteRune(static_cast<unsigned char>(c)), s));
    }
    std::string value;
    std::string rest = letters.substr(1);
    // The "=" is a separator only when something follows it. For a flag o that needs a value,
    // "-o=" falls through to the attached form and the value is "=".
    if (letters.size() > 2 && letters[1] == '=') {
      value = letters.substr(2);
      rest.clear();
    } else if (!flag->no_opt_def_value.empty()) {
      value = flag->no_opt_def_value;
    } else if (letters.size() > 1) {
      value = letters.substr(1);
      rest.clear();
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      throw UsageError(fmt::format("flag needs an argument: {} in {}",
                                   base::QuoteRune(static_cast<unsigned char>(c)), s));
    }
    SetFlag(*flag, value, parsed);
    letters = rest;
  }
}

}  // namespace

// Descends one command per round, reading the words anew with the flags of the command just
// reached. Only the command words are removed, so flags given before them survive: "-q auth login
// bob" ends at login with "-q bob", if q is a bool flag and login has no command "bob".
std::pair<Command*, Args> Find(Command& root, const Args& args) {
  Command* cmd = &root;
  Args rest = args;
  while (true) {
    Args words = StripFlags(rest, *cmd);
    if (words.empty()) break;
    Command* next = cmd->FindCommand(words[0]);
    if (!next) break;
    rest = WithoutWord(rest, words[0], *cmd);
    cmd = next;
  }
  // Below the root, or when the root has an argument rule, an unmatched word is no error here and
  // stays in the returned arguments.
  if (!cmd->args && cmd->HasSubCommands() && !cmd->Parent()) {
    Args words = StripFlags(rest, *cmd);
    if (!words.empty()) {
      throw UsageError(fmt::format("unknown command {} for {}{}", base::Quote(words[0]),
                                   base::Quote(cmd->CommandPath()),
                                   SuggestionText(*cmd, words[0])));
    }
  }
  return {cmd, rest};
}

// Flags and positional arguments may be mixed. Values are set as they are met, so when a later
// word throws, the flags before it have already changed.
Parsed ParseFlags(Command& cmd, const Args& args) {
  FlagIndex flags(cmd);
  Parsed parsed;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    // An empty word and a lone "-" count as positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      parsed.positional.push_back(s);
    } else if (s == "--") {
      parsed.dash = true;
      parsed.positional.insert(parsed.positional.end(),
                               args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    } else if (s[1] == '-') {
      ParseLong(s, args, i, flags, parsed);
    } else {
      ParseShort(s, args, i, flags, parsed);
    }
  }
  return parsed;
}

bool HelpRequested(const Command& cmd) {
  Flag* help = cmd.LookupFlag("help");
  // The kind is tested before GetBool, which throws a logic_error for a flag of another kind.
  return help && help->Type() == "bool" && GetBool(*help);
}

}  // namespace velx::cli::detail
