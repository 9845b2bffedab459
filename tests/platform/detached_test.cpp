/*
 * Starts real programs through StartDetached and judges them by the files they leave, since the
 * caller has no child to wait for. One test has a shell report its folder, session, input and open
 * descriptors; the other checks the exact message when a start fails.
 */
#include "platform/detached.h"

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/fd.h"
#include "support/temp_dir.h"

namespace velx::platform {
namespace {

using namespace std::chrono_literals;
using velx::testing::TempDir;

TEST(StartDetached, TheProgramRunsInASessionOfItsOwnAndLeavesNoChild) {
  TempDir dir;
  base::MkdirAll(dir / "work", 0700);
  Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  Fd open(::open("/dev/null", O_RDONLY));  // not close-on-exec: must not reach the program
  StartDetached({.argv = {"/bin/sh", "-c",
                          "pwd; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) in=$(cat)\" >&2; ls /proc/$$/fd; "
                          "echo done > ../finished"},
                 .workDir = dir / "work",
                 .outputFd = out.get()});
  // With WNOHANG a child still running would give 0 and a finished one its pid; -1 means there is
  // none.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left to reap";
  // Waits at most 500 times 10 ms, about five seconds. The shell creates this file last, so once
  // it exists the output is complete.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "finished"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string text = base::ReadFile(dir / "out");
  // Skips the four characters of "sid=", and the number ends at the next space.
  std::size_t sid = text.find("sid=") + 4;
  std::string session = text.substr(sid, text.find(' ', sid) - sid);
  EXPECT_NE(session, std::to_string(::getsid(0))) << text;
  // Its own folder, nothing on standard input, and no descriptor but 0, 1 and 2.
  EXPECT_EQ(text, dir / "work\nsid=" + session + " in=\n0\n1\n2\n");
}

TEST(StartDetached, FailuresToStartAreReported) {
  TempDir dir;
  struct Case {
    DetachedOptions options;
    std::string want;
  };
  for (const Case& c : {
           Case{{.argv = {dir / "none"}, .workDir = {}, .outputFd = -1},
                "fork/exec " + dir / "none" + ": no such file or directory"},
           Case{{.argv = {"/bin/true"}, .workDir = dir / "gone", .outputFd = -1},
                "chdir " + dir / "gone" + ": no such file or directory"},
       }) {
    SCOPED_TRACE(c.want);
    try {
      StartDetached(c.options);
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace velx::platform
