// The agent's local socket server: a Unix stream socket in the user's own folder, one JSON-RPC
// message per line both ways.
//
// A connection has one reading task at a time. It answers the requests it reads itself, in
// order, and the replies of one read go out together in one write once the lines read are used
// up, so a reply costs neither a hand-over between tasks nor a write of its own. An answer that
// runs past kReadingRelief has the replies before it sent and the reading handed to a new task
// meanwhile; the task that was relieved writes its reply alone and ends. A request takes one of
// kRequestSlots slots until it is answered; while all are taken, the reading waits.
// Replies go out in the order requests finish, each written whole under the connection's write
// lock within a time limit. When the client has closed its side, the requests it sent are still
// answered before the connection closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "agent/server/logger.h"
#include "agent/server/rpc.h"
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
  // once; must not throw (the server answers -32603 if it does). The server takes the request's
  // id out before and puts it in the reply after.
  virtual Response Handle(const base::Context& stop, const std::shared_ptr<subscriber>& sub,
                          Request req) = 0;
  // The connection's reader has ended and the connection is closed; it gets no more events.
  virtual void Disconnected(const std::shared_ptr<subscriber>& sub) = 0;
};

// A socket listening at a path. Letting go of it closes the socket and removes its file, unless
// another agent has put its own file there meanwhile.
class Listener {
 public:
  Listener() = default;
  Listener(platform::Fd fd, std::filesystem::path path);
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;

  int fd() const { return m_fd.get(); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  platform::Fd m_fd;
  std::filesystem::path m_path;
  dev_t m_dev = 0;  // the socket file made, by its identity
  ino_t m_ino = 0;
};

// The accept loop waits this long after a failure for want of descriptors or memory, doubling
// the wait after each failure in a row up to the most.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMost{1000};

// The tick of the task that sees to answers on the task that read their request: one that runs
// on past the whole tick after the one it began in has another task read on meanwhile.
inline constexpr std::chrono::milliseconds kReadingRelief{1};

class Server {
 public:
  Server(RequestHandler& handler, Logger log, std::chrono::milliseconds writeTimeout);
  // Waits for every task the server started, readers and requests, to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at path: missing folders on the way are made 0700; a socket left at the path is
  // replaced, anything else there is refused; the socket is made 0600. Failures are thrown.
  static Listener Listen(const std::filesystem::path& path);

  // Serves the listener until stop ends, then returns; requests still running are not waited
  // for (the destructor does that). Only connections of this user are served. An accept that
  // fails for want of descriptors or memory is retried after a pause; other failures to accept
  // are thrown.
  void Serve(const base::Context& stop, Listener listener);
  // Listen, then Serve.
  void Serve(const base::Context& stop, const std::filesystem::path& path);

 private:
  struct Tasks;
  struct Connection;
  // The connection's reading task: takes the reading unless another task has it, then reads and
  // answers requests until the reading ends or an answer is relieved.
  void runConnection(const base::Context& stop, std::shared_ptr<Connection> c);
  // The next request of the connection, answering unreadable lines on the way; nullopt at the
  // end of the reading. Sends the replies waiting before it waits for input.
  std::optional<Request> readRequest(Connection& c);
  // Sends the replies of the reading task that wait to go out together.
  void flush(Connection& c);
  // After the reading has ended: once the client's requests are answered (when it only closed
  // its side) the connection is closed and let go.
  void finish(Connection& c, bool peerDone);
  // Gives the reading of answers that run past kReadingRelief to other tasks; one per server,
  // asleep while nothing is answered on its reading task.
  void relieve(const base::Context& stop);
  // Answers one request, its reply written into line; never throws. False when there was no
  // memory for the reply.
  bool answer(const base::Context& stop, Connection& c, Request req, std::string& line);
  // Runs fn on a task of its own that the destructor waits for; false when none can start.
  template <class Fn>
  bool spawn(Fn fn);
  void closeAll();

  RequestHandler& m_handler;
  Logger m_log;
  const std::chrono::milliseconds m_writeTimeout;
  std::shared_ptr<Tasks> m_tasks;
};

}  // namespace velx::agent
