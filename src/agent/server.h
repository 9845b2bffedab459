// The agent's local socket server: a Unix stream socket in the user's own folder, one JSON-RPC
// message per line both ways.
//
// Each connection has a reading task and up to kRequestSlots request tasks; the reader takes a
// slot before it hands a request on and waits while all are taken, so no later line of that
// connection is looked at before one frees. Replies go out in the order requests finish, each
// written whole under the connection's write lock within a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/logger.h"
#include "agent/rpc.h"
#include "base/context.h"
#include "platform/fd.h"

namespace velx::agent {

// A line may be this long without its newline; a longer one ends its connection.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// Each connection reads through a buffer this large, grown only for a longer line.
inline constexpr std::size_t kReadBufferBytes = 1024 * 1024;
// Requests of one connection that run at once.
inline constexpr int kRequestSlots = 16;

// One client connection as writers see it: replies and events go through it, never through a
// bare descriptor number, so a late reply can never reach another client that got the number.
class subscriber {
 public:
  subscriber(platform::Fd conn, std::chrono::milliseconds writeTimeout);

  // Writes line whole, under the connection's write lock, within the write time limit. A write
  // that fails or runs past the limit closes the connection and returns false, as does every
  // write after that. The write lock is the agent's innermost lock: callers may hold others.
  bool write(std::string_view line);

  // Ends the connection: its reader stops and every later write fails. The descriptor itself is
  // closed when the last holder lets go.
  void close();
  bool closed() const { return m_closed.load(); }

  int fd() const { return conn.get(); }

 private:
  std::mutex mu;  // the connection's write lock; nothing else is taken under it
  platform::Fd conn;
  const std::chrono::milliseconds m_writeTimeout;
  std::atomic<bool> m_closed{false};
};

// What the server hands each request to.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers one request with the server's stop context. Runs on the request's own task, many at
  // once; must not throw (the server answers -32603 if it does).
  virtual Response Handle(const base::Context& stop, const std::shared_ptr<subscriber>& sub,
                          Request req) = 0;
  // The connection's reader has ended and the connection is closed; it gets no more events.
  virtual void Disconnected(const std::shared_ptr<subscriber>& sub) = 0;
};

class Server {
 public:
  Server(RequestHandler& handler, Logger log, std::chrono::milliseconds writeTimeout);
  // Waits for every task the server started, readers and requests, to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves path until stop ends, then returns; requests still running are not waited for (the
  // destructor does that). Missing folders on the way are made 0700; a socket left at the path
  // is replaced, anything else there is refused; the socket is made 0600 and only connections
  // of this user are served. Failures to set up or to accept are thrown.
  void Serve(const base::Context& stop, const std::filesystem::path& path);

 private:
  struct tasks;
  struct connection;
  void serveConnection(const base::Context& stop, std::shared_ptr<connection> c);
  void runRequests(const base::Context& stop, std::shared_ptr<connection> c);
  // Hands one request to a request task, waiting for a free slot first; false once closing.
  bool dispatch(const base::Context& stop, const std::shared_ptr<connection>& c, Request req);
  void answer(const base::Context& stop, const std::shared_ptr<connection>& c, Request req);
  // Runs fn on a task of its own that the destructor waits for; false when none can start.
  template <class Fn>
  bool spawn(Fn fn);
  void closeAll();

  RequestHandler& m_handler;
  Logger m_log;
  const std::chrono::milliseconds m_writeTimeout;
  std::shared_ptr<tasks> m_tasks;
};

}  // namespace velx::agent
