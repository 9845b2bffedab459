// Pieces of the run shared by the parser's files (not part of its interface).
#pragma once

#include <string>
#include <utility>

#include "cli/command.h"

namespace velx::cli::detail {

// The command the arguments name (aliases included) and the arguments left for it. An unknown
// word right after a root whose argument rule is unset is an unknown command (UsageError).
std::pair<Command*, Args> Find(Command& root, const Args& args);

struct Parsed {
  Args positional;
  // Whether "--" ended the flags.
  bool dash = false;
  // "Flag --x has been deprecated, ..." lines for the deprecated flags that were used.
  std::string notices;
};
// Sets the flags among args on cmd's applying flags; what is left are the positional arguments.
Parsed ParseFlags(Command& cmd, const Args& args);

// Answers one completion request: the candidates one a line, then ":<directive>".
void Complete(Command& root, const Args& args, bool descriptions, Streams streams);

// The built-in `help [command]`.
std::unique_ptr<Command> MakeHelpCommand(Command& root);

// The `help` flag's value on cmd (false when the command's own "help" flag is no bool).
bool HelpRequested(const Command& cmd);

}  // namespace velx::cli::detail
