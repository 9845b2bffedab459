// A process runner for in-process tests of code that starts programs: it takes the place of
// platform::RunProcess (the agent's Environment::run), hands each run to the handler registered
// for the program's base name, and records every call. A command line that no handler models
// fails the test, so a test can never pass over a program run it did not expect. As the real
// runner, it keeps no more output than a run's outputLimit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace velx::testing {

// One run as the runner was asked for it.
struct RunCall {
  std::string program;            // argv[0] as given (a path or a bare name)
  std::vector<std::string> args;  // argv without argv[0]
  // The child's entries of the variables the engine tool's runs are checked for (PATH,
  // LIMA_HOME, LIMA_CACHE_DIR, LIMA_SSH_PORT_FORWARDER), as the child would see them; an unset
  // variable has no entry.
  std::map<std::string, std::string> env;
  // The bytes handed to its standard input; nullopt for /dev/null.
  std::optional<std::string> input;
  // Whether its standard output and error were asked for together.
  bool combined = false;
  // What the run said it was for, when its program is one only Windows has.
  std::string windowsPurpose;

  // argv[0]'s base name.
  std::string name() const;
  // The arguments joined by single spaces.
  std::string line() const;
  // The recorded value, or nullopt when the variable was unset.
  std::optional<std::string> Env(const std::string& name) const;
};

// A handler answers a run it models, or nullopt for a command line it does not model (the run
// then fails the test). It may wait (FakeRunner::Wait) to answer late or to block until the
// run's context ends, and may throw what platform::RunProcess throws (a program that cannot
// start).
using RunHandler =
    std::function<std::optional<platform::ProcessResult>(const base::Context&, const RunCall&)>;

class FakeRunner {
 public:
  // Runs of programs with this base name go to handler (replacing an earlier one).
  void Handle(const std::string& name, RunHandler handler);
  // Runs of this program fail to start, as the real runner's do for a program that is not on
  // PATH (ProgramNotFound, with the run's windowsPurpose).
  void Missing(const std::string& name);

  // The runner: pass it as the agent's Environment::run. The FakeRunner must outlive its users.
  std::function<platform::ProcessResult(const base::Context&, const platform::ProcessOptions&)>
  runner();
  platform::ProcessResult Run(const base::Context& ctx, const platform::ProcessOptions& options);

  // Every call so far, in order; or only those of one program (base name).
  std::vector<RunCall> Calls() const;
  std::vector<RunCall> Calls(const std::string& name) const;
  // The argument lines (RunCall::line) of one program's calls.
  std::vector<std::string> Lines(const std::string& name) const;

  // Results as the real runner returns them.
  static platform::ProcessResult Exit(int code, std::string out = "", std::string err = "");
  static platform::ProcessResult Killed();  // ended by SIGKILL: exit code -1, signal 9
  // Waits for d or until ctx ends; true when the whole wait passed. With the default d it
  // blocks until ctx ends; answer Killed() then, as the real runner does.
  static bool Wait(const base::Context& ctx,
                   std::chrono::milliseconds d = std::chrono::milliseconds::max());

 private:
  mutable std::mutex mu;  // guards the fields below; never held while a handler runs
  std::map<std::string, RunHandler, std::less<>> handlers;
  std::vector<RunCall> calls;
};

}  // namespace velx::testing
