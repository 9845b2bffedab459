/*
 * Starts real programs through RunProcess and compares their output, exit codes, signals and error
 * texts, then looks programs up with LookPath. The helper run uses the background context, which
 * has no deadline, while the deadline tests build a limited one with within and call RunProcess
 * themselves. errorText turns a thrown base::Error into its message, so refusals can be compared
 * as plain text. The scripts need a Linux system with a shell, the usual small tools and /proc.
 */
#include "platform/process.h"

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/context.h"
#include "base/errors.h"
#include "platform/fd.h"
#include "support/temp_dir.h"

namespace velx::platform {
namespace {

using namespace std::chrono_literals;
using velx::testing::ScopedEnv;
using velx::testing::TempDir;
using velx::testing::WriteFile;
using Clock = std::chrono::steady_clock;

// ---- Context adapters: the one place that knows base::Context's constructors. ----
base::Context background() { return base::Context::Background(); }
// Only the context is kept from the result, so it ends when the limit passes. A limit of 0ms gives
// one that has already ended.
base::Context within(std::chrono::milliseconds limit) {
  return base::WithTimeout(base::Context::Background(), limit).ctx;
}

// The options are taken by value, so the caller's copy stays as it was and can be used for a
// further run. The argv given here replaces any in o.
ProcessResult run(std::vector<std::string> argv, ProcessOptions o = {}) {
  o.argv = std::move(argv);
  return RunProcess(background(), o);
}

// Other exception types pass through and fail the test. When f returns normally the fixed text is
// returned, so a missing refusal shows up as a mismatch.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(RunProcess, CapturesLargeOutputOfBothStreams) {
  constexpr size_t kSize = 10 * 1024 * 1024;
  // Both streams carry 10 MiB at the same time, far more than a pipe holds. A reader that drained
  // one stream to its end before touching the other would leave a writer blocked, and the shell's
  // wait would not return.
  auto r = run({"sh", "-c",
                "(head -c 10485760 /dev/zero | tr '\\0' o) & "
                "(head -c 10485760 /dev/zero | tr '\\0' e) >&2; wait"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.out.size(), kSize);
  ASSERT_EQ(r.err.size(), kSize);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, AnOutputLimitKeepsThatMuchAndEndsAWriterThatGoesOn) {
  constexpr size_t kLimit = 1 << 20;
  struct Case {
    const char* label;
    std::vector<std::string> argv;
    ProcessOptions::Output output;
  };
  const Case cases[] = {
      {"standard output without end", {"yes"}, ProcessOptions::Output::Separate},
      {"both streams together", {"sh", "-c", "yes out & yes err >&2"},
       ProcessOptions::Output::Separate},
      {"combined", {"sh", "-c", "yes out & yes err >&2"}, ProcessOptions::Output::Combined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessOptions o;
    o.outputLimit = kLimit;
    o.output = c.output;
    o.grace = 100ms;
    auto r = run(c.argv, o);
    EXPECT_TRUE(r.outputCut);
    // The limit is shared by both streams: out and err together hold exactly 1048576 bytes,
    // however they divide them. As yes does not stop by itself, the run can return only because
    // the writers were ended.
    EXPECT_EQ(r.out.size() + r.err.size(), kLimit);
    EXPECT_FALSE(r.Ok());
  }
  // Output within the limit is whole and nothing is cut.
  ProcessOptions o;
  // Three bytes on each stream make exactly 6, so reaching the limit without passing it does not
  // count as cut.
  o.outputLimit = 6;
  auto r = run({"sh", "-c", "printf abc; printf def >&2"}, o);
  EXPECT_EQ(r.out + r.err, "abcdef");
  EXPECT_FALSE(r.outputCut);
  EXPECT_TRUE(r.Ok());
}

TEST(RunProcess, LargeInputRoundTrips) {
  std::string input(8 * 1024 * 1024 + 3, '\0');
  // The values repeat every 251 bytes, a length that does not divide the usual power-of-two buffer
  // sizes, so a lost or swapped block changes the data. The 3 extra bytes leave an uneven last
  // piece.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
  ProcessOptions o;
  o.stdinData = input;
  auto r = run({"cat"}, o);
  EXPECT_TRUE(r.Ok());
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 8 MiB of data.
  EXPECT_TRUE(r.out == input) << "got " << r.out.size() << " bytes";
}

TEST(RunProcess, InputIsDevNullUnlessGiven) {
  auto r = run({"cat"});
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run({"sh", "-c", "readlink /proc/self/fd/0"}).out, "/dev/null\n");

  ProcessOptions empty;
  // An empty string is still given input, unlike the unset default; cat must meet the end of it at
  // once and not wait.
  empty.stdinData = "";
  EXPECT_EQ(run({"cat"}, empty).out, "");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotHurtUs) {
  ProcessOptions o;
  o.stdinData = std::string(4 * 1024 * 1024, 'x');
  // The child closes its input, while 4 MiB is too much to sit in the pipe, so writing it fails
  // part way. That must neither raise a fatal SIGPIPE in this process nor spoil the child's
  // result.
  auto r = run({"sh", "-c", "exec 0<&-; echo done"}, o);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, CombinedKeepsTheOrderOfWrites) {
  ProcessOptions o;
  o.output = ProcessOptions::Output::Combined;
  auto r = run({"sh", "-c", "for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done"}, o);
  EXPECT_TRUE(r.Ok());
  // The exact order can hold only if both streams go to one shared destination; two pipes read in
  // turn could swap neighbouring lines.
  EXPECT_EQ(r.out, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    int exitCode, signal;
  };
  // $$ is the shell's own id, so the script ends itself by the signal. A child ended by a signal
  // has exit code -1, and one that exits has signal 0.
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0},
                        Case{"kill -TERM $$", -1, SIGTERM}, Case{"kill -KILL $$", -1, SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.Ok(), c.exitCode == 0);
  }
}

TEST(RunProcess, DeadlineEndsTheChildAndItsGroup) {
  // In the second case sleep is a child of the shell and also holds the output open. If the signal
  // reached the shell alone, reading to the end could last the full 30 seconds, which the 10s
  // bound would catch.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"sleep", "30"}, {"sh", "-c", "sleep 30 & wait"}}) {
    SCOPED_TRACE(argv.back());
    auto ctx = within(200ms);
    auto start = Clock::now();
    ProcessOptions o;
    o.argv = argv;
    auto r = RunProcess(ctx, o);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(ctx.Done());
  }
}

TEST(RunProcess, KillsAfterTheGraceWhenTermIsIgnored) {
  auto ctx = within(100ms);
  ProcessOptions o;
  // An ignored signal stays ignored in programs the shell starts, so sleep outlives TERM as well.
  // Only the KILL sent after the 200ms grace ends the run.
  o.argv = {"sh", "-c", "trap '' TERM; sleep 30 & wait; wait"};
  o.grace = 200ms;
  auto start = Clock::now();
  auto r = RunProcess(ctx, o);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProcess, EndedContextStartsNothing) {
  auto ctx = within(0ms);
  ProcessOptions o;
  o.argv = {"true"};
  try {
    RunProcess(ctx, o);
    FAIL() << "started under an ended context";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::kContextDeadlineExceeded)) << e.what();
  }
}

TEST(RunProcess, AppliesEnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  ScopedEnv env;
  env.Set("VP_GONE", "present").Set("VP_KEPT", "kept");
  ProcessOptions o;
  // A value sets the variable and nullopt removes it; variables not listed, such as VP_KEPT, pass
  // through. In the script ${VP_GONE-unset} gives "unset" only for a variable that is absent, not
  // for an empty one.
  o.envChanges = {{"VP_SET", "yes"}, {"VP_GONE", std::nullopt}};
  o.workDir = dir.path();
  auto r = run({"sh", "-c",
                "printf '%s|%s|%s|%s' \"$VP_SET\" \"${VP_GONE-unset}\" \"$VP_KEPT\" \"$(pwd -P)\""},
               o);
  // pwd -P prints the folder with symbolic links resolved, so the expected path is resolved too.
  EXPECT_EQ(r.out, "yes|unset|kept|" + std::filesystem::canonical(dir.path()).string());

  ProcessOptions clear;
  clear.clearEnv = true;
  clear.envChanges = {{"ONLY", "1"}};
  // env is run directly, as a shell could add variables of its own, such as PWD, to the output.
  EXPECT_EQ(run({"/usr/bin/env"}, clear).out, "ONLY=1\n");
}

TEST(RunProcess, ChildGetsNoOtherDescriptorsAndItsOwnGroup) {
  Fd leaky(::open("/dev/null", O_RDONLY));  // deliberately not close-on-exec
  ASSERT_TRUE(leaky);
  // dup2 leaves the copy without close-on-exec, so a low and a high descriptor number would both
  // reach the child unless RunProcess closes them.
  Fd high(::dup2(leaky.get(), 100));
  ASSERT_TRUE(high);
  const std::string script = "for n in " + std::to_string(leaky.get()) +
                             " 100; do [ -e /proc/$$/fd/$n ] && echo open $n; done; "
                             "echo $$; ps -o pgid= -p $$ | tr -d ' '";
  auto r = run({"sh", "-c", script});
  EXPECT_TRUE(r.Ok());
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  // The newline is kept, so this text can be compared with the group id line, which ends in one
  // too. A leaked descriptor would put "open" into this first line.
  const std::string pid = r.out.substr(0, nl + 1);
  EXPECT_EQ(pid.find("open"), std::string::npos) << r.out;
  // The child leads a group of its own (ps may be missing; the deadline tests cover the rest).
  if (r.out.size() > nl + 1) {
    EXPECT_EQ(r.out.substr(nl + 1), pid);
  }
}

TEST(RunProcess, ProgramsThatCannotStartThrow) {
  TempDir dir;
  WriteFile(dir / "plain", "#!/bin/sh\n", 0644);
  ProcessOptions missingDir;
  missingDir.workDir = dir / "nowhere";
  // The start of the text tells the stage that failed: "chdir" for the working folder, "exec:" for
  // the lookup by name, "fork/exec" for starting the file that was named or found.
  EXPECT_EQ(errorText([&] { run({"true"}, missingDir); }),
            "chdir " + dir / "nowhere" + ": no such file or directory");
  EXPECT_EQ(errorText([&] { run({"velx-no-such-program"}); }),
            "exec: \"velx-no-such-program\": executable file not found in $PATH");
  auto plain = dir / "plain";
  EXPECT_EQ(errorText([&] { run({plain}); }), "fork/exec " + plain + ": permission denied");
  EXPECT_EQ(errorText([&] { run({"/nonexistent/x"}); }),
            "fork/exec /nonexistent/x: no such file or directory");
  EXPECT_EQ(errorText([&] { run({}); }), "exec: no command");
}

// A program only Windows has, named with what the run is for: the sentence that says so, as a
// ProgramNotFound; a path is not looked up, so it keeps the spawn's words.
TEST(RunProcess, AWindowsProgramThisComputerLacksIsNamed) {
  ProcessOptions o;
  o.windowsPurpose = "attaching SMB drives";
  EXPECT_EQ(errorText([&] { run({"velx-no-such.exe", "use"}, o); }),
            "attaching SMB drives needs Windows' velx-no-such.exe, which this computer does not "
            "have");
  try {
    run({"velx-no-such.exe"}, o);
  } catch (const ProgramNotFound& e) {
    EXPECT_EQ(e.program(), "velx-no-such.exe");
    EXPECT_TRUE(e.named());
  }
  EXPECT_EQ(errorText([&] { run({"/nonexistent/net.exe"}, o); }),
            "fork/exec /nonexistent/net.exe: no such file or directory");
}

// Puts one prog in bin and another in the folder itself, then makes that folder the current one,
// so relative and empty list entries do have something to find. The current folder belongs to the
// whole process; TearDown restores it before m_dir is destroyed.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(m_dir / "bin");
    WriteFile(m_dir / "bin/prog", "#!/bin/sh\necho hi\n", 0755);
    WriteFile(m_dir / "prog", "#!/bin/sh\necho hi\n", 0755);
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
  }
  void TearDown() override { std::filesystem::current_path(m_oldCwd); }

  TempDir m_dir;
  std::filesystem::path m_oldCwd;
};

TEST_F(LookPathTest, FindsThroughAbsoluteEntriesOnly) {
  auto bin = m_dir / "bin";
  EXPECT_EQ(LookPath("prog", "/nonexistent:" + bin), std::filesystem::path(m_dir / "bin/prog"));
  const std::string refused =
      "exec: \"prog\": cannot run executable found relative to current directory";
  // An empty entry stands for the current folder, so ":" + bin meets ./prog first. The refusal
  // comes at that match, even where an absolute entry that also holds prog follows it.
  for (std::string list : {std::string("bin"), std::string(":") + bin, std::string(""),
                           std::string("/nonexistent:.:") + bin}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(errorText([&] { LookPath("prog", list); }), refused);
  }
  EXPECT_EQ(errorText([&] { LookPath("nothing", bin); }),
            "exec: \"nothing\": executable file not found in $PATH");
  EXPECT_EQ(errorText([&] { LookPath("bin", m_dir.path()); }),
            "exec: \"bin\": executable file not found in $PATH");  // a folder is no program
  // A name with a slash is not searched for, so the empty list does not matter and the path comes
  // back as it was given.
  EXPECT_EQ(LookPath("./prog", ""), "./prog");
  EXPECT_EQ(errorText([&] { LookPath("./none", ""); }),
            "exec: \"./none\": stat ./none: no such file or directory");
  EXPECT_EQ(errorText([&] { LookPath("./bin", ""); }), "exec: \"./bin\": is a directory");
  WriteFile(m_dir / "plain", "", 0644);
  EXPECT_EQ(errorText([&] { LookPath("./plain", ""); }), "exec: \"./plain\": permission denied");
}

TEST_F(LookPathTest, RunProcessUsesThisProcesssPath) {
  ScopedEnv env;
  // PATH is changed in this process and not through envChanges, since the program is looked up
  // here before the child starts.
  env.Set("PATH", m_dir / "bin" + ":/usr/bin:/bin");
  EXPECT_EQ(run({"prog"}).out, "hi\n");
  env.Set("PATH", "bin:/usr/bin:/bin");
  EXPECT_EQ(errorText([&] { run({"prog"}); }),
            "exec: \"prog\": cannot run executable found relative to current directory");
  ProcessOptions o;
  o.workDir = "/";
  EXPECT_EQ(run({"./prog"}, o).out, "hi\n");  // found from our folder, not the child's
}

}  // namespace
}  // namespace velx::platform
