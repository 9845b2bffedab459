// Stream connections with a time limit. The returned descriptor is blocking and
// close-on-exec; callers that poll set O_NONBLOCK themselves. Writes to a socket should use
// MSG_NOSIGNAL.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/errors.h"
#include "platform/fd.h"

namespace velx::platform {

// A connection that could not be made, in Go's words: "dial unix /tmp/a.sock: connect: no
// such file or directory", "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout", "dial tcp: lookup nohost: no such host".
class DialError : public base::Error {
 public:
  // err is the errno value; ETIMEDOUT when the time limit ran out, 0 for a failed lookup.
  DialError(const std::string& message, int err, bool timeout)
      : base::Error(message), m_errno(err), m_timeout(timeout) {}

  int code() const noexcept { return m_errno; }
  bool timeout() const noexcept { return m_timeout; }

 private:
  int m_errno;
  bool m_timeout;
};

// Connects to the Unix stream socket at path. A limit of zero or less means none.
Fd UnixConnect(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Whether the connected socket fd stays silent for wait: nothing arrives and the peer neither
// closes nor resets it. What arrives first (one byte at most) is read and dropped.
bool StaysSilent(int fd, std::chrono::milliseconds wait);

// Connects to host (a name or an address, IPv4 or IPv6) and port over TCP, trying each
// address the name resolves to in turn within the one limit (zero or less: none); the error
// is the first address's. The name lookup itself is not bounded by the limit.
Fd TcpConnect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);

// The user id of the process at the other end of a connected Unix socket, as the system recorded
// it when that process connected or listened (SO_PEERCRED); nullopt when the system cannot tell.
// The one check of a socket's peer: the agent serves only its own user, and a client talks
// only to an agent of its own user.
std::optional<uid_t> PeerUID(int fd);

// Whether PeerUID(fd) is this process's effective user id.
bool PeerIsThisUser(int fd);

// One address of a network interface.
struct InterfaceAddress {
  std::string ip;        // "192.168.1.20", "fe80::1"
  int prefixLength = 0;  // of its netmask: 24, 64
  bool v6 = false;
};

// A network interface and its IPv4 and IPv6 addresses, in the system's order.
struct NetInterface {
  std::string name;  // "eth0", "lo"
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The computer's network interfaces (getifaddrs), each once, in the order the system first
// names them; an interface without an address is listed too. Throws base::Error when the
// system cannot list them.
std::vector<NetInterface> InterfaceAddresses();

// What callers that list interfaces take, so that tests give them a list of their own.
using InterfaceLister = std::vector<NetInterface> (*)();

}  // namespace velx::platform
