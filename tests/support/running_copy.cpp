/*
 * Copies a program, starts the copy and keeps its pid until it is reaped. The destructor and ended
 * share m_reaped, so a reaped pid, which the system may reuse, is never signalled.
 */
#include "support/running_copy.h"

#include <csignal>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velx::testing {

RunningCopy::RunningCopy(const std::filesystem::path& file, std::vector<std::string> args,
                         const std::filesystem::path& program)
    : m_file(file) {
  std::filesystem::create_directories(file.parent_path());
  // Throws when file already exists, so each copy needs a path of its own.
  std::filesystem::copy_file(program, file);
  args.insert(args.begin(), file.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns once the child runs the copy, so its program file is the copy from here.
  if (::posix_spawn(&m_pid, file.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + file.string());
  }
}

RunningCopy::~RunningCopy() {
  if (m_reaped) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

bool RunningCopy::ended() {
  // WNOHANG returns 0 while the process still runs, which leaves m_reaped false.
  if (!m_reaped) m_reaped = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
  return m_reaped;
}

}  // namespace velx::testing
