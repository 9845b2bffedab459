// A copy of a program under a name and in a folder of the test's choosing, started at once and
// running until something ends it, for tests that find and end processes by their program file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velx::testing {

class RunningCopy {
 public:
  // Copies program to file (its folder made when missing) and starts it with args.
  RunningCopy(const std::filesystem::path& file, std::vector<std::string> args,
              const std::filesystem::path& program = "/bin/sleep");
  // Kills it when still running and reaps it.
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  pid_t pid() const { return m_pid; }
  const std::filesystem::path& file() const { return m_file; }
  // Whether it has ended (reaping it then).
  bool ended();

 private:
  std::filesystem::path m_file;
  pid_t m_pid = -1;
  bool m_reaped = false;
};

}  // namespace velx::testing
