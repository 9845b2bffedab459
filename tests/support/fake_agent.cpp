/*
 * Plays a line-based JSON-RPC agent on a Unix socket. One thread accepts connections, each
 * connection has a reader thread that splits its input into lines, and handle records a line and
 * picks its answer. Plain answers go out from the reader itself, while delayed, held and streamed
 * ones each get a sender thread. A single mutex guards the scripts, the records and the connection
 * flags, and one condition variable announces changes to them; socket writes happen outside that
 * mutex. Stop ends the threads in a fixed order before the descriptors are closed.
 */
#include "support/fake_agent.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace velx::testing {

AgentAnswer AgentAnswer::Result(nlohmann::json result) {
  AgentAnswer a;
  a.result = std::move(result);
  return a;
}

AgentAnswer AgentAnswer::Error(int code, std::string message) {
  AgentAnswer a;
  a.kind = Kind::kError;
  a.code = code;
  a.text = std::move(message);
  return a;
}

AgentAnswer AgentAnswer::Raw(std::string bytes) {
  AgentAnswer a;
  a.kind = Kind::kRaw;
  a.text = std::move(bytes);
  return a;
}

AgentAnswer AgentAnswer::Silence() {
  AgentAnswer a;
  a.kind = Kind::kSilence;
  return a;
}

AgentAnswer AgentAnswer::Close() {
  AgentAnswer a;
  a.kind = Kind::kClose;
  return a;
}

AgentAnswer AgentAnswer::Stream(std::size_t bytes) {
  AgentAnswer a;
  a.kind = Kind::kStream;
  a.streamBytes = bytes;
  return a;
}

// Works on a copy and returns it, so the modifiers can be chained, as in
// Result(x).Held().After(wait), and the original can be reused.
AgentAnswer AgentAnswer::After(std::chrono::milliseconds wait) const {
  AgentAnswer a = *this;
  a.delay = wait;
  return a;
}

AgentAnswer AgentAnswer::Held() const {
  AgentAnswer a = *this;
  a.held = true;
  return a;
}

namespace {

// The agent's reply line: jsonrpc, then id, then result or error.
std::string replyLine(const nlohmann::json& id, const AgentAnswer& a) {
  // The line is put together by hand to fix the key order, since nlohmann::json sorts object keys.
  // With id 7 and result {"ok":true} it is {"jsonrpc":"2.0","id":7,"result":{"ok":true}} and a
  // newline.
  std::string line = "{\"jsonrpc\":\"2.0\"";
  if (!id.is_null()) line += ",\"id\":" + id.dump();
  if (a.kind == AgentAnswer::Kind::kError) {
    line += ",\"error\":" + nlohmann::json{{"code", a.code}, {"message", a.text}}.dump();
  } else if (!a.result.is_null()) {
    line += ",\"result\":" + a.result.dump();
  }
  return line + "}\n";
}

// Sends everything unless the peer goes away; MSG_NOSIGNAL, so a closed peer is no signal.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Holds all state shared by the threads. A Conn is kept through shared_ptr, so a sender or a
// caller of Send can use it after letting go of mu.
struct FakeAgent::Impl {
  struct Conn {
    int fd = -1;
    std::size_t index = 0;
    std::mutex writeMu;  // one writer at a time; taken under no other lock
    std::thread reader;
    bool subscribed = false;   // guarded by Impl::mu
    bool closedByUs = false;   // guarded by Impl::mu
    bool closed = false;       // guarded by Impl::mu

    void write(std::string_view bytes) {
      std::lock_guard lock(writeMu);
      sendAll(fd, bytes);
    }
  };

  TempDir dir;
  std::string path = dir / "a.sock";
  int listener = -1;
  int wake[2] = {-1, -1};  // a byte in wake[0] tells every task to end
  std::thread acceptor;

  mutable std::mutex mu;  // guards everything below
  // Waiters for requests, closed connections, releases and the stop all share this variable, so it
  // is signalled with notify_all: waking a single thread might pick one whose condition is still
  // false.
  mutable std::condition_variable changed;
  std::map<std::string, AgentAnswer, std::less<>> on;
  std::map<std::string, std::deque<AgentAnswer>, std::less<>> next;
  std::vector<AgentRequest> requests;
  std::set<std::size_t> released;
  // Connections are appended and not removed, even once closed, so an index stays valid for Send
  // and for AgentRequest::connection.
  std::vector<std::shared_ptr<Conn>> conns;
  std::size_t closedByClient = 0;
  std::vector<std::thread> senders;
  bool stopping = false;

  // Whether the wake byte has been written.
  bool woken(int fd) {
    // The wake byte is never read, so poll goes on reporting it and one byte reaches the acceptor
    // and all the readers. When both descriptors are ready, the wake byte wins and pending input
    // is left alone.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return (p[1].revents & POLLIN) != 0;
  }

  void acceptLoop() {
    while (!woken(listener)) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      // The reader starts while mu is held. It may receive a line at once, but handle needs mu
      // before it looks up conns[c.index], and by then the connection is in the list.
      std::lock_guard lock(mu);
      c->index = conns.size();
      c->reader = std::thread([this, c] { readLoop(*c); });
      conns.push_back(c);
    }
  }

  void readLoop(Conn& c) {
    std::string buf;
    char chunk[65536];
    while (!woken(c.fd)) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      // One chunk may hold several lines or only part of one. Complete lines are handled in order,
      // and the rest stays in buf for the next recv.
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!handle(c, std::move(line))) return;
      }
    }
    std::lock_guard lock(mu);
    c.closed = true;
    // Stop sets stopping before it wakes or shuts down anything, so the connections it ends itself
    // are not counted as closed by the client.
    if (!c.closedByUs && !stopping) ++closedByClient;
    changed.notify_all();
  }

  // Records the line and answers it; false when the connection was closed for it.
  bool handle(Conn& c, std::string line) {
    AgentRequest req{line, "", nullptr, nullptr, c.index};
    // With exceptions turned off, bad input gives a discarded value, which is not an object. Valid
    // JSON of another type, such as an array, is treated as unreadable in the same way.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    const bool readable = parsed.is_object();
    if (readable) {
      if (auto m = parsed.find("method"); m != parsed.end() && m->is_string()) req.method = *m;
      req.params = parsed.value("params", nlohmann::json());
      req.id = parsed.value("id", nlohmann::json());
    }
    std::unique_lock lock(mu);
    // The position in requests is also the number that Release expects for a held answer.
    const std::size_t index = requests.size();
    requests.push_back(req);
    changed.notify_all();
    AgentAnswer a;
    if (!readable) {
      a = AgentAnswer::Error(-32700, "parse error");
    } else if (auto q = next.find(req.method); q != next.end() && !q->second.empty()) {
      a = q->second.front();
      q->second.pop_front();
    } else if (auto o = on.find(req.method); o != on.end()) {
      a = o->second;
    } else if (req.method == "events.subscribe") {
      a = AgentAnswer::Result({{"subscribed", true}});
    } else {
      a = AgentAnswer::Error(-32601, "unknown method " + req.method);
    }
    // Set whatever the answer is, even a scripted error. It happens under the same lock as the
    // recording, so once WaitForRequests has seen the subscription, Event finds the connection
    // subscribed.
    if (req.method == "events.subscribe") c.subscribed = true;
    if (a.kind == AgentAnswer::Kind::kClose) {
      // The socket is shut down but its descriptor stays open until Stop; otherwise the number
      // could be reused while a sender for an earlier request still writes to it.
      c.closedByUs = true;
      ::shutdown(c.fd, SHUT_RDWR);
      c.closed = true;
      changed.notify_all();
      return false;
    }
    if (a.kind == AgentAnswer::Kind::kSilence) return true;
    const nlohmann::json id = readable ? req.id : nlohmann::json();
    if (a.delay.count() == 0 && !a.held && a.kind != AgentAnswer::Kind::kStream) {
      // The lock is dropped before writing because send blocks when the client does not read, and
      // that would hold up every other connection and the test's own calls.
      lock.unlock();
      c.write(a.kind == AgentAnswer::Kind::kRaw ? a.text : replyLine(id, a));
      return true;
    }
    // Once stopping is set no sender is added, so Stop can collect the complete list.
    if (stopping) return true;
    // The sender gets its own shared_ptr, because c is only a reference borrowed from the reader
    // thread.
    std::shared_ptr<Conn> conn = conns[c.index];
    senders.emplace_back([this, conn, a, id, index] { sendLater(*conn, a, id, index); });
    return true;
  }

  // Waits for the release of a held answer, then for its delay, then sends it; nothing once
  // the fake stops.
  void sendLater(Conn& c, const AgentAnswer& a, const nlohmann::json& id, std::size_t index) {
    {
      std::unique_lock lock(mu);
      // Released indexes stay in the set, so a Release made before this wait begins still counts.
      if (a.held) changed.wait(lock, [&] { return stopping || released.contains(index); });
      // The delay starts after the release: an answer held for 2 s with a delay of 50 ms goes out
      // at about 2.05 s. Other notifications do not shorten it, since the wait below checks only
      // stopping.
      const auto until = std::chrono::steady_clock::now() + a.delay;
      changed.wait_until(lock, until, [&] { return stopping; });
      if (stopping) return;
    }
    if (a.kind == AgentAnswer::Kind::kStream) {
      const std::string block(64 * 1024, 'x');
      // Held for the whole stream, so no event or other answer lands between the blocks. Streaming
      // 150000 bytes takes blocks of 65536, 65536 and 18928 when each send takes its full block.
      std::lock_guard lock(c.writeMu);
      for (std::size_t left = a.streamBytes; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        ssize_t sent = ::send(c.fd, block.data(), n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        left -= static_cast<std::size_t>(sent);
      }
      return;
    }
    c.write(a.kind == AgentAnswer::Kind::kRaw ? a.text : replyLine(id, a));
  }

  // The predicate runs with mu held, so it may read the guarded fields but must not lock mu again.
  // A condition that already holds returns true without waiting.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, pred);
  }
};

FakeAgent::FakeAgent() : m_impl(std::make_unique<Impl>()) {
  Impl& m = *m_impl;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (m.path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("the fake agent's socket path is too long: " + m.path);
  }
  std::memcpy(addr.sun_path, m.path.c_str(), m.path.size() + 1);
  m.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is listening before the acceptor thread starts, so a client that connects early
  // waits in the backlog and is not refused.
  if (m.listener < 0 || ::bind(m.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listener, 64) != 0 || ::pipe2(m.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake agent cannot listen at " + m.path + ": " +
                             std::strerror(errno));
  }
  m.acceptor = std::thread([&m] { m.acceptLoop(); });
}

FakeAgent::~FakeAgent() {
  Stop();
  // The pipe is closed only after Stop, which writes to it and joins the threads that poll it.
  for (int fd : {m_impl->wake[0], m_impl->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

const std::string& FakeAgent::Path() const { return m_impl->path; }

void FakeAgent::On(std::string method, AgentAnswer answer) {
  std::lock_guard lock(m_impl->mu);
  // A later On for the same method replaces the earlier answer, while Next adds to its queue.
  m_impl->on.insert_or_assign(std::move(method), std::move(answer));
}

void FakeAgent::Next(std::string method, AgentAnswer answer) {
  std::lock_guard lock(m_impl->mu);
  m_impl->next[std::move(method)].push_back(std::move(answer));
}

void FakeAgent::SignedIn(const std::string& email, const std::string& api,
                         const std::string& tenant) {
  On("auth.status", AgentAnswer::Result(
                        {{"signed_in", true}, {"email", email}, {"tenant", tenant}, {"api", api}}));
}

void FakeAgent::SignedOut(const std::string& api) {
  On("auth.status", AgentAnswer::Result({{"signed_in", false}, {"api", api}}));
}

std::vector<AgentRequest> FakeAgent::Requests() const {
  std::lock_guard lock(m_impl->mu);
  return m_impl->requests;
}

bool FakeAgent::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return m_impl->waitFor(timeout, [&] { return m_impl->requests.size() >= count; });
}

void FakeAgent::Release(std::size_t index) {
  std::lock_guard lock(m_impl->mu);
  m_impl->released.insert(index);
  m_impl->changed.notify_all();
}

std::size_t FakeAgent::Event(std::string_view event, const nlohmann::json& payload) {
  std::string line = "{\"jsonrpc\":\"2.0\"";
  if (!payload.is_null()) line += ",\"result\":" + payload.dump();
  line += ",\"event\":" + nlohmann::json(std::string(event)).dump() + "}\n";
  std::vector<std::shared_ptr<Impl::Conn>> to;
  {
    std::lock_guard lock(m_impl->mu);
    for (const auto& c : m_impl->conns) {
      // The targets are collected under mu and written to after it is released, so a client that
      // does not read cannot block the rest of the fake. The count is of the connections open at
      // this moment.
      if (c->subscribed && !c->closed) to.push_back(c);
    }
  }
  for (const auto& c : to) c->write(line);
  return to.size();
}

void FakeAgent::Send(std::size_t connection, std::string_view bytes) {
  std::shared_ptr<Impl::Conn> c;
  {
    std::lock_guard lock(m_impl->mu);
    // A connection counts from the moment it is accepted, which may be shortly after the client's
    // connect returns; an index not yet reached throws.
    if (connection >= m_impl->conns.size()) throw std::out_of_range("no such connection");
    c = m_impl->conns[connection];
  }
  c->write(bytes);
}

std::size_t FakeAgent::Connections() const {
  std::lock_guard lock(m_impl->mu);
  return m_impl->conns.size();
}

std::size_t FakeAgent::Closed() const {
  std::lock_guard lock(m_impl->mu);
  return m_impl->closedByClient;
}

bool FakeAgent::WaitForClosed(std::size_t count, std::chrono::milliseconds timeout) const {
  return m_impl->waitFor(timeout, [&] { return m_impl->closedByClient >= count; });
}

void FakeAgent::Stop() {
  Impl& m = *m_impl;
  {
    std::lock_guard lock(m.mu);
    // A second call returns here, so the destructor may follow an explicit Stop.
    if (m.stopping) return;
    m.stopping = true;
    m.changed.notify_all();
  }
  const char byte = 1;
  while (::write(m.wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The listener is closed only after its thread has ended, so no thread polls or accepts on a
  // closed descriptor.
  m.acceptor.join();
  // The file stays: a connection to it is now refused, as after an agent that died.
  ::close(m.listener);
  m.listener = -1;
  // The acceptor has ended, so the list no longer grows; readers end at the wake byte or at the
  // shutdown, senders at the stop or at the shutdown.
  for (const auto& c : m.conns) ::shutdown(c->fd, SHUT_RDWR);
  for (const auto& c : m.conns) c->reader.join();
  std::vector<std::thread> senders;
  {
    std::lock_guard lock(m.mu);
    // The threads are moved out under the lock but joined without it: a sender needs mu to wake
    // from its wait, so joining with mu held would deadlock.
    senders.swap(m.senders);
  }
  for (auto& t : senders) t.join();
  // Comes last, when no reader or sender is left that could use the descriptors.
  for (const auto& c : m.conns) ::close(c->fd);
}

}  // namespace velx::testing
