// Starting a program that outlives its starter: detached from this process, its session and its
// terminal, never waited for, signalled or stopped by it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velx::platform {

struct DetachedOptions {
  // argv[0] is the program's path, used as given (no PATH lookup).
  std::vector<std::string> argv;
  // The program's working folder; empty: this process's.
  std::filesystem::path workDir;
  // Standard output and error both go to this descriptor (it stays open here; the caller closes
  // it); -1: /dev/null. Standard input is always /dev/null.
  int outputFd = -1;
};

// Starts the program in a session of its own (a double fork with setsid), so it is no child of
// this process and leaves no zombie here, with every other descriptor closed and default signal
// handling. Returns once it has started; throws base::Error in Go's words when it cannot
// ("fork/exec /x: no such file or directory", "chdir /nowhere: no such file or directory").
void StartDetached(const DetachedOptions& options);

}  // namespace velx::platform
