// Runs a built program as a child process in an environment built from scratch.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace velx::testing {

enum class Edition { kHosted, kSelfHosted };

// The path of a built program of an edition ("velx", "velx-sh", "velx-agent", "vellumix").
std::string ProgramPath(Edition edition, const std::string& name);

// One step of typing into a pseudo-terminal: wait until the program has printed waitFor (after
// what the previous step waited for; "" waits for nothing), then type send.
struct PtyStep {
  std::string waitFor;
  std::string send;
};
using PtyScript = std::vector<PtyStep>;

enum class Stdin {
  kNone,   // /dev/null
  kBytes,  // ProgramOptions::input through a pipe, then end of file
  kPty,    // a pseudo-terminal for standard input and output (and error, see ptyStderr)
};

inline constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

struct ProgramOptions {
  // HOME; the XDG folders (.config, .local/share, .cache, .run) and VELX_CONFIG_DIR (.velx) lie
  // under it. Empty: a temporary folder that lasts for the run.
  std::string home;
  std::string path;                        // PATH; empty: kDefaultPath
  std::map<std::string, std::string> env;  // added last; replaces the variables above
  std::vector<std::string> unsetEnv;       // removed after that, e.g. "VELX_CONFIG_DIR"
  std::string workDir;                     // empty: home

  Stdin stdinMode = Stdin::kNone;
  std::string input;  // kBytes: the whole standard input; kPty: typed at once, before the script
  PtyScript script;   // kPty only
  bool ptyStderr = true;  // kPty: standard error goes to the terminal too (into out)

  // After this the program (and its process group) is killed and, unless expectTimeout, the
  // test fails.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
  bool expectTimeout = false;
};

struct ProgramResult {
  int exitCode = -1;  // -1 when ended by a signal or not started
  int signal = 0;     // the signal that ended it, else 0
  // Standard output; with a pseudo-terminal, all the terminal showed: typed text echoed and
  // lines ending in "\r\n".
  std::string out;
  std::string err;
  bool timedOut = false;
};

std::ostream& operator<<(std::ostream& os, const ProgramResult& r);

// Runs path (a path, or a name looked up on the child's PATH) with args. The environment holds
// only PATH, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR (made, 0700),
// VELX_CONFIG_DIR, NO_PROXY and no_proxy ("127.0.0.1,localhost"), the sanitizers' *SAN_OPTIONS
// of this process, and options.env. A program that cannot be started fails the test.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& options = {});

}  // namespace velx::testing
