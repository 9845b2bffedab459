// The command line's entry: one start runs one command line. The entry removes the program
// file a self-update left behind, records the command line in the history log, builds the
// command tree under the root with its global flags, runs it, and turns the outcome into the
// process's exit code and one message on standard error.
//
// Exit codes: 0 ok, 1 error, 2 usage (bad flags or arguments, unknown output format), 3 not
// authorised (401, 403, no token), 4 not found, 5 refused (a confirmation was needed and could
// not be given, or the answer was not yes); an exitError carries any of them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cmd/app.h"

namespace velx::cmd {

// The whole start-up; returns the process's exit code. argv is main's, program path first.
int Execute(std::string_view version, std::string_view commit, std::string_view date,
            std::span<char*> argv);

// Runs one command line (without the program path) in the given context and returns its exit
// code; the error line goes to the context's error stream. Each call builds its own tree, so
// tests and batch lines call it once per command line with a fresh context.
int run(app& a, const std::vector<std::string>& args);

// Executes args on root (made by newRoot for a) and maps the outcome to the exit code and the
// error line, as run does; tests add commands of their own to the root first.
int runRoot(app& a, cli::Command& root, const std::vector<std::string>& args);

// The root command with the global flags bound to a's globals and all the command families.
std::unique_ptr<cli::Command> newRoot(app& a);

// Gives every command group below cmd that has no action one of its own: without arguments it
// prints the group's help; with arguments it fails with exit 2 "unknown command %q for %q".
void rejectStrayArgs(cli::Command& cmd);
// The same for group itself and every group below it.
void rejectStrayArgsOf(cli::Command& group);

// In the self-hosted edition, rewrites the help texts of cmd and everything below it into the
// edition's wording; nothing in the hosted edition.
void nameTree(cli::Command& cmd);

// In the self-hosted edition, msg with "velx " made "velx-sh " wherever it stands before one of
// root's top-level command names or aliases, "--help" or "<command>"; msg unchanged otherwise.
std::string nameHints(const cli::Command& root, std::string_view msg);

// Whether msg holds one of the phrases of the parser's usage errors (and of "unknown command").
bool isUsageMessage(std::string_view msg);

// The name the program was started under: the last element of its path less a final ".exe"
// (exact, lower case), or "velx" when that is empty or ".".
std::string commandName();
std::string commandNameOf(std::string_view programPath);

// The edition's rewriting of a message text; the printer's text rewriter.
std::string byName(std::string_view text);

// The exit code for an error that ended a command, before the usage-phrase rule of run.
int exitCodeFor(const std::exception& e);

}  // namespace velx::cmd
