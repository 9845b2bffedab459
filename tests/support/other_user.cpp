/*
 * Forks a child that gives up root and runs the step, while a pipe holds the constructor back
 * until the child reports ready or is gone. Wait and the destructor share m_code: once it holds a
 * value the child has been reaped, and its pid is neither signalled nor waited for again.
 */
#include "support/other_user.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velx::testing {

std::optional<std::string> AsOtherUser::Unavailable() {
  if (::geteuid() != 0) return "running a step as another user needs root";
  return std::nullopt;
}

AsOtherUser::AsOtherUser(std::function<int(const std::function<void()>& ready)> step) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  m_pid = ::fork();
  if (m_pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (m_pid == 0) {
    ::close(pipeFds[0]);
    // The groups change first, because after setuid the process has no right left to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGID) != 0 || ::setuid(kUID) != 0) ::_exit(2);
    int code = 1;
    try {
      code = step([fd = pipeFds[1]] {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
      });
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  // One byte once the step is ready; the end of the pipe when the child ends first.
  char byte = 0;
  // With the parent's write end closed, a child that exits early gives end of file here, not a
  // hang.
  while (::read(pipeFds[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(pipeFds[0]);
}

AsOtherUser::~AsOtherUser() {
  if (m_pid > 0 && !m_code) {
    ::kill(m_pid, SIGKILL);
    Wait();
  }
}

int AsOtherUser::Wait() {
  if (m_code) return *m_code;
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *m_code;
}

}  // namespace velx::testing
