/*
 * Starts helper programs as child processes, waits for them with a deadline and ends them. A
 * caller spawns a program with the write end of a pipe as descriptor 3, reads one line from the
 * other end to learn that it is up, and later stops it by pid. No state is kept here: the pid and
 * the descriptors belong to the caller.
 */
#include "support/child_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velx::testing {
namespace {

using namespace std::chrono_literals;

// Applies to each signal in StopChild, which can thus take about ten seconds in all.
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

}  // namespace

pid_t SpawnQuiet(const std::vector<std::string>& argv, int passFd) {
  // The lookup and the argument list come before fork because both allocate: in the child, another
  // thread's heap lock could stay held forever.
  std::string program = findProgram(argv[0]);
  if (program.empty()) throw std::runtime_error(argv[0] + " is not on PATH");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before fork so that the child has a value to compare with getppid.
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
    // The death signal covers just a parent that ends after this call. One that ended earlier
    // shows as a changed getppid, and the child then leaves by itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  // A failed exec is not seen here: the child exits with 127 later.
  return pid;
}

bool WaitChild(pid_t pid, std::chrono::steady_clock::duration limit, int* status) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    // An error such as ECHILD also counts as ended, and status then keeps the caller's value.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void StopChild(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (WaitChild(pid, kEndLimit, &status)) return;
  ::kill(pid, SIGKILL);
  WaitChild(pid, kEndLimit, &status);
}

std::string ReadLine(int fd, std::chrono::steady_clock::duration limit, const std::string& what) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    char buf[256];
    ssize_t n = r > 0 ? ::read(fd, buf, sizeof buf) : 0;
    // Zero stands for a passed deadline as well as for end of file, so both end in the same
    // exception.
    if (n <= 0) throw std::runtime_error(what + " did not report how to reach it in time");
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.pop_back();
  return line;
}

}  // namespace velx::testing
