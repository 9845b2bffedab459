// An exclusive advisory lock (flock) on a file, for writers in several processes that must take
// turns. The file stays in place afterwards: removing it would let a later writer lock a new file
// while an earlier one still holds the old.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/fd.h"

namespace velx::platform {

class FileLock {
 public:
  // Opens or makes the file (0600) and waits for the lock; with a limit above zero, at most that
  // long ("lock <path>: held by another program for longer than <limit>"). Failures throw.
  explicit FileLock(const std::filesystem::path& path,
                    std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

 private:
  Fd m_fd;  // closing it lets go of the lock
};

}  // namespace velx::platform
