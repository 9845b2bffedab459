#include "agent/server/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "rig/serving_agent.h"
#include "support/temp_dir.h"

namespace velx::agent {
namespace {

using testing::lineClient;
using testing::ServingAgent;

// The address of a Unix socket at path, for a test's own bind or connect.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Handlers that wait until the test lets them go, counting how many have started.
struct gate {
  void enter() {
    std::unique_lock lock(mu);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released > 0; });
    --released;
  }
  void waitStarted(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, testing::kPatience, [&] { return started >= n; }))
        << started << " started";
  }
  void release(int n) {
    std::lock_guard lock(mu);
    released += n;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
};

class ServerTest : public ServingAgent {
 protected:
  void SetUp() override {
    ServingAgent::SetUp();
    beforeServe = [this](Agent& a) {
      a.addLocal("test.null", [](const base::Context&, const base::Json&) { return nullptr; });
      a.addLocal("test.block", [this](const base::Context&, const base::Json& params) {
        blocked.enter();
        return base::OrderedJson(params.value("n", 0));
      });
    };
  }
  gate blocked;
};

TEST_F(ServerTest, FramesRequestsAndReplies) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another
    std::string want;                 // the reply line; empty: no reply
    bool prefixOnly = false;          // want is the reply's beginning
  };
  const Case cases[] = {
      {"a blank line", {"\n"}, ""},
      {"a line of blanks", {" \t  \n"}, ""},
      {"not JSON",
       {"{\"jsonrpc\":\n"},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"not JSON: )",
       true},
      {"not an object",
       {"[]\n"},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"not JSON: )",
       true},
      {"params a list",
       {R"({"jsonrpc":"2.0","id":2,"method":"test.null","params":[1]})"
        "\n"},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"not JSON: )",
       true},
      {"method not a text",
       {R"({"jsonrpc":"2.0","id":3,"method":7})"
        "\n"},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"not JSON: )",
       true},
      {"no jsonrpc",
       {R"({"id":4,"method":"test.null"})"
        "\n"},
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"jsonrpc 2.0 with a method, please"}})"},
      {"another jsonrpc",
       {R"({"jsonrpc":"1.0","id":5,"method":"test.null"})"
        "\n"},
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"jsonrpc 2.0 with a method, please"}})"},
      {"no method",
       {R"({"jsonrpc":"2.0","id":6})"
        "\n"},
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"jsonrpc 2.0 with a method, please"}})"},
      {"an unknown method",
       {R"({"jsonrpc":"2.0","id":7,"method":"no.such"})"
        "\n"},
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method no.such"}})"},
      {"a null result and a text id",
       {R"({"jsonrpc":"2.0","id":"seven","method":"test.null"})"
        "\n"},
       R"({"jsonrpc":"2.0","id":"seven"})"},
      {"no id",
       {R"({"jsonrpc":"2.0","method":"test.null","params":null})"
        "\n"},
       R"({"jsonrpc":"2.0"})"},
      {"a null id",
       {R"({"jsonrpc":"2.0","id":null,"method":"test.null"})"
        "\n"},
       R"({"jsonrpc":"2.0"})"},
      {"ids as read",
       {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"test.null"})"
        "\n"},
       R"({"jsonrpc":"2.0","id":12345678901234567890})"},
      {"a carriage return before the newline",
       {R"({"jsonrpc":"2.0","id":1.5,"method":"test.block","params":{"n":3}})"
        "\r\n"},
       R"({"jsonrpc":"2.0","id":1.5,"result":3})"},
      {"a line in pieces",
       {R"({"jsonrpc":"2.0","id":8,)", R"("method":"events.subscribe"})", "\n"},
       R"({"jsonrpc":"2.0","id":8,"result":{"subscribed":true}})"},
  };
  blocked.release(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lineClient client(socketPath);
    for (const std::string& piece : c.pieces) ASSERT_TRUE(client.send(piece));
    if (c.want.empty()) {
      // Nothing was answered: the next line is the reply to the next request.
      EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":"next","method":"test.null"})"),
                base::ParseJSON(R"({"jsonrpc":"2.0","id":"next"})"));
      continue;
    }
    auto line = client.readLine();
    ASSERT_TRUE(line);
    if (c.prefixOnly) {
      EXPECT_EQ(line->substr(0, c.want.size()), c.want);
      EXPECT_GT(line->size(), c.want.size() + 3) << *line;  // the decoder's explanation
    } else {
      EXPECT_EQ(*line, c.want);
    }
  }
}

TEST_F(ServerTest, ReadsLinesUpTo8MiBAndEndsTheConnectionAfterLonger) {
  start();
  auto requestOfLength = [](std::size_t total) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"test.null","params":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail + "\n";
  };
  lineClient fits(socketPath);
  ASSERT_TRUE(fits.send(requestOfLength(kMaxLineBytes)));
  EXPECT_EQ(fits.readLine(), R"({"jsonrpc":"2.0","id":1})");
  // The buffer shrinks back and the connection goes on.
  EXPECT_EQ(fits.call(R"({"jsonrpc":"2.0","id":2,"method":"test.null"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":2})"));

  lineClient tooLong(socketPath);
  tooLong.send(requestOfLength(kMaxLineBytes + 1));  // may fail once the agent has closed
  EXPECT_EQ(tooLong.readLine(), std::nullopt);
  // Other connections are served on.
  EXPECT_EQ(fits.call(R"({"jsonrpc":"2.0","id":3,"method":"test.null"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":3})"));
}

TEST_F(ServerTest, RunsSixteenRequestsOfAConnectionAtOnceAndReadsNoFurtherUntilOneEnds) {
  start();
  lineClient client(socketPath);
  std::string requests;
  for (int i = 1; i <= kRequestSlots + 1; ++i) {
    requests += base::Sprintf(
                    R"({"jsonrpc":"2.0","id":%d,"method":"test.block","params":{"n":%d}})", i, i) +
                "\n";
  }
  // Read only once a slot is free: its error reply shows when the reader got to it.
  requests += "not JSON\n";
  ASSERT_TRUE(client.send(requests));
  blocked.waitStarted(kRequestSlots);

  blocked.release(1);
  base::Json first = client.readJson();
  EXPECT_TRUE(first.contains("result")) << first.dump();
  blocked.waitStarted(kRequestSlots + 1);
  base::Json second = client.readJson();
  EXPECT_EQ(second["error"]["code"], kCodeParse) << second.dump();

  blocked.release(kRequestSlots);
  std::vector<int> ids{first["id"].get<int>()};
  for (int i = 0; i < kRequestSlots; ++i) ids.push_back(client.readJson()["id"].get<int>());
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i <= kRequestSlots; ++i) EXPECT_EQ(ids[i], i + 1);
}

TEST_F(ServerTest, RunsABurstAtOnceOnAConnectionWhoseTaskWaitsForWork) {
  start();
  std::string burst;
  for (int i = 1; i <= kRequestSlots; ++i) {
    burst += base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"test.block","params":{"n":%d}})",
                           i, i) +
             "\n";
  }
  int started = 0;
  for (int round = 1; round <= 32; ++round) {
    SCOPED_TRACE(round);
    lineClient client(socketPath);
    // One request answered alone leaves one task waiting for work; the burst that follows must
    // still find a task for each of its requests, not queue behind that one.
    blocked.release(1);
    ASSERT_TRUE(
        client.call(R"({"jsonrpc":"2.0","id":0,"method":"test.block"})").contains("result"));
    ++started;
    ASSERT_TRUE(client.send(burst));
    started += kRequestSlots;
    blocked.waitStarted(started);
    if (HasFailure()) {
      blocked.release(2 * kRequestSlots);  // so that the agent can stop
      return;
    }
    blocked.release(kRequestSlots);
    for (int i = 0; i < kRequestSlots; ++i) ASSERT_TRUE(client.readJson().contains("result"));
  }
}

TEST_F(ServerTest, ALongAnswerDoesNotHoldUpTheNextRequestOfItsConnection) {
  start();
  lineClient client(socketPath);
  // Answered by the task that read it, which keeps the reading while it answers.
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"test.block","params":{"n":1}})"
                          "\n"));
  blocked.waitStarted(1);
  // The next request comes only once the first runs: another task must have taken the reading.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":2,"method":"test.null"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":2})"));
  blocked.release(1);
  EXPECT_EQ(client.readJson(), base::ParseJSON(R"({"jsonrpc":"2.0","id":1,"result":1})"));
  // And the connection reads on after both.
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":3,"method":"test.null"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":3})"));
}

TEST_F(ServerTest, AnswersWhatAClientSentBeforeClosingItsSide) {
  start();
  lineClient client(socketPath);
  // The last line has no newline: the end of the input ends it.
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"test.block","params":{"n":1}})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"test.null"})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":3,"method":"test.block","params":{"n":3}})"));
  blocked.waitStarted(1);
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  blocked.waitStarted(2);
  blocked.release(2);
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    base::Json reply = client.readJson();
    ASSERT_TRUE(reply.is_object());
    ids.push_back(reply["id"].get<int>());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  // Then the agent closes its side too.
  EXPECT_EQ(client.readLine(), std::nullopt);
}

TEST_F(ServerTest, DisconnectsASubscriberThatStopsReadingAndServesTheOthers) {
  // Long enough for the reading client to keep up on a loaded machine.
  environment.settings.writeTimeout = std::chrono::milliseconds(1000);
  start();
  const std::string subscribe = R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})";
  lineClient stalled(socketPath);
  lineClient reading(socketPath);
  ASSERT_TRUE(stalled.call(subscribe).contains("result"));
  ASSERT_TRUE(reading.call(subscribe).contains("result"));

  // Far more than the socket buffers hold.
  constexpr int kEvents = 64;
  const std::string payload(64 * 1024, 'e');
  std::vector<std::string> got;
  std::thread reader([&] {
    for (int i = 0; i < kEvents; ++i) {
      base::Json event = reading.readJson();
      if (event.is_null()) return;
      got.push_back(event["event"].get<std::string>());
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    agent->Publish(base::Sprintf("test.%d", i), base::OrderedJson{{"blob", payload}});
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i], base::Sprintf("test.%d", i));

  // The stalled one got what fitted, then the end of its connection.
  int events = 0;
  while (auto line = stalled.readLine()) ++events;
  EXPECT_LT(events, kEvents);
}

TEST_F(ServerTest, RefusesAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  start();
  // Let the other user reach the socket, so the refusal is the agent's own.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  std::filesystem::permissions(tmp / "s", std::filesystem::perms::all);
  ::chmod(socketPath.c_str(), 0666);

  const sockaddr_un addr = unixAddress(socketPath);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on. Exit 0: refused; 1: answered; 2: no test.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const char req[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"test.null\"}\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256];
    ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the other user could not connect";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's request was answered";
  EXPECT_NE(lines.all().find("refused a connection from another user"), std::string::npos);
  // This user is still served.
  lineClient client(socketPath);
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":1,"method":"test.null"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":1})"));
}

// A handler for the server alone: the method names what it throws.
class throwingHandler : public RequestHandler {
 public:
  Response Handle(const base::Context&, const std::shared_ptr<subscriber>&, Request req) override {
    if (req.method == "throw.int") throw 42;
    if (req.method == "throw.error") throw std::runtime_error("it broke");
    Response r;
    r.id = req.id;
    r.result = "fine";
    return r;
  }
  void Disconnected(const std::shared_ptr<subscriber>&) override {}
};

TEST(ServerFaults, AnswersWhateverTheHandlerThrowsAndFreesTheSlot) {
  velx::testing::TempDir tmp;
  const std::string path = tmp / "a.sock";
  throwingHandler handler;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto server = std::make_unique<Server>(handler, Logger(), std::chrono::seconds(10));
  std::thread serving([&, ctx = ctx] { server->Serve(ctx, path); });
  std::optional<lineClient> connected;
  while (!connected) {
    try {
      connected.emplace(path);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  lineClient& client = *connected;
  // More than the slots: a slot that a fault kept would stall the connection.
  for (int i = 0; i < 2 * kRequestSlots; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.call(base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"throw.int"})", i)),
              base::ParseJSON(base::Sprintf(
                  R"({"jsonrpc":"2.0","id":%d,"error":{"code":-32603,"message":"a failure that is not an error"}})",
                  i)));
  }
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":"e","method":"throw.error"})"),
            base::ParseJSON(
                R"({"jsonrpc":"2.0","id":"e","error":{"code":-32603,"message":"it broke"}})"));
  EXPECT_EQ(client.call(R"({"jsonrpc":"2.0","id":"f","method":"fine"})"),
            base::ParseJSON(R"({"jsonrpc":"2.0","id":"f","result":"fine"})"));
  cancel();
  serving.join();
  server.reset();
}

class SocketPlaceTest : public ServingAgent {};

TEST_F(SocketPlaceTest, ReplacesAStaleSocketAndMakesOnlyMissingFolders) {
  // A socket left behind by an agent that is gone, in a folder that exists with its own mode.
  std::filesystem::create_directory(tmp / "s");
  std::filesystem::permissions(tmp / "s", std::filesystem::perms(0755));
  {
    platform::Fd old(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr = unixAddress(socketPath);
    ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The line follows the listen, so a client may get in before it is written.
  EXPECT_TRUE(testing::eventually(
      [&] { return lines.all().find("listening on " + socketPath) != std::string::npos; }));

  // Stopping removes the socket.
  stop();
  serving.join();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(SocketPlaceTest, LeavesASocketThatAnotherAgentPutInItsPlace) {
  start();
  ASSERT_EQ(::unlink(socketPath.c_str()), 0);
  platform::Fd other(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr = unixAddress(socketPath);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stop();
  serving.join();
  EXPECT_TRUE(std::filesystem::exists(socketPath));
}

TEST_F(SocketPlaceTest, MakesMissingFoldersPrivate) {
  socketPath = tmp / "new/deeper/a.sock";
  start();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SocketPlaceTest, RefusesToReplaceAnythingButASocket) {
  std::filesystem::create_directory(tmp / "s");
  velx::testing::WriteFile(socketPath, "keep me");
  auto a = New(store, lines.logger(), Options{});
  try {
    a->Serve(base::Context::Background(), socketPath);
    FAIL() << "served over a file";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              socketPath +
                  " is in the way of the agent's socket and is not a socket: remove it or set "
                  "VELX_AGENT_SOCKET to another path");
  }
  EXPECT_EQ(velx::testing::ReadFile(socketPath), "keep me");
}

}  // namespace
}  // namespace velx::agent
