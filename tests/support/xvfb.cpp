#include "support/xvfb.h"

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
constexpr auto kEndLimit = 5s;

// The full path of a program on PATH; "" when there is none.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return "";
}

// Starts argv with standard input and output on /dev/null and, when passFd >= 0, that
// descriptor as descriptor 3. The child is ended when this thread ends, so a test that dies
// leaves no server behind. Returns the child's pid; throws when it cannot start.
pid_t spawnQuiet(const std::vector<std::string>& argv, int passFd) {
  std::string program = findProgram(argv[0]);
  if (program.empty()) throw std::runtime_error(argv[0] + " is not on PATH");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
      ::_exit(127);
    }
    // dup2 onto itself keeps close-on-exec, so that case clears it by hand.
    if (passFd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : passFd >= 0 && ::dup2(passFd, 3) < 0) {
      ::_exit(127);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for pid until limit; true when it ended (and was reaped), with its status.
bool waitFor(pid_t pid, std::chrono::steady_clock::duration limit, int* status) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (waitFor(pid, kEndLimit, &status)) return;
  ::kill(pid, SIGKILL);
  waitFor(pid, kEndLimit, &status);
}

}  // namespace

bool SandboxStarts() {
  try {
    pid_t pid = spawnQuiet({"bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                            "--dev", "/dev", "--proc", "/proc", "true"},
                           -1);
    int status = 0;
    if (!waitFor(pid, kStartLimit, &status)) {
      stop(pid);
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
    m_pid = spawnQuiet(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);

  // Xvfb writes the number of the display it took, and a line break, once it accepts clients.
  std::string number;
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    char buf[32];
    ssize_t n = r > 0 ? ::read(fds[0], buf, sizeof buf) : 0;
    if (n <= 0) {
      ::close(fds[0]);
      stop(m_pid);
      throw std::runtime_error("Xvfb did not report a display within 10 s");
    }
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  number.pop_back();
  m_display = ":" + number;

  m_env.Set("DISPLAY", m_display)
      .Set("GDK_BACKEND", "x11")
      .Set("NO_AT_BRIDGE", "1")
      .Set("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
      .Unset("WAYLAND_DISPLAY");
  if (!SandboxStarts()) m_env.Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
}

Xvfb::~Xvfb() {
  if (m_pid > 0) stop(m_pid);
}

}  // namespace velx::testing
