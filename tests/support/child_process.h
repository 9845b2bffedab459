// Servers a test starts as children of its own (a display, a message bus): they end with the
// thread that started them, so a test that dies leaves none behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velx::testing {

// Starts argv (argv[0] looked up on PATH) with standard input, output and error on /dev/null
// and, when passFd >= 0, that descriptor as descriptor 3. The child gets SIGTERM when this
// thread ends. Returns its pid; throws when it cannot start.
pid_t SpawnQuiet(const std::vector<std::string>& argv, int passFd);

// Waits for pid until limit; true when it ended (and was reaped), with its status.
bool WaitChild(pid_t pid, std::chrono::steady_clock::duration limit, int* status);

// Ends pid: SIGTERM, and SIGKILL when it has not ended 5 s later.
void StopChild(pid_t pid);

// Reads from fd until a line break within limit; the line without it. Throws when the writer
// ended first or the limit passed.
std::string ReadLine(int fd, std::chrono::steady_clock::duration limit, const std::string& what);

}  // namespace velx::testing
