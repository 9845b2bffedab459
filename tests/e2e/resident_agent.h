// The built velx-agent as a resident process on its socket, and the client side of its socket as
// the command line and the desktop app speak it: one JSON-RPC line each way.
#pragma once

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"
#include "support/run_program.h"

namespace velx::e2e {

// A guard against a hang, far above what any step takes.
inline constexpr std::chrono::seconds kPatience{20};

// A connected client of a Unix socket; -1 when nothing answers.
inline int dial(const std::string& path) {
  try {
    return platform::UnixConnect(path, kPatience).release();
  } catch (const std::exception&) {
    return -1;
  }
}

// One line read from fd, without its line feed; empty when none came within limit.
inline std::string readLine(int fd, std::chrono::milliseconds limit = kPatience) {
  std::string got;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    got += c;
  }
  return got;
}

// One request and its reply line; empty when none came.
inline std::string call(int fd, const std::string& request,
                        std::chrono::milliseconds limit = kPatience) {
  std::string line = request + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return readLine(fd, limit);
}

// velx-agent serving a socket: started on a task of its own, stopped by SIGTERM.
class ResidentAgent {
 public:
  // Starts program with args and options (whose environment names the socket in
  // VELX_AGENT_SOCKET) and waits until the socket answers agent.version.
  ResidentAgent(const std::string& program, const std::vector<std::string>& args,
                testing::ProgramOptions options)
      : m_socket(options.env.at("VELX_AGENT_SOCKET")) {
    m_ended =
        std::async(std::launch::async, [=] { return testing::RunProgram(program, args, options); });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (!Call("agent.version").is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the agent did not answer on " << m_socket;
  }
  ResidentAgent(const ResidentAgent&) = delete;
  ResidentAgent& operator=(const ResidentAgent&) = delete;
  ~ResidentAgent() {
    if (m_ended.valid()) Terminate();
  }

  // A request on a connection of its own, as the command line sends one: the reply's `result`,
  // or its whole `error` object under the key "error"; null when nothing answered.
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object(),
                      std::chrono::milliseconds limit = kPatience) const {
    const int fd = dial(m_socket);
    if (fd < 0) return nullptr;
    const nlohmann::json request = {
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    const std::string reply = call(fd, request.dump(), limit);
    ::close(fd);
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return nullptr;
    if (j.contains("error")) return {{"error", j["error"]}};
    return j.value("result", nlohmann::json());
  }

  // Sends SIGTERM to the agent serving the socket (found by its peer credentials) and waits for
  // its end.
  testing::ProgramResult Terminate() {
    if (int fd = dial(m_socket); fd >= 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) ::kill(cred.pid, SIGTERM);
      ::close(fd);
    }
    return m_ended.get();
  }

 private:
  std::string m_socket;
  std::future<testing::ProgramResult> m_ended;
};

// A connection subscribed to the agent's events, as the desktop app keeps one; every event that
// reaches it is kept.
class EventSubscriber {
 public:
  explicit EventSubscriber(const std::string& socket) : m_fd(dial(socket)) {
    if (m_fd < 0 ||
        call(m_fd, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe"})").find("\"result\"") ==
            std::string::npos) {
      ADD_FAILURE() << "events.subscribe was not answered on " << socket;
      return;
    }
    m_reader = std::thread([this] { read(); });
  }
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;
  ~EventSubscriber() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) ::close(m_fd);
  }

  // The events so far, each {"event", "result"}, in arrival order.
  std::vector<nlohmann::json> Events() const {
    std::lock_guard lock(m_mu);
    return m_events;
  }
  // The results of the events named name so far.
  std::vector<nlohmann::json> Results(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : Events()) {
      if (e.value("event", "") == name) out.push_back(e.value("result", nlohmann::json()));
    }
    return out;
  }

 private:
  void read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        nlohmann::json line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (!line.is_object() || !line.contains("event")) continue;
        std::lock_guard lock(m_mu);
        m_events.push_back(std::move(line));
      }
    }
  }

  int m_fd = -1;
  std::thread m_reader;
  mutable std::mutex m_mu;  // guards m_events
  std::vector<nlohmann::json> m_events;
};

}  // namespace velx::e2e
