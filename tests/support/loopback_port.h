// A TCP socket on 127.0.0.1 and a port the kernel picks, held for as long as the object lives:
// bound only, it refuses connections; listening, it queues them and never accepts, a peer that
// takes a connection and then neither reads nor answers.
#pragma once

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velx::testing {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(m_fd, 4) != 0) ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (m_fd >= 0) ::close(m_fd);
      throw std::runtime_error("LoopbackPort: cannot bind 127.0.0.1");
    }
    m_port = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { ::close(m_fd); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int fd() const { return m_fd; }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace velx::testing
