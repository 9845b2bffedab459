// The processes of this computer, for ending programs by their program file: a snapshot of
// process ids with their image names, and a process held by a descriptor of its own (a pidfd),
// so that neither reading its program file nor signalling it can reach another process that
// got the same id in between.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/fd.h"

namespace velx::platform {

struct ProcessEntry {
  int pid = 0;
  // The base name of the program file (the target of /proc/<pid>/exe), without the system's
  // " (deleted)" mark of a file removed or replaced since the process started.
  std::string imageName;
};

// The base name of the program file process pid runs (the target of /proc/<pid>/exe, without the
// deleted mark); "" when there is no such process or its program file cannot be read. A lookup by
// number only: to end a process by its program, hold it first (HeldProcess) and read its
// ProgramPath, so the number cannot pass to another process in between.
std::string processImage(int pid);

// The processes whose program file this process may read (kernel threads, zombies and, unless
// privileged, other users' processes are not listed), in /proc's order. Throws base::Error when
// /proc cannot be read.
std::vector<ProcessEntry> ListProcesses();

// A process held open. Once held, the id cannot pass to another process: a reused id is never
// read or signalled.
class HeldProcess {
 public:
  // nullopt when there is no such process or it cannot be opened.
  static std::optional<HeldProcess> Open(int pid);

  int pid() const { return m_pid; }
  // The full path of its program file, without the " (deleted)" mark; nullopt when it has ended
  // or the path cannot be read.
  std::optional<std::filesystem::path> ProgramPath() const;
  // Ends it with SIGKILL; false when the signal could not be sent.
  bool Kill() const;
  // Whether it ended within timeout; the wait stops early, with false, when ctx ends.
  bool WaitEnded(const base::Context& ctx, std::chrono::milliseconds timeout) const;

 private:
  HeldProcess(Fd fd, int pid) : m_fd(std::move(fd)), m_pid(pid) {}
  Fd m_fd;
  int m_pid = 0;
};

}  // namespace velx::platform
