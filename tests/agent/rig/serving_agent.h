// An agent serving its real socket in a temporary folder, and a client that speaks to it line by
// line, for the tests of the server, dispatch and events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/core/agent.h"
#include "agent_home.h"
#include "base/json.h"
#include "platform/fd.h"
#include "platform/net.h"

namespace velx::agent::testing {

// Keeps the saved sign-in in memory.
class memoryStore : public TokenStore {
 public:
  void Clear() override { saved = {}; }
  SavedToken Load() override { return saved; }
  void Save(const SavedToken& t) override { saved = t; }
  SavedToken saved;
};

// Collects the lines a logger writes.
struct logLines {
  Logger logger() {
    return Logger("velx-agent: ", {[this](std::string_view entry) {
                    std::lock_guard lock(mu);
                    text += entry;
                  }});
  }
  std::string all() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// How long a test waits for something that must happen before it gives up: a guard against a
// hang, far above what any of it takes.
inline constexpr std::chrono::seconds kPatience{20};

// Whether done() holds within kPatience, asked every millisecond; a test that waits for
// something another task does fails instead of hanging when it never happens.
template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The next line on fd decoded, read byte by byte so nothing after it is taken; null when none
// comes within wait.
inline base::Json nextLineJson(int fd, std::chrono::milliseconds wait = kPatience) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(fd, &c, 1, 0) == 1 &&
         c != '\n') {
    line += c;
  }
  return line.empty() ? base::Json() : base::ParseJSON(line);
}

// The event lines a subscriber's peer end fd has received so far, decoded; it does not wait.
inline std::vector<base::Json> receivedEvents(int fd) {
  std::vector<base::Json> out;
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, 0) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out.push_back(base::ParseJSON(line));
    line.clear();
  }
  return out;
}

// Those events each as its name, with ": " and the message for vm.progress, whose step must be
// "network": the events of the engine's network.
inline std::vector<std::string> networkEvents(int fd) {
  std::vector<std::string> out;
  for (const base::Json& event : receivedEvents(fd)) {
    std::string text = event["event"].get<std::string>();
    if (text == "vm.progress") {
      EXPECT_EQ(event["result"]["step"], "network");
      text += ": " + event["result"]["message"].get<std::string>();
    }
    out.push_back(text);
  }
  return out;
}

// One client connection, reading newline-ended lines.
class lineClient {
 public:
  explicit lineClient(const std::string& path) {
    m_fd = platform::UnixConnect(path, std::chrono::milliseconds(2000));
  }

  int fd() const { return m_fd.get(); }

  // Sends bytes as they are; false when the agent has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its newline; nullopt once the agent closed the connection. A line
  // that does not come within the patience fails the test.
  std::optional<std::string> readLine() {
    for (;;) {
      if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
      }
      pollfd p{m_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        ADD_FAILURE() << "no line from the agent";
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::recv(m_fd.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      m_buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line decoded; null at the end.
  base::Json readJson() {
    auto line = readLine();
    return line ? base::ParseJSON(*line) : base::Json();
  }

  // Sends one request and reads the next line.
  base::Json call(std::string_view requestLine) {
    send(std::string(requestLine) + "\n");
    return readJson();
  }

 private:
  platform::Fd m_fd;
  std::string m_buf;
};

// A test fixture: an agent made with the test's environment, serving a socket in a temporary
// folder. Tests change `environment` and register their own local methods in `beforeServe`.
class ServingAgent : public AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    socketPath = tmp / "s/a.sock";
    env.Set("VELX_AGENT_SOCKET", socketPath);
  }

  // Makes the agent and starts serving; waits until the socket accepts connections.
  void start() {
    environment.clock = &clock;
    Options opts;
    opts.APIBase = "https://cp.example";
    agent = New(store, lines.logger(), opts, environment);
    if (beforeServe) beforeServe(*agent);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    serving = std::thread([this, ctx = ctx] {
      try {
        agent->Serve(ctx, socketPath);
      } catch (const std::exception& e) {
        serveError = e.what();
      }
    });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      try {
        platform::UnixConnect(socketPath, std::chrono::milliseconds(100));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    stop();
    serving.join();
    FAIL() << "the agent did not serve: " << serveError;
  }

  void TearDown() override {
    stop();
    if (serving.joinable()) serving.join();
    agent.reset();
    AgentHome::TearDown();
  }

  std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
  base::FakeClock clock;
  Environment environment;
  std::function<void(Agent&)> beforeServe;
  logLines lines;
  std::string socketPath;
  std::unique_ptr<Agent> agent;
  base::Canceller stop;
  std::thread serving;
  std::string serveError;
};

}  // namespace velx::agent::testing
