/*
 * Starts an X server as a child and points this process's environment at it. The constructor gives
 * Xvfb the write end of a pipe, reads the display number from the other end and only then sets the
 * variables. On destruction the child is stopped first, then the ScopedEnv member restores the
 * environment.
 */
#include "support/xvfb.h"

#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velx::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 10s;

}  // namespace

bool SandboxStarts() {
  try {
    // Only exit code 0 from "true" inside the new namespaces counts as a start; a failed spawn, a
    // timeout or another exit gives false.
    pid_t pid = SpawnQuiet({"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                            "--dev", "/dev", "--proc", "/proc", "true"},
                           -1);
    int status = 0;
    if (!WaitChild(pid, kStartLimit, &status)) {
      StopChild(pid);
      return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

Xvfb::Xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb");
  try {
    m_pid = SpawnQuiet(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);

  // Xvfb writes the number of the display it took, and a line break, once it accepts clients.
  std::string number;
  // This process's write end is closed by now, so it cannot hold the pipe open if Xvfb exits
  // early.
  try {
    number = ReadLine(fds[0], kStartLimit, "Xvfb");
  } catch (...) {
    ::close(fds[0]);
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    StopChild(m_pid);
    throw;
  }
  ::close(fds[0]);
  m_display = ":" + number;

  m_env.Set("DISPLAY", m_display)
      .Set("GDK_BACKEND", "x11")
      .Set("NO_AT_BRIDGE", "1")
      .Set("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
      .Unset("WAYLAND_DISPLAY");
  if (!SandboxStarts()) m_env.Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
}

Xvfb::~Xvfb() {
  if (m_pid > 0) StopChild(m_pid);
}

}  // namespace velx::testing
