// Running programs: one argument vector (never a shell string), standard input from bytes or
// /dev/null, standard output and error captured as raw bytes, and a Context that ends the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace velx::platform {

// The sentence for a program that only Windows has and that this computer lacks: "<what> needs
// Windows' <program>, which this computer does not have" (what: what the run is for, such as
// "attaching SMB drives").
std::string WindowsProgramMissing(std::string_view what, std::string_view program);

// A program named without a folder that is not on PATH. Its text is Go's ("exec: \"x\":
// executable file not found in $PATH"), or WindowsProgramMissing's sentence when the run named
// what it was for (ProcessOptions::windowsPurpose).
class ProgramNotFound : public base::Error {
 public:
  explicit ProgramNotFound(std::string program, std::string_view windowsPurpose = {});
  const std::string& program() const noexcept { return m_program; }
  // Whether the text is WindowsProgramMissing's sentence.
  bool named() const noexcept { return m_named; }

 private:
  std::string m_program;
  bool m_named = false;
};

struct ProcessOptions {
  // argv[0] names the program: a path when it holds a "/" (used as given, relative to this
  // process's working folder), else a name looked up on this process's PATH (LookPath;
  // envChanges do not take part in the lookup). The child sees argv[0] as written.
  std::vector<std::string> argv;
  // Changes to the child's environment, applied in name order to this process's environment
  // (or to an empty one when clearEnv): a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> envChanges;
  bool clearEnv = false;
  // The child's working folder; empty: this process's.
  std::filesystem::path workDir;
  // The bytes of the child's standard input; nullopt: /dev/null.
  std::optional<std::string> stdinData;
  // Separate: standard output into out and standard error into err. Combined: both into out,
  // in the order the child wrote them (one pipe behind both descriptors).
  enum class Output { Separate, Combined };
  Output output = Output::Separate;
  // How long the child's process group has between SIGTERM and SIGKILL once the Context ends.
  std::chrono::milliseconds grace{5000};
  // For a program that only Windows has (net.exe, powershell.exe, ...): what the run is for,
  // such as "attaching SMB drives". When the program is not on PATH, the run then fails with
  // ProgramNotFound's sentence "<what> needs Windows' <program>, which this computer does not
  // have" instead of Go's text.
  std::string windowsPurpose;
  // The most bytes of output (both streams together) the run keeps; 0: no limit. A child that
  // writes more is ended as when the Context ends, what it wrote beyond the limit is dropped,
  // and the result's outputCut is set.
  std::size_t outputLimit = 0;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, else 0
  std::string out;    // raw bytes; both streams in Combined mode
  std::string err;
  bool outputCut = false;  // the child wrote more than ProcessOptions::outputLimit

  bool Ok() const { return exitCode == 0; }
};

// How a run ended, in the words of Go's os/exec: "exit status 3", "signal: killed",
// "signal: terminated"; "exit status 0" for a success.
std::string ExitText(const ProcessResult& result);

// This process's environment: its NAME=value entries, in their order.
std::vector<std::string> Environ();

// Runs a program to its end and returns how it ended and what it wrote. The child runs in a
// process group of its own, with every descriptor but 0, 1 and 2 closed and default signal
// handling. Output is drained as it comes, up to options.outputLimit when one is set; standard input is
// written as the child reads it, so neither side can block the other.
//
// When ctx ends, the child's process group gets SIGTERM and, after options.grace, SIGKILL;
// RunProcess still returns the result (usually exitCode -1 and signal set), and the caller
// tells a cancelled run by checking ctx. The run also ends only once the child's output is
// closed: a background process that keeps it open (and escaped the group) is waited for
// until ctx ends.
//
// Throws base::Error when the program cannot start (not found, not executable, a missing
// working folder), in the texts of Go's os/exec: "exec: \"x\": executable file not found in
// $PATH", "fork/exec ./x: permission denied", "chdir /nowhere: no such file or directory"; a
// name not found on PATH is a ProgramNotFound (with options.windowsPurpose's sentence).
// A context that has already ended starts nothing: its error (base::Cancelled or
// base::DeadlineExceeded) is thrown.
ProcessResult RunProcess(const base::Context& ctx, const ProcessOptions& options);

// Finds the program name as Go's exec.LookPath does. A name holding "/" is checked and
// returned as given ("exec: \"./x\": stat ./x: no such file or directory" when missing). Otherwise
// each entry of pathList (separated by ':', an empty entry meaning the current folder) is tried in
// turn for an executable regular file; the first match is returned when its entry is absolute, and
// refused when it is relative:
//   exec: "x": cannot run executable found relative to current directory
// No match: exec: "x": executable file not found in $PATH (a ProgramNotFound).
std::filesystem::path LookPath(std::string_view name, std::string_view pathList);

}  // namespace velx::platform
