/*
 * Probes a Unix socket with AnotherAnswers and checks what it takes for a running agent. A
 * scripted peer on its own thread takes the connection, records the request and replies, so a case
 * sets one answer and then reads back what the probe sent. A second test forks a listener that
 * runs as another user; it needs root, and it checks the logged refusal as well as the returned
 * false.
 */
#include "agent/core/startup.h"

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(m_listener.get(), 1), 0);
    // The socket already listens when the thread starts, so a probe right after construction can
    // connect before accept is reached. The thread alone writes m_request until finish joins it,
    // which is why there is no lock.
    m_thread = std::thread([this, answer = std::move(answer)] {
      platform::Fd conn(::accept(m_listener.get(), nullptr, nullptr));
      char c = 0;
      while (::recv(conn.get(), &c, 1, 0) == 1) {
        m_request += c;
        if (c == '\n') break;
      }
      if (answer) ::send(conn.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
      // Holds the connection open after the answer, so a probe still waiting for a newline ends by
      // its own timeout and not by a close.
      while (::recv(conn.get(), &c, 1, 0) > 0) {
      }
    });
  }
  ~onePeer() { finish(); }

  // The bytes the prober sent, once it has closed its connection.
  std::string finish() {
    // The join returns only after a probe has connected and closed. The check lets the destructor
    // call this a second time.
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
  // The word "result" alone does not decide: the error whose message contains it has to be parsed
  // to be told apart. A valid result without its newline counts as an unfinished answer.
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
      {"an error that speaks of a result",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no \"result\" here"}})"
       "\n",
       false},
      {"not JSON", "\"result\" \"result\"\n", false},
      {"not an object", "[\"result\"]\n", false},
      {"no answer", std::nullopt, false},
  };
  // The cases without a newline or without an answer run until the timeout, so a short one keeps
  // the test quick.
  Settings quick;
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

TEST(AnotherAnswers, APeerOfAnotherUserIsNoAgentOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  velx::testing::TempDir tmp;
  const std::string path = tmp / "a.sock";
  platform::Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The parent binds and the child listens, because a Unix socket reports the user who called
  // listen to the side that connects.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, since a process that has given up root may no longer
  // change it. _exit keeps the child from running the test program's cleanup.
  if (child == 0) {
    // The system records the user that listens; it answers as an agent would.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 1) != 0) {
      ::_exit(2);
    }
    int conn = ::accept(listener.get(), nullptr, nullptr);
    char buf[256];
    if (::recv(conn, buf, sizeof buf, 0) > 0) {
      const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
      ::send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
    }
    ::_exit(0);
  }
  std::string logged;
  Logger log("", {[&](std::string_view entry) { logged += entry; }});
  // Until the child listens, the probe finds nothing; then it finds a stranger.
  bool answered = true;
  // The probe also returns false while nobody listens, so the loop waits for a log entry instead:
  // up to 200 tries with 10 ms between them, about two seconds of sleeping.
  for (int i = 0; i < 200 && logged.empty(); ++i) {
    answered = AnotherAnswers(path, Settings{}, log);
    if (logged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(answered);
  EXPECT_NE(logged.find(path + " is served by user 65534, not by an agent of this user"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace velx::agent
