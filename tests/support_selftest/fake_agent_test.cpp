/*
 * Tests FakeAgent, a scripted JSON-RPC peer on a Unix socket, by sending it raw lines from a small
 * blocking client. Each test scripts answers by method name, sends requests and compares the
 * replies as text, so the order of fields in the expected strings matters. Between them the tests
 * cover scripted and built-in replies, the record of requests, held and delayed answers, events,
 * streams, closed connections and stopping.
 */
#include "support/fake_agent.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velx::testing {
namespace {

using namespace std::chrono_literals;

// A plain client of the fake's socket.
class client {
 public:
  explicit client(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is left alone, so the path stays terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Kept rather than asserted, because the last test expects a connection to fail.
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~client() { ::close(m_fd); }

  bool connected() const { return m_connected; }
  void send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A failed ASSERT leaves only this method, not the calling test.
    ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The bytes up to and including the next newline, or all that came before the connection
  // ended or the wait ran out; nullopt when nothing came at all.
  std::optional<std::string> line(std::chrono::milliseconds wait = 10s) {
    // Reads one byte at a time so that a second reply arriving with the first stays in the socket
    // for the next call. The wait applies to each byte, not to the whole line.
    std::string got;
    char c = 0;
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      if (::recv(m_fd, &c, 1, 0) != 1) break;
      got += c;
      if (c == '\n') break;
    }
    if (got.empty()) return std::nullopt;
    return got;
  }
  // How many bytes come before the connection goes quiet for a moment.
  std::size_t drain() {
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      // 200 ms without data, or the end of the connection, finishes the count.
      if (::poll(&p, 1, 200) <= 0) return total;
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  int m_fd;
  bool m_connected = false;
};

TEST(FakeAgentTest, AnswersFromItsScriptAndRecordsEachLine) {
  FakeAgent fake;
  fake.On("vm.status", AgentAnswer::Result({{"status", "Running"}}));
  // Next answers one call ahead of the standing On answer: the first vm.status below gets "busy",
  // the second "Running".
  fake.Next("vm.status", AgentAnswer::Error(-32002, "busy"));
  // A null result leaves the result field out, so the reply holds only jsonrpc and id.
  fake.On("hw.status", AgentAnswer::Result(nullptr));
  fake.On("junk", AgentAnswer::Raw("not json\n"));
  fake.SignedIn("a@example.test", "https://cp.example", "acme");
  client c(fake.Path());
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* request;
    const char* reply;
  };
  // The order matters: the first case uses up the Next answer, and the checks at the end pick
  // requests by index. vm.set_size has no script and gets the unknown-method error.
  const Case cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","method":"vm.status","params":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"busy"}})"},
      {R"({"id":2,"jsonrpc":"2.0","method":"vm.status"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"status":"Running"}})"},
      {R"({"id":"x","jsonrpc":"2.0","method":"hw.status"})", R"({"jsonrpc":"2.0","id":"x"})"},
      {R"({"id":4,"jsonrpc":"2.0","method":"junk"})", "not json"},
      {R"({"id":5,"jsonrpc":"2.0","method":"vm.set_size","params":{"cpus":4}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"unknown method vm.set_size"}})"},
      {R"({"id":6,"jsonrpc":"2.0","method":"auth.status"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"api":"https://cp.example","email":"a@example.test","signed_in":true,"tenant":"acme"}})"},
      {"{oops", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    c.send(std::string(k.request) + "\n");
    EXPECT_EQ(c.line(), std::string(k.reply) + "\n");
  }
  std::vector<AgentRequest> got = fake.Requests();
  // The line that does not parse is recorded too, with an empty method, so there is one record for
  // each case.
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].line, cases[0].request);
  EXPECT_EQ(got[4].method, "vm.set_size");
  EXPECT_EQ(got[4].params, nlohmann::json({{"cpus", 4}}));
  EXPECT_EQ(got[2].id, "x");
  EXPECT_EQ(got[6].method, "");
  EXPECT_EQ(got[6].connection, 0u);
}

TEST(FakeAgentTest, HeldAnswersGoOutInTheOrderReleasedAndEventsReachSubscribers) {
  FakeAgent fake;
  fake.On("slow", AgentAnswer::Result({{"ok", true}}).Held());
  client events(fake.Path());
  events.send(R"({"id":1,"jsonrpc":"2.0","method":"events.subscribe"})" "\n");
  // Reading this reply first makes sure the agent has taken this connection, number 0, before c
  // connects as number 1, which Send uses at the end.
  EXPECT_EQ(events.line(), R"({"jsonrpc":"2.0","id":1,"result":{"subscribed":true}})" "\n");
  client c(fake.Path());
  c.send(R"({"id":1,"jsonrpc":"2.0","method":"slow"})" "\n"
         R"({"id":2,"jsonrpc":"2.0","method":"slow"})" "\n");
  // Three requests are the subscription and two slow ones. Without this wait, the silence checked
  // next could just mean they had not arrived.
  ASSERT_TRUE(fake.WaitForRequests(3));
  EXPECT_EQ(c.line(100ms), std::nullopt) << "held";
  // Releasing id 2 before id 1 shows that replies follow the releases, not the requests.
  fake.Release(2);
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})" "\n");
  fake.Release(1);
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})" "\n");

  // Two clients are connected, but only one subscribed, so the event counts one receiver.
  EXPECT_EQ(fake.Event("vm.changed", {{"exists", true}}), 1u) << "only the subscriber";
  EXPECT_EQ(events.line(), R"({"jsonrpc":"2.0","result":{"exists":true},"event":"vm.changed"})" "\n");
  fake.Send(1, "unasked\n");
  EXPECT_EQ(c.line(), "unasked\n");
}

TEST(FakeAgentTest, DelaysClosesStreamsAndStops) {
  FakeAgent fake;
  fake.On("late", AgentAnswer::Result(nullptr).After(150ms));
  fake.On("close", AgentAnswer::Close());
  fake.On("quiet", AgentAnswer::Silence());
  fake.On("flood", AgentAnswer::Stream(1 << 20));
  {
    client c(fake.Path());
    // Taken before the send, so the measured time includes the agent's whole delay.
    const auto start = std::chrono::steady_clock::now();
    c.send(R"({"id":1,"method":"late"})" "\n");
    EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":1})" "\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
  // Leaving the block above destroyed c and closed its socket, which is the one close waited for.
  ASSERT_TRUE(fake.WaitForClosed(1)) << "the client's close is counted";
  {
    client c(fake.Path());
    c.send(R"({"id":1,"method":"close"})" "\n");
    EXPECT_EQ(c.line(), std::nullopt);
  }
  {
    client c(fake.Path());
    c.send(R"({"id":1,"method":"quiet"})" "\n");
    // The agent keeps quiet here and the 100 ms run out, so the default wait of 10 s would only
    // slow the test.
    EXPECT_EQ(c.line(100ms), std::nullopt);
  }
  {
    client c(fake.Path());
    c.send(R"({"id":1,"method":"flood"})" "\n");
    // 1 << 20 is 1,048,576 bytes, at least 16 reads of drain's 65,536-byte buffer.
    EXPECT_EQ(c.drain(), std::size_t{1} << 20);
  }
  // One connection for each of the four blocks above.
  EXPECT_EQ(fake.Connections(), 4u);
  fake.Stop();
  // Stop leaves the socket's file in place, so the connection below fails because nothing listens
  // and not because the path is gone.
  EXPECT_TRUE(std::filesystem::exists(fake.Path()));
  EXPECT_FALSE(client(fake.Path()).connected());
}

}  // namespace
}  // namespace velx::testing
