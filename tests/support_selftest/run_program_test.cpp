/*
 * Starts real programs, mostly small shell scripts, and checks what the runner reports: exit code
 * or signal, captured output, environment, terminal behaviour and time limit. The options choose
 * how standard input is fed: not at all, from given bytes, or typed into a pseudo-terminal. When a
 * program cannot start, ends before an expected prompt or runs too long unannounced, the runner
 * itself fails the test, and those cases are caught here as expected failures.
 */
#include "support/run_program.h"

#include <set>
#include <sstream>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/temp_dir.h"

namespace velx::testing {
namespace {

ProgramResult Sh(const std::string& script, const ProgramOptions& options = {}) {
  return RunProgram("/bin/sh", {"-c", script}, options);
}

TEST(RunProgram, ReportsExitCodeOutputAndSignal) {
  auto r = Sh("printf 'to out\\n'; printf 'to err' >&2; exit 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "to out\n");
  EXPECT_EQ(r.err, "to err");

  // $$ is the shell's own process, so the shell dies by the signal; it then has no exit code and
  // -1 is reported.
  r = Sh("kill -TERM $$");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProgram, StandardInput) {
  // Without input the program reads /dev/null.
  auto none = Sh("cat; echo end");
  EXPECT_EQ(none.out, "end\n");

  std::string bytes("a\0b\n", 4);
  bytes += std::string(1 << 20, 'x');  // more than a pipe holds, while output flows back
  ProgramOptions options;
  options.stdinMode = Stdin::kBytes;
  options.input = bytes;
  auto r = Sh("cat; [ -t 0 ] || echo notty >&2", options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, bytes);
  EXPECT_EQ(r.err, "notty\n");
}

TEST(RunProgram, BuildsTheEnvironmentFromScratch) {
  TempDir home;
  ScopedEnv parent;
  // None of these may reach the child; a proxy left in its environment could divert its requests
  // to local servers.
  parent.Set("HTTPS_PROXY", "http://proxy.invalid:3128")
      .Set("http_proxy", "x")
      .Set("VELX_TOKEN", "t");
  ProgramOptions options;
  options.home = home.path();
  options.env = {{"VELX_API_BASE", "http://127.0.0.1:1"}};
  options.unsetEnv = {"VELX_CONFIG_DIR"};
  auto r = RunProgram("env", {}, options);
  ASSERT_EQ(r.exitCode, 0) << r;

  std::set<std::string> got;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) got.insert(line);
  const std::string h = home.path();
  std::set<std::string> want{
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + h,
      "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
      "XDG_CACHE_HOME=" + h + "/.cache",   "XDG_RUNTIME_DIR=" + h + "/.run",
      "NO_PROXY=127.0.0.1,localhost",      "no_proxy=127.0.0.1,localhost",
      "VELX_API_BASE=http://127.0.0.1:1",
  };
  // The sanitizers' settings pass through; nothing else of this process does.
  for (auto it = got.begin(); it != got.end();) {
    // erase returns the next iterator; the erased one must not be advanced.
    it = it->find("SAN_OPTIONS=") != std::string::npos ? got.erase(it) : std::next(it);
  }
  EXPECT_EQ(got, want);

  auto pwd = RunProgram("/bin/sh", {"-c", "pwd; [ -d \"$XDG_RUNTIME_DIR\" ] && echo rt"}, options);
  EXPECT_EQ(pwd.out, h + "\nrt\n");
}

TEST(RunProgram, PseudoTerminalTakesTypedInput) {
  ProgramOptions options;
  options.stdinMode = Stdin::kPty;
  // An answer is typed only after its prompt has appeared in the output, so bob goes to the first
  // read and alice to the second.
  options.script = {{"Name: ", "bob\n"}, {"Again: ", "alice\n"}};
  auto r =
      Sh("[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo terminal; "
         "printf 'Name: '; read a; printf 'Again: '; read b; echo \"got $a and $b\" >&2",
         options);
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("terminal"), std::string::npos) << r;
  EXPECT_NE(r.out.find("got bob and alice"), std::string::npos) << r;
  // Standard error is the terminal here, so its text arrives in out.
  EXPECT_EQ(r.err, "");

  // With ptyStderr off, standard error is captured apart from the terminal, so the text arrives in
  // err without the carriage return a terminal would add.
  options.ptyStderr = false;
  options.script = {};
  options.input = "typed\n";
  r = Sh("read a; echo \"[$a]\" >&2", options);
  EXPECT_EQ(r.err, "[typed]\n");
}

TEST(RunProgram, PromptThatNeverComesFailsTheTest) {
  ProgramOptions options;
  options.stdinMode = Stdin::kPty;
  options.script = {{"Password: ", "secret\n"}};
  EXPECT_NONFATAL_FAILURE(Sh("echo bye", options), "ended before printing \"Password: \"");
}

TEST(RunProgram, KillsAProgramPastItsTimeLimit) {
  ProgramOptions options;
  options.timeLimit = std::chrono::milliseconds(200);
  options.expectTimeout = true;
  // The background child holds the output pipe too; the whole process group goes.
  auto r = Sh("sleep 30 & echo started; sleep 30", options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");

  // The same limit is a test failure unless the test has announced it.
  options.expectTimeout = false;
  EXPECT_NONFATAL_FAILURE(Sh("sleep 30", options), "did not end within 200 ms");
}

TEST(RunProgram, ProgramThatCannotStartFailsTheTest) {
  // A name with a slash is started as it stands, while a bare name is first looked up on PATH,
  // hence two messages.
  EXPECT_NONFATAL_FAILURE(RunProgram("/nonexistent/velx", {}), "cannot start /nonexistent/velx");
  EXPECT_NONFATAL_FAILURE(RunProgram("no-such-program-here", {}), "is not on PATH");
}

TEST(ProgramPath, NamesTheEditionFolder) {
  EXPECT_EQ(ProgramPath(Edition::kHosted, "velx"), VELX_HOSTED_BIN_DIR "/velx");
  EXPECT_EQ(ProgramPath(Edition::kSelfHosted, "velx-sh"), VELX_SELFHOSTED_BIN_DIR "/velx-sh");
}

}  // namespace
}  // namespace velx::testing
