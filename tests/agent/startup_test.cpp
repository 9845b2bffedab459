/*
 * Checks AnotherAnswers against a real Unix socket: a scripted peer gives each reply of a table,
 * and the prober must say yes to a JSON-RPC result and no to an error, a reply without its
 * newline, silence or a socket that does not exist. The peer binds and listens before its thread
 * starts, so a probe can connect as soon as the constructor returns. The thread gathers the
 * request, which the test reads back through finish() once the probe is over.
 */
#include "agent/startup.h"

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

// A peer on a socket that takes one connection, reads one line and answers the given text (none:
// it keeps the connection open without a word) until the other side closes.
class onePeer {
 public:
  onePeer(const std::string& path, std::optional<std::string> answer) {
    m_listener.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // path must fit in sun_path together with its terminating zero, the extra byte copied here.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(m_listener.get(), 1), 0);
    m_thread = std::thread([this, answer = std::move(answer)] {
      platform::Fd conn(::accept(m_listener.get(), nullptr, nullptr));
      char c = 0;
      while (::recv(conn.get(), &c, 1, 0) == 1) {
        m_request += c;
        if (c == '\n') break;
      }
      if (answer) ::send(conn.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
      while (::recv(conn.get(), &c, 1, 0) > 0) {
      }
    });
  }
  ~onePeer() { finish(); }

  // The bytes the prober sent, once it has closed its connection.
  std::string finish() {
    // The join comes before the read of m_request, which the thread fills without a lock. It
    // returns once the prober has closed its end.
    if (m_thread.joinable()) m_thread.join();
    return m_request;
  }

 private:
  platform::Fd m_listener;
  std::thread m_thread;
  std::string m_request;
};

TEST(AnotherAnswers, OnlyAResultToAgentVersionCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool want;
  };
  const Case cases[] = {
      {"an agent",
       R"({"jsonrpc":"2.0","id":1,"result":{"version":"1.2.3"}})"
       "\n",
       true},
      {"an error answer",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})"
       "\n",
       false},
      {"an answer without its newline", R"({"jsonrpc":"2.0","id":1,"result":{}})", false},
      {"no answer", std::nullopt, false},
  };
  Settings quick;
  // The silent peer keeps its connection open, so that case lasts until this timeout ends it.
  quick.probeTimeout = std::chrono::milliseconds(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velx::testing::TempDir tmp;
    onePeer peer(tmp / "a.sock", c.answer);
    EXPECT_EQ(AnotherAnswers(tmp / "a.sock", quick), c.want);
    EXPECT_EQ(peer.finish(),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"agent.version\",\"params\":{}}\n");
  }
  velx::testing::TempDir tmp;
  EXPECT_FALSE(AnotherAnswers(tmp / "nothing.sock", quick));
}

}  // namespace
}  // namespace velx::agent
