/*
 * Checks UnixConnect, TcpConnect and the peer checks against real sockets that the tests open
 * themselves, so no outside server is needed. Listeners come from listenUnix inside a ShortTempDir
 * or from boundTcp on a port the kernel picks, and the Fd they return must stay alive while
 * connects are meant to reach it. Apart from the overlong path, the failing cases compare the
 * whole text of DialError, so its wording is part of what is checked.
 */
#include "platform/net.h"

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velx::platform {
namespace {

using namespace std::chrono_literals;

// A temporary folder with a short path: socket paths hold at most 107 bytes, and $TMPDIR (which
// the support's TempDir honours) may be long.
class ShortTempDir {
 public:
  ShortTempDir() {
    char name[] = "/tmp/vpXXXXXX";
    // mkdtemp replaces the six X's in name itself, so the array must be writable and the path may
    // be read only after the call.
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    m_path = name;
  }
  ~ShortTempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec; an exception leaving a destructor
    // would end the test program.
    std::filesystem::remove_all(m_path, ec);
  }
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

Fd listenUnix(const std::filesystem::path& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most 107 of the 108 bytes; addr starts zeroed, so the last byte stays NUL. The path
  // must therefore be short, as ShortTempDir makes it.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(s.get(), 4), 0);
  return s;
}

// A TCP socket bound to 127.0.0.1 and a free port; listening only when backlog is given.
Fd boundTcp(uint16_t& port, std::optional<int> backlog) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the kernel for a free port; getsockname then reads back
  // which one it chose.
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  if (backlog) {
    EXPECT_EQ(::listen(s.get(), *backlog), 0);
  }
  return s;
}

TEST(UnixConnect, MissingSocketFails) {
  ShortTempDir dir;
  auto path = dir.path() / "none.sock";
  try {
    UnixConnect(path, 1s);
    FAIL() << "connected to nothing";
  } catch (const DialError& e) {
    EXPECT_EQ(std::string(e.what()),
              "dial unix " + path.string() + ": connect: no such file or directory");
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_FALSE(e.timeout());
  }
}

TEST(UnixConnect, ReachesAListener) {
  ShortTempDir dir;
  auto path = dir.path() / "a.sock";
  Fd listener = listenUnix(path);
  Fd conn = UnixConnect(path, 1s);
  ASSERT_TRUE(conn);
  Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  ASSERT_EQ(::send(conn.get(), "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  ASSERT_EQ(::recv(peer.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(::fcntl(conn.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The descriptor handed back must block, however the connect kept to its time limit.
  EXPECT_EQ(::fcntl(conn.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A server whose backlog is full accepts slowly: the connect waits for room within its limit.
TEST(UnixConnect, WaitsForRoomInAFullBacklog) {
  ShortTempDir dir;
  auto path = dir.path() / "a.sock";
  Fd listener = listenUnix(path);
  // A second listen on the same socket changes its backlog, here from 4 to 0.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<Fd> waiting;
  // Fill the backlog (the kernel takes backlog + 1 connections).
  for (int i = 0; i < 8; ++i) {
    try {
      waiting.push_back(UnixConnect(path, 20ms));
    } catch (const DialError& e) {
      EXPECT_TRUE(e.timeout()) << e.what();
      EXPECT_EQ(std::string(e.what()), "dial unix " + path.string() + ": i/o timeout");
      break;
    }
  }
  // Fewer than 8 connections shows that the loop ended on a timeout and not by running out of
  // tries.
  ASSERT_LT(waiting.size(), 8u);
  // The accept after 50ms makes room while the connect below is already waiting. The thread uses
  // listener by reference, so it is joined before the test ends.
  std::thread acceptor([&] {
    std::this_thread::sleep_for(50ms);
    Fd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(taken);
  });
  EXPECT_TRUE(UnixConnect(path, 5s));
  acceptor.join();
}

TEST(PeerUID, NamesTheUserAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(PeerUID(a.get()), ::geteuid());
  EXPECT_TRUE(PeerIsThisUser(b.get()));
  // Not a socket: the system cannot tell.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Fd r(pipeEnds[0]), w(pipeEnds[1]);
  EXPECT_EQ(PeerUID(r.get()), std::nullopt);
  // An unknown peer counts as not this user: the missing uid turns into false, not into an error.
  EXPECT_FALSE(PeerIsThisUser(r.get()));
}

TEST(UnixConnect, RefusesAPathTooLong) {
  // 5 + 120 = 125 bytes, more than the 107 a socket path holds.
  std::string path = "/tmp/" + std::string(120, 'x');
  EXPECT_THROW(UnixConnect(path, 1s), DialError);
}

TEST(TcpConnect, ReachesAListener) {
  uint16_t port = 0;
  Fd listener = boundTcp(port, 4);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Fd conn = TcpConnect(host, port, 1s);
    EXPECT_TRUE(conn);
  }
}

TEST(TcpConnect, RefusalIsReported) {
  uint16_t port = 0;
  Fd bound = boundTcp(port, std::nullopt);  // bound, not listening: the kernel refuses
  try {
    TcpConnect("127.0.0.1", port, 1s);
    FAIL() << "connected to a closed port";
  } catch (const DialError& e) {
    EXPECT_EQ(std::string(e.what()),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }
}

TEST(TcpConnect, TimesOutOnAListenerThatNeverAnswers) {
  uint16_t port = 0;
  // A backlog of 0 whose queue is full: the kernel drops further connection requests.
  Fd listener = boundTcp(port, 0);
  std::vector<Fd> held;
  for (int i = 0; i < 16; ++i) {
    try {
      held.push_back(TcpConnect("127.0.0.1", port, 200ms));
    } catch (const DialError& e) {
      EXPECT_TRUE(e.timeout());
      EXPECT_EQ(std::string(e.what()),
                "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
      // The first timeout is the success of this test; getting through all 16 tries without one is
      // the failure.
      return;
    }
  }
  FAIL() << "every connection was accepted into the queue";
}

}  // namespace
}  // namespace velx::platform
