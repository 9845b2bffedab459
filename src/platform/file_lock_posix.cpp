/*
 * Opens the lock file and takes an exclusive flock on it through the descriptor the object owns.
 * Without a limit the kernel does the waiting; with one, the lock is tried without blocking, with
 * a 5 ms sleep between tries.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"

namespace velx::platform {

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  m_fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!m_fd) throw base::FileError("open", path, errno);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int how = limit.count() > 0 ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(m_fd.get(), how) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw base::FileError("lock", path, errno);
    // Checked only after a failed try, so even a 1 ms limit gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::Error(base::Sprintf("lock %s: held by another program for longer than %s",
                                      path.string(), base::FormatDuration(limit)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velx::platform
