// The program's file: replacing it through the new and old names, the writability probe and
// the other copies on PATH.
#include "update/install.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errors.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace velx::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs f and gives back the text of the exception it throws, or "" when it returns, so an expected
// "" in the tests below stands for success. Something thrown that is no std::exception passes
// through and fails the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(exe, "old program", 0755); }
  TempDir dir;
  const std::string exe = dir / "velx";
};

TEST_F(ReplaceTest, PutsTheNewProgramInPlaceAndKeepsTheOldOne) {
  WriteFile(dir / ".velx.new", "left by an interrupted update");
  WriteFile(exe + ".old", "from the update before");
  ::umask(077);
  // Under umask 077 a file created with mode 0755 comes out as 0700, so the permissions below are
  // right only if Replace sets them itself. The umask belongs to the whole process, so it is set
  // to 022 for what runs later.
  Replace(exe, "new program");
  ::umask(022);
  EXPECT_EQ(ReadFile(exe), "new program");
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(ReadFile(exe + ".old"), "old program");
  EXPECT_FALSE(fs::exists(dir / ".velx.new"));
}

TEST_F(ReplaceTest, AFailedStepLeavesTheOldProgramInPlace) {
  struct Case {
    const char* label;
    std::vector<ReplaceStep> failing;
    std::string err;  // "" for success
    bool newLeft;
  };
  const std::string old = exe + ".old";
  // A refused link alone is no failure, since a copy takes its place; link and copy refused
  // together stop the update. A refused removal is not reported as such: the stale file keeps its
  // name, and the error comes from opening that name for the copy. A refused swap comes after
  // .velx.new is written, and that file stays behind.
  const Case cases[] = {
      {"no links on this file system: the old program is copied",
       {ReplaceStep::LinkOld},
       "",
       false},
      {"neither linked nor copied", {ReplaceStep::LinkOld, ReplaceStep::CopyOld},
       "cannot keep the old program as " + old + ": refused", false},
      {"a stale .old that cannot be removed", {ReplaceStep::RemoveOld},
       "cannot keep the old program as " + old + ": open " + old + ": file exists", false},
      {"the swap", {ReplaceStep::Swap}, "refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(exe, "old program", 0755);
    // Mode 0700 differs from the program's 0755, so the check on .old tells the kept program from
    // the stale file.
    WriteFile(old, "from the update before", 0700);
    ReplaceHook hook = [&](ReplaceStep step) {
      for (ReplaceStep f : c.failing) {
        if (f == step) throw base::Error("refused");
      }
    };
    EXPECT_EQ(failure([&] { Replace(exe, "new program", hook); }), c.err);
    EXPECT_EQ(ReadFile(exe), c.err.empty() ? "new program" : "old program");
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::exists(dir / ".velx.new"), c.newLeft);
    if (c.err.empty()) {
      EXPECT_EQ(ReadFile(old), "old program");
      EXPECT_EQ(fs::status(old).permissions(), fs::perms(0755));
    }
    fs::remove(dir / ".velx.new");
  }
}

// The update stopped by kill -9 before each of its steps, in a child process: whatever the
// moment, the program's name holds a program that runs (the old one until the swap, then the
// new one), and the next update goes through.
TEST_F(ReplaceTest, AKilledUpdateNeverLeavesTheProgramMissing) {
  const std::string oldProgram = "#!/bin/sh\necho old\n";
  const std::string newProgram = "#!/bin/sh\necho new\n";
  struct Case {
    ReplaceStep killAt;
    bool noLinks;  // the file system refuses hard links, so the old program is copied
    const char* runs;
  };
  // CopyOld is reached only after a refused link, so its case sets noLinks. Swap comes in both
  // forms, because .old is by then a link in one and a copy in the other. Done follows the swap,
  // hence the new program.
  const Case cases[] = {
      {ReplaceStep::WriteNew, false, "old"},  {ReplaceStep::RemoveOld, false, "old"},
      {ReplaceStep::LinkOld, false, "old"},   {ReplaceStep::CopyOld, true, "old"},
      {ReplaceStep::Swap, false, "old"},      {ReplaceStep::Swap, true, "old"},
      {ReplaceStep::Done, false, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << static_cast<int>(c.killAt)
                                      << (c.noLinks ? " without links" : ""));
    WriteFile(exe, oldProgram, 0755);
    WriteFile(exe + ".old", "from the update before", 0755);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework: it swallows what Replace throws and
    // leaves by _exit, which runs no exit handlers. Exit code 0 then fails the WIFSIGNALED check,
    // so a step that was never reached does not pass unnoticed.
    if (child == 0) {
      try {
        Replace(exe, newProgram, [&](ReplaceStep step) {
          if (c.noLinks && step == ReplaceStep::LinkOld) throw base::Error("no links here");
          if (step == c.killAt) ::raise(SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    testing::ProgramResult run = testing::RunProgram(exe, {});
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.out, std::string(c.runs) + "\n");

    // No hook this time: the update has to cope with whatever .velx.new and .old the killed one
    // left.
    Replace(exe, newProgram);
    EXPECT_EQ(testing::RunProgram(exe, {}).out, "new\n");
    EXPECT_FALSE(fs::exists(dir / ".velx.new"));
    fs::remove(exe + ".old");
  }
}

TEST_F(ReplaceTest, AFolderInTheWayOfTheNewFileFailsBeforeAnythingMoves) {
  // The folder inside makes .velx.new non-empty, so it cannot be removed like a stale file. This
  // step comes before .old is made, so neither name changes.
  fs::create_directories(dir / ".velx.new/x");
  EXPECT_EQ(failure([&] { Replace(exe, "new program"); }),
            "cannot write into " + dir.path() +
                " (try with sudo, or see `velx update --help` for the package-manager path): "
                "remove " +
                dir.path() + "/.velx.new: is a directory");
  EXPECT_EQ(ReadFile(exe), "old program");
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(ReplaceTest, CheckWritable) {
  EXPECT_EQ(failure([&] { CheckWritable(exe); }), "");
  EXPECT_FALSE(fs::exists(dir / ".velx.probe"));
  // The probe is opened as a file that must not exist yet, so one already there is enough for a
  // refusal.
  WriteFile(dir / ".velx.probe", "");
  EXPECT_EQ(failure([&] { CheckWritable(exe); }),
            "cannot replace " + exe + ": open " + dir.path() + "/.velx.probe: file exists");
}

TEST(OthersOnPathTest, ListsOtherCopiesOnceInPathOrder) {
  TempDir tmp;
  for (const char* d : {"self", "a", "b", "link", "folder", "none"}) fs::create_directory(tmp / d);
  for (const char* d : {"self", "a", "b"}) WriteFile(tmp / d + "/velx", "", 0755);
  fs::create_symlink(tmp / "a/velx", tmp / "link/velx");
  fs::create_directory(tmp / "folder/velx");
  testing::ScopedEnv env;
  // Eight entries give two results: none holds no velx, the empty entry between the colons adds
  // nothing, self is the program asked about, folder/velx is a directory, link/velx leads to
  // a/velx, and the second b repeats the first. b comes before a as on PATH, not by name.
  env.Set("PATH", tmp / "none:" + tmp / "b::" + tmp / "self:" + tmp / "folder:" + tmp / "a:" +
                      tmp / "link:" + tmp / "b");
  EXPECT_EQ(OthersOnPath(tmp / "self/velx"),
            (std::vector<std::string>{tmp / "b/velx", tmp / "a/velx"}));
}

}  // namespace
}  // namespace velx::update
