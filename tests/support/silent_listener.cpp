/*
 * Binds a Unix stream socket to a path and listens without accepting, so clients connect and then
 * wait in vain. TakeConnections empties the backlog and counts it; the destructor closes the
 * socket and removes its file.
 */
#include "support/silent_listener.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velx::testing {

// Room for every connection a test makes; the kernel completes each one without an accept.
constexpr int kBacklog = 128;

SilentListener::SilentListener(std::string path) : m_path(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator has to fit too, hence >=: with 108 bytes the longest path is 107.
  if (m_path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_fd, kBacklog) != 0) {
    // Copied before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(m_fd);
    throw std::runtime_error("listen on " + m_path + ": " + why);
  }
}

int SilentListener::TakeConnections() {
  int taken = 0;
  // The listening socket is non-blocking, so an empty backlog makes accept4 return -1 and ends the
  // loop.
  for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    ::close(fd);
    ++taken;
  }
  return taken;
}

SilentListener::~SilentListener() {
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

}  // namespace velx::testing
