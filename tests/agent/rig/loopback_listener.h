// TCP listeners on 127.0.0.1 for the tests of busy ports and of the wait behind a forwarded
// port: a silent one that only queues connections, or one whose accepting task closes each
// connection at once or sends a byte first. The queue is the system's longest, so that the
// dials of a long test (more of them when a loaded machine makes some time out) never fill it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"

namespace velx::agent::testing {

struct listener {
  enum class Peer { silent, closes, sendsByte };

  // Listens on the highest free port of [first, last].
  listener(int first, int last, Peer peer = Peer::silent) {
    for (port = last; port >= first; --port) {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd.get(), SOMAXCONN) == 0) {
        break;
      }
    }
    if (port < first) {
      ADD_FAILURE() << "no free port in " << first << "-" << last;
      return;
    }
    if (peer == Peer::silent) return;
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    acceptor = std::thread([this, peer] {
      while (!stopping) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int c = ::accept(fd.get(), nullptr, nullptr);
        if (c < 0) continue;
        if (peer == Peer::sendsByte) (void)::send(c, "x", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~listener() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
  }

  // Whether a connection reached a silent listener since the last look (the kernel queues each).
  bool connected() {
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    bool any = false;
    for (int c; (c = ::accept(fd.get(), nullptr, nullptr)) >= 0;) {
      ::close(c);
      any = true;
    }
    return any;
  }
  void close() { fd.reset(); }

  int port = 0;
  platform::Fd fd;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
};

}  // namespace velx::agent::testing
