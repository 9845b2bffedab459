// A resident agent on a Unix socket that answers what each test scripts and records every
// request line: for the command line's and the desktop app's tests of their side of the socket.
// Tests point VELX_AGENT_SOCKET at Path(); a path with no socket stands for no agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velx::testing {

// What the fake does with one request. Make one with the static functions; After and Held
// change when it goes out.
struct AgentAnswer {
  enum class Kind { kResult, kError, kRaw, kSilence, kClose, kStream };

  // {"jsonrpc":"2.0","id":<the request's>,"result":result}; a null result is left out.
  static AgentAnswer Result(nlohmann::json result);
  // {"jsonrpc":"2.0","id":<the request's>,"error":{"code":code,"message":message}}.
  static AgentAnswer Error(int code, std::string message);
  // The bytes as they are (add the newline when the line should end).
  static AgentAnswer Raw(std::string bytes);
  // No answer; the connection stays open.
  static AgentAnswer Silence();
  // The connection is closed at once, without an answer.
  static AgentAnswer Close();
  // bytes bytes of 'x' without a newline, then silence.
  static AgentAnswer Stream(std::size_t bytes);

  // The answer waits this long first.
  AgentAnswer After(std::chrono::milliseconds wait) const;
  // The answer waits until the test releases its request (FakeAgent::Release).
  AgentAnswer Held() const;

  Kind kind = Kind::kResult;
  nlohmann::json result;
  int code = 0;
  std::string text;  // kError: the message; kRaw: the bytes
  std::size_t streamBytes = 0;
  std::chrono::milliseconds delay{0};
  bool held = false;
};

struct AgentRequest {
  std::string line;        // as received, without its newline
  std::string method;      // "" when the line is not a JSON object with a text method
  nlohmann::json params;   // null when absent or unreadable
  nlohmann::json id;       // null when absent
  std::size_t connection;  // which connection, counted from 0 in the order accepted
};

class FakeAgent {
 public:
  // Listens at Path() in a temporary folder of its own before returning.
  FakeAgent();
  // Stop().
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The socket, "<temporary folder>/a.sock".
  const std::string& Path() const;

  // Every call of method gets answer, unless a Next answer of it is waiting.
  void On(std::string method, AgentAnswer answer);
  // The next call of method gets answer; several queue up in order.
  void Next(std::string method, AgentAnswer answer);
  // auth.status answers a signed-in agent: signed_in true, email, tenant and api.
  void SignedIn(const std::string& email, const std::string& api, const std::string& tenant = "");
  // auth.status answers signed_in false and api.
  void SignedOut(const std::string& api = "");
  // Unscripted methods get the agent's answer to a method it does not have (-32601 "unknown
  // method <name>"); events.subscribe, unscripted, answers {"subscribed": true}. A line that is
  // not a JSON object gets -32700 without an id.

  // Every request so far, in arrival order (a copy).
  std::vector<AgentRequest> Requests() const;
  // Waits until at least count requests have arrived, or the time runs out; says which.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Lets the Held answer of Requests()[index] go out (after its delay, counted from now).
  void Release(std::size_t index);

  // Sends {"jsonrpc":"2.0","result":payload,"event":event} to every open connection that has
  // called events.subscribe, unasked; answers how many got it.
  std::size_t Event(std::string_view event, const nlohmann::json& payload);
  // Sends bytes as they are on a connection, unasked.
  void Send(std::size_t connection, std::string_view bytes);

  // Connections accepted so far, and those of them the client has closed.
  std::size_t Connections() const;
  std::size_t Closed() const;
  // Waits until at least count connections have been closed by their client.
  bool WaitForClosed(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Stops listening and closes every connection, as an agent that died: the socket file stays,
  // so connecting to it is refused.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velx::testing
