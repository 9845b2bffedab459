/*
 * Holds a tree of commands, works out which flags apply at each node, and runs one command line
 * against it. A child is either a finished command or just a maker with its names; Made turns the
 * second into the first when a lookup or a listing reaches it. Parents own their children, and
 * each child points back to its parent, the path that name, flag and stream lookups climb. A run
 * adds the help defaults, lends the root its streams, finds the command, parses its flags, checks
 * arguments and required flags, and then calls the actions.
 */
#include "cli/command.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/detail.h"
#include "cli/internal.h"

namespace velx::cli {

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)), short_help(std::move(short_text)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  if (child.get() == this) throw std::logic_error("a command cannot be its own subcommand");
  // The child keeps a plain pointer to this command, so this command must stay at its address;
  // deleting the copy operations rules out moves as well.
  child->m_parent = this;
  m_children.push_back(Child{std::move(child), {}, {}, {}});
  // The reference outlives later growth of m_children, because the vector moves the owning
  // pointers and not the commands.
  return *m_children.back().command;
}

void Command::AddCommandOnUse(std::string name, std::vector<std::string> names_too,
                              MakeCommand make) {
  // The null command marks the child as not made. FindCommand matches the recorded names
  // meanwhile, so a search runs no maker but that of the child it returns.
  m_children.push_back(Child{nullptr, std::move(name), std::move(names_too), std::move(make)});
}

// Builds the child once and returns the same command from then on. The maker must not add
// subcommands to this command: growing m_children would leave child dangling. When the maker
// throws, the child stays unmade and the next call tries again.
Command& Command::Made(Child& child) const {
  if (child.command) return *child.command;
  std::unique_ptr<Command> made = child.make();
  // A different name would make the command findable under one word before it is made and another
  // afterwards. Aliases are compared in order too, so the same words in another order are refused.
  if (!made || made->Name() != child.name || made->aliases != child.aliases) {
    throw std::logic_error(
        fmt::format("the command made for \"{}\" has another name or aliases", child.name));
  }
  // Made from a listing too, which is const: making changes no answer of this command.
  made->m_parent = const_cast<Command*>(this);
  child.command = std::move(made);
  child.make = nullptr;
  // Needs m_parent set above, since Root() climbs it. Before InitDefaults has run nothing is added
  // here; its own walk then reaches this command.
  if (Root().m_defaults) AddDefaults(*child.command);
  return *child.command;
}

// Without a blank, find gives npos and substr returns the whole line; "restore <volume> <time>"
// gives "restore".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  if (!m_parent) return Name();
  return m_parent->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = m_parent ? m_parent->CommandPath() + " " + use : use;
  bool listed = false;
  for (const Flag* f : AllFlags()) listed = listed || f->Listed();
  if (listed && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

Command& Command::Root() { return m_parent ? m_parent->Root() : *this; }
const Command& Command::Root() const { return m_parent ? m_parent->Root() : *this; }

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(m_children.size());
  for (Child& c : m_children) out.push_back(&Made(c));
  // Stable, so children of equal name keep the order in which they were added, which FindCommand's
  // strict comparison matches.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Compares names without making anything, then makes the winner. If "rm" is an alias of both
// "remove" and "delete", "delete" wins, whichever was added first.
Command* Command::FindCommand(std::string_view name_or_alias) const {
  Child* found = nullptr;
  std::string found_name;
  for (Child& c : m_children) {
    const bool made = static_cast<bool>(c.command);
    std::string name = made ? c.command->Name() : c.name;
    const std::vector<std::string>& also = made ? c.command->aliases : c.aliases;
    const bool named =
        name == name_or_alias || std::find(also.begin(), also.end(), name_or_alias) != also.end();
    // The first in name order, as a search of Commands() finds it.
    if (named && (!found || name < found_name)) {
      found = &c;
      found_name = std::move(name);
    }
  }
  return found ? &Made(*found) : nullptr;
}

// Goes by identity, so a command that merely has the name "help" elsewhere in the tree does not
// count.
bool Command::IsHelpCommand() const { return m_parent && m_parent->m_help_command == this; }

bool Command::IsHidden() const {
  if (hidden) return true;
  if (!hidden_when) return false;
  // The answer is kept for the life of the command, so later listings agree with the first even if
  // the condition changes.
  if (!m_hidden_answer) m_hidden_answer = hidden_when();
  return *m_hidden_answer;
}

bool Command::IsAvailable() const {
  if (IsHidden() || !deprecated.empty() || IsHelpCommand()) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  // Recurses through IsAvailable and stops at the first available child, so children after it may
  // stay unmade.
  return std::any_of(m_children.begin(), m_children.end(),
                     [this](Child& c) { return Made(c).IsAvailable(); });
}

namespace {

// The flags that apply to cmd, in AllFlags' order, each name once (the nearest flag of a name);
// the first `local` of them are the local and own persistent ones.
struct ApplyingFlags {
  std::vector<Flag*> flags;
  std::size_t local = 0;
};

ApplyingFlags FlagsOf(const Command& cmd) {
  ApplyingFlags out;
  std::unordered_set<std::string_view> names;
  auto add = [&](const FlagSet& set) {
    for (const auto& f : set.All()) {
      // Sets arrive nearest first and insert refuses a name already seen, so a local --output
      // drops a parent's persistent --output.
      if (names.insert(f->name).second) out.flags.push_back(f.get());
    }
  };
  add(cmd.Flags());
  add(cmd.PersistentFlags());
  out.local = out.flags.size();
  for (const Command* p = cmd.Parent(); p; p = p->Parent()) add(p->PersistentFlags());
  return out;
}

// Whether no flag that applies to cmd has the shorthand; as a search of FlagsOf(cmd), without
// building it: a flag with the letter counts unless a nearer flag takes its name.
bool ShorthandFree(const Command& cmd, char shorthand) {
  // The same nearest-first order as FlagsOf. If a parent's --host has -h but this command has its
  // own --host without a letter, the parent's flag is replaced and -h is free.
  std::vector<const FlagSet*> sets = {&cmd.Flags()};
  for (const Command* c = &cmd; c; c = c->Parent()) sets.push_back(&c->PersistentFlags());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Flag* f = sets[i]->LookupShorthand(shorthand);
    if (f && std::none_of(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(i),
                          [&](const FlagSet* nearer) { return nearer->Lookup(f->name); })) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Flag*> Command::LocalFlags() const {
  ApplyingFlags applying = FlagsOf(*this);
  applying.flags.resize(applying.local);
  // A member of a local is not moved implicitly on return; without the move the vector would be
  // copied.
  return std::move(applying.flags);
}

std::vector<Flag*> Command::InheritedFlags() const {
  ApplyingFlags applying = FlagsOf(*this);
  applying.flags.erase(applying.flags.begin(),
                       applying.flags.begin() + static_cast<std::ptrdiff_t>(applying.local));
  return std::move(applying.flags);
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out = FlagsOf(*this).flags;
  std::array<const Flag*, 256> by_shorthand{};
  for (const Flag* f : out) {
    if (f->shorthand == kNoShorthand) continue;
    // The cast keeps the index within 0 to 255 where char is signed.
    const Flag*& first = by_shorthand[static_cast<unsigned char>(f->shorthand)];
    if (first) {
      throw std::logic_error(fmt::format("flags --{} and --{} of \"{}\" share the shorthand -{}",
                                         first->name, f->name, CommandPath(), f->shorthand));
    }
    first = f;
  }
  return out;
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = m_flags.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->m_parent) {
    if (Flag* f = c->m_persistent.Lookup(name)) return f;
  }
  return nullptr;
}

Flag& Command::GetFlag(std::string_view name) const {
  Flag* f = LookupFlag(name);
  if (!f) throw std::logic_error(fmt::format("\"{}\" has no flag --{}", CommandPath(), name));
  return *f;
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  std::string lower = base::ToLower(typed);
  for (const Command* c : Commands()) {
    if (!c->IsAvailable()) continue;
    std::string name = c->Name();
    // Either test suffices: "vol" is three edits from "volume" but begins it, so it is suggested.
    // Aliases are not compared.
    if (detail::Distance(typed, name) <= 2 || base::HasPrefix(base::ToLower(name), lower)) {
      out.push_back(name);
    }
  }
  return out;
}

std::ostream& Command::Out() const {
  const Command& root = Root();
  if (!root.m_out) throw std::logic_error("no command line is running");
  return *root.m_out;
}

std::ostream& Command::Err() const {
  const Command& root = Root();
  if (!root.m_err) throw std::logic_error("no command line is running");
  return *root.m_err;
}

ArgsRule NoArgs() {
  return [](const Command& cmd, const Args& args) {
    if (!args.empty()) {
      // A surplus word is reported as a mistyped subcommand, and just the first one is named.
      throw UsageError(fmt::format("unknown command {} for {}", base::Quote(args[0]),
                                   base::Quote(cmd.CommandPath())));
    }
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const Args&) {};
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) != n) {
      throw UsageError(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) < n) {
      throw UsageError(
          fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) {
    if (static_cast<int>(args.size()) > n) {
      throw UsageError(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) {
    int n = static_cast<int>(args.size());
    // Both bounds are accepted: with 1 and 2, one or two arguments pass while none or three are
    // refused.
    if (n < min || n > max) {
      throw UsageError(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
  };
}

void InitDefaults(Command& root) {
  // The pointer check keeps a repeated call from adding a second help command. A root that gains
  // its first subcommand later gets one on the next call.
  if (root.HasSubCommands() && !root.m_help_command) {
    root.m_help_command = &root.AddCommand(detail::MakeHelpCommand(root));
  }
  root.m_defaults = true;
  Command::AddDefaults(root);
}

void Command::AddDefaults(Command& cmd) {
  if (!cmd.LookupFlag("help")) {
    // When another flag, say --host, already holds -h, help is reachable as --help alone; giving
    // it the letter as well would make AllFlags throw.
    const bool h_free = ShorthandFree(cmd, 'h');
    cmd.Flags().Bool("help", h_free ? 'h' : kNoShorthand, false, "help for " + cmd.Name());
  }
  // Each command's defaults hang on its own flags and those it inherits, never on a sibling's:
  // the order is free, and a command not made yet gets them when it is made.
  for (Child& c : cmd.m_children) {
    if (c.command) AddDefaults(*c.command);
  }
}

void Walk(Command& cmd, const std::function<void(Command&)>& visit) {
  visit(cmd);
  // The children are listed after the visit, so those that visit adds to cmd are walked too.
  for (Command* c : cmd.Commands()) Walk(*c, visit);
}

void RewriteTexts(Command& cmd, const std::function<std::string(const std::string&)>& rewrite) {
  auto apply = [&](std::string& text) {
    if (!text.empty()) text = rewrite(text);
  };
  // Walking makes every command, so lazily made ones are rewritten as well. Commands or flags
  // added afterwards keep their texts, and a second call rewrites the already rewritten ones.
  Walk(cmd, [&](Command& c) {
    apply(c.short_help);
    apply(c.long_help);
    apply(c.example);
    apply(c.deprecated);
    for (const FlagSet* set : {&c.Flags(), &c.PersistentFlags()}) {
      for (const auto& f : set->All()) {
        apply(f->usage);
        apply(f->deprecated);
      }
    }
  });
}

namespace {

void CheckRequiredFlags(const Command& cmd) {
  std::vector<std::string> missing;
  for (const Flag* f : cmd.AllFlags()) {
    // A default value does not satisfy a required flag; it must have been changed, and inherited
    // flags count too.
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  if (missing.empty()) return;
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // The separator closes and reopens the quotes that the message supplies at both ends, giving
    // "name", "size" for two flags.
    names += (i > 0 ? "\", \"" : "") + missing[i];
  }
  throw UsageError(fmt::format("required flag(s) \"{}\" not set", names));
}

// Points the root at the streams for one run and away again afterwards.
class StreamsInUse {
 public:
  StreamsInUse(std::ostream*& out, std::ostream*& err, Streams streams) : m_out(out), m_err(err) {
    // streams is a copy, but its members are references, so these are the addresses of the
    // caller's streams and not of the parameter.
    m_out = &streams.out;
    m_err = &streams.err;
  }
  // Runs on exceptions too, so Out() and Err() throw after a failed run instead of using dead
  // streams. It resets to null, not to earlier values, so a nested Execute on the same root would
  // leave the outer run without streams.
  ~StreamsInUse() {
    m_out = nullptr;
    m_err = nullptr;
  }
  StreamsInUse(const StreamsInUse&) = delete;
  StreamsInUse& operator=(const StreamsInUse&) = delete;

 private:
  std::ostream*& m_out;
  std::ostream*& m_err;
};

}  // namespace

void Execute(Command& root, const Args& args, Streams streams) {
  InitDefaults(root);
  StreamsInUse in_use(root.m_out, root.m_err, streams);

  // Tested before Find, because the words after the request are an unfinished command line that
  // normal parsing could refuse.
  if (!args.empty() && (args[0] == kCompleteRequest || args[0] == kCompleteNoDescRequest)) {
    detail::Complete(root, Args(args.begin() + 1, args.end()), args[0] == kCompleteRequest,
                     streams);
    return;
  }

  auto [cmd, rest] = detail::Find(root, args);
  if (!cmd->deprecated.empty()) {
    streams.out << fmt::format("Command {} is deprecated, {}\n", base::Quote(cmd->Name()),
                               cmd->deprecated);
  }
  detail::Parsed parsed = detail::ParseFlags(*cmd, rest);
  streams.out << parsed.notices;
  // Help comes before the argument and required-flag checks, so --help works without them. A
  // command with no action ends here as well, so run is set below.
  if (detail::HelpRequested(*cmd) || !cmd->Runnable()) {
    streams.out << HelpText(*cmd);
    return;
  }
  if (cmd->args) cmd->args(*cmd, parsed.positional);
  CheckRequiredFlags(*cmd);
  if (!cmd->IsHelpCommand()) {
    if (root.pre_run) root.pre_run(*cmd, parsed.positional);
    // A command run as the root itself must not have its pre_run called twice. Commands between
    // the root and cmd are passed over.
    if (cmd != &root && cmd->pre_run) cmd->pre_run(*cmd, parsed.positional);
  }
  cmd->run(*cmd, parsed.positional);
}

}  // namespace velx::cli
