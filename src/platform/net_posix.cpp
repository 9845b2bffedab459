/*
 * Opens Unix and TCP stream sockets under a time limit and answers questions about connected ones.
 * Both dialers turn the limit into a fixed moment with deadlineAfter, create a non-blocking socket
 * and hand it to connectBefore, which waits with poll and makes the socket blocking again on
 * success. A failed attempt comes back as a Failure and not as an exception, so the dialer can
 * retry it, go on to the next address or throw it as a DialError.
 */
#include "platform/net.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errno_text.h"

namespace velx::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Failure {
  int err = 0;
  bool timeout = false;
  std::string op;  // "connect", "socket", ...
};

// A timeout leaves out the step that failed: "<what>: i/o timeout", against "<what>: connect:
// connection refused".
std::string failureText(const std::string& what, const Failure& f) {
  if (f.timeout) return what + ": i/o timeout";
  return what + ": " + f.op + ": " + ErrnoText(f.err);
}

// Connects fd (non-blocking) to addr before deadline, then makes it blocking again.
std::optional<Failure> connectBefore(int fd, const sockaddr* addr, socklen_t len,
                                     std::optional<Clock::time_point> deadline) {
  if (::connect(fd, addr, len) == 0) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::nullopt;
  }
  // After these three the connection goes on being made in the background, so it is waited for
  // below; a second connect would only report that one is under way. Anything else is final for
  // this attempt, including the EAGAIN that UnixConnect retries.
  if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) {
    return Failure{errno, false, "connect"};
  }
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would count as run out too
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Failure{ETIMEDOUT, true, "connect"};
      // poll takes an int; a longer limit is waited for in slices of 2^30 ms (about 12 days), the
      // loop working out the rest anew.
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{errno, false, "poll"};
    if (n == 0) continue;  // the deadline check above decides
    break;
  }
  // poll reports the socket as writable whether the connection was made or refused; only SO_ERROR
  // tells the two apart.
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) {
    return Failure{errno, false, "getsockopt"};
  }
  if (soErr != 0) return Failure{soErr, false, "connect"};
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::nullopt;
}

// A fixed moment rather than a duration, so that retries and further addresses share one limit
// instead of each starting it again. nullopt means no limit.
std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

std::string hostPort(const sockaddr* sa, uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

std::optional<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

// An unknown peer counts as another user.
bool PeerIsThisUser(int fd) {
  std::optional<uid_t> uid = PeerUID(fd);
  return uid && *uid == ::geteuid();
}

Fd UnixConnect(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto deadline = deadlineAfter(timeout);
  const std::string what = "dial unix " + path.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path must leave room for its closing zero byte; a longer one is refused here, before the
  // copy below could run past sun_path.
  if (p.empty() || p.size() >= sizeof addr.sun_path) {
    throw DialError(what + ": connect: invalid argument (a socket path holds at most " +
                        std::to_string(sizeof addr.sun_path - 1) + " bytes)",
                    EINVAL, false);
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw DialError(failureText(what, {errno, false, "socket"}), errno, false);
  // The length covers the path and its zero byte, not the whole struct: "/tmp/a.sock" counts 11 +
  // 1 bytes after the family field. The zero itself comes from addr's initialisation.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  for (;;) {
    auto f = connectBefore(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len, deadline);
    if (!f) return fd;
    // The server's backlog is full: it accepts slowly (QEMU's monitor takes one client at a
    // time). A blocking connect would wait for room; this one tries again until its limit.
    if (f->err == EAGAIN && !f->timeout) {
      // connectBefore returns EAGAIN without looking at the deadline, so it is checked here;
      // otherwise a server that stays full would be retried for good.
      if (deadline && Clock::now() >= *deadline) f = Failure{ETIMEDOUT, true, "connect"};
      if (!f->timeout) {
        auto pause = std::chrono::milliseconds(5);
        if (deadline) {
          // The last pause is cut to the time left: with 2 ms to go it sleeps 2 ms, not 5.
          pause = std::min(pause,
                           std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
        }
        std::this_thread::sleep_for(pause);
        continue;
      }
    }
    throw DialError(failureText(what, *f), f->err, f->timeout);
  }
}

Fd TcpConnect(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = deadlineAfter(timeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  // Go's dialer accepts a bracketed IPv6 host only inside "host:port"; take both forms.
  std::string name(host);
  // getaddrinfo does not take the brackets: "[::1]" is looked up as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its reason in errno; the other results are getaddrinfo's own codes,
    // not errno values, so the error then carries 0.
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                           : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    throw DialError("dial tcp: lookup " + name + ": " + why, rc == EAI_SYSTEM ? errno : 0, false);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(list, ::freeaddrinfo);

  // Kept until every address has failed: when the first is refused and the second unreachable, the
  // caller reads of the refusal.
  std::optional<DialError> first;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const std::string what = "dial tcp " + hostPort(ai->ai_addr, port);
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    std::optional<Failure> f;
    if (!fd) {
      f = Failure{errno, false, "socket"};
    } else {
      f = connectBefore(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline);
    }
    if (!f) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as Go's dialer does
      return fd;
    }
    if (!first) first.emplace(failureText(what, *f), f->err, f->timeout);
    // The deadline is shared, so no time is left for the addresses after this one.
    if (f->timeout) break;
  }
  if (first) throw *first;
  throw DialError("dial tcp: lookup " + name + ": no such host", 0, false);
}

// A close or reset by the peer also wakes poll, so it ends the silence just as data does; so does
// a poll error other than EINTR.
bool StaysSilent(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Never negative, which poll would take as no limit. A wait of 0 still looks once at what has
    // arrived already.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      char byte = 0;
      (void)::recv(fd, &byte, 1, MSG_DONTWAIT);
    }
    return false;
  }
}

}  // namespace velx::platform
