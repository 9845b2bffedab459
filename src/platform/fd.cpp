#include "platform/fd.h"

#include <unistd.h>

namespace velx::platform {

void Fd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

}  // namespace velx::platform
