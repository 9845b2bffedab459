#include "agent/server/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/errno_text.h"
#include "platform/net.h"

namespace velx::agent {

using steady = std::chrono::steady_clock;

subscriber::subscriber(platform::Fd c, std::chrono::milliseconds writeTimeout)
    : conn(std::move(c)), m_writeTimeout(writeTimeout) {}

bool subscriber::write(std::string_view line) {
  std::lock_guard lock(mu);
  if (m_closed.load()) return false;
  const auto deadline = steady::now() + m_writeTimeout;
  while (!line.empty()) {
    ssize_t n = ::send(conn.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) break;
      pollfd p{conn.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      continue;
    }
    break;
  }
  if (line.empty()) return true;
  close();
  return false;
}

void subscriber::close() {
  // shutdown, not close: the reader blocked on the descriptor wakes up, and the number stays
  // ours until the object goes.
  if (!m_closed.exchange(true)) ::shutdown(conn.get(), SHUT_RDWR);
}

namespace {

// Memory for a connection's reading, mapped from the system directly: pages become resident only
// as lines reach them, and every page goes back to the system with the connection, whatever
// the allocator would keep.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) { resize(size); }
  ~PageBuffer() {
    if (m_data != nullptr) ::munmap(m_data, m_size);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return m_data; }
  std::size_t size() const { return m_size; }

  // Keeps the first min(size, new size) bytes; false (and no buffer) when the system has no
  // memory to give.
  bool resize(std::size_t size) {
    void* p = m_data == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : ::mremap(m_data, m_size, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      if (m_data != nullptr) ::munmap(m_data, m_size);
      m_data = nullptr;
      m_size = 0;
      return false;
    }
    m_data = static_cast<char*>(p);
    m_size = size;
    return true;
  }

 private:
  char* m_data = nullptr;
  std::size_t m_size = 0;
};

// Reads newline-ended lines of at most kMaxLineBytes from a connection. The buffer grows for a
// long line and shrinks back once it has been read.
class RequestLineReader {
 public:
  explicit RequestLineReader(int fd) : m_fd(fd), m_buf(kReadBufferBytes) {}

  // Whether next() has a line without reading more: a whole line in the buffer, or the rest
  // after the end of the input.
  bool lineReady() const {
    if (m_buf.data() == nullptr) return false;
    return std::memchr(m_buf.data() + m_scan, '\n', m_end - m_scan) != nullptr ||
           (m_eof && m_end > m_start);
  }

  // Whether the reading ended because the peer closed its side after whole lines (not for a
  // failed read or a line too long).
  bool peerDone() const { return m_peerDone; }

  // The next line without its newline and a carriage return before it; a last line without a
  // newline counts. nullopt at the end: the peer closed, a read failed, or a line was too long.
  std::optional<std::string_view> next() {
    for (;;) {
      if (m_buf.data() == nullptr) return std::nullopt;
      if (auto* nl = static_cast<char*>(std::memchr(m_buf.data() + m_scan, '\n', m_end - m_scan))) {
        std::size_t at = static_cast<std::size_t>(nl - m_buf.data());
        std::string_view line(m_buf.data() + m_start, at - m_start);
        m_start = m_scan = at + 1;
        return dropCR(line);
      }
      m_scan = m_end;
      if (m_end - m_start > kMaxLineBytes) return std::nullopt;
      if (m_eof) {
        if (m_start == m_end) {
          m_peerDone = true;
          return std::nullopt;
        }
        std::string_view line(m_buf.data() + m_start, m_end - m_start);
        m_start = m_scan = m_end;
        return dropCR(line);
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Reads more bytes behind the unread ones; false on a read failure.
  bool fill() {
    std::size_t unread = m_end - m_start;
    if (m_start > 0) {
      std::memmove(m_buf.data(), m_buf.data() + m_start, unread);
      m_scan -= m_start;
      m_start = 0;
      m_end = unread;
    }
    if (m_buf.size() > kReadBufferBytes && unread < kReadBufferBytes &&
        !m_buf.resize(kReadBufferBytes)) {
      return false;
    }
    if (m_end == m_buf.size() && !m_buf.resize(std::min(m_buf.size() * 2, kMaxLineBytes + 1))) {
      return false;
    }
    for (;;) {
      ssize_t n = ::recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) m_eof = true;
      m_end += static_cast<std::size_t>(n);
      return true;
    }
  }

  int m_fd;
  PageBuffer m_buf;
  bool m_peerDone = false;
  std::size_t m_start = 0;  // the first unread byte
  std::size_t m_scan = 0;   // where the search for a newline goes on
  std::size_t m_end = 0;    // behind the last byte read
  bool m_eof = false;
};

// A task keeps the buffer it writes replies in while it is no larger than this.
constexpr std::size_t kKeepReplyBytes = 64 * 1024;

base::Error sysError(const std::string& what, int err) {
  return base::Error(what + ": " + platform::ErrnoText(err));
}

// Makes the socket's folder and removes an earlier agent's socket at path; anything else at the
// path is left alone and refused.
void prepareSocketPath(const std::filesystem::path& path) {
  base::MkdirAll(path.parent_path().empty() ? "." : path.parent_path(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw base::Error(base::Sprintf(
        "%s is in the way of the agent's socket and is not a socket: remove it or set "
        "VELX_AGENT_SOCKET to another path",
        path.string()));
  }
  ::unlink(path.c_str());  // a failure shows at bind
}

platform::Fd listenOn(const std::filesystem::path& path) {
  const std::string where = "listen unix " + path.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    throw base::Error(where + ": bind: invalid argument (the path is too long for a socket)");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw sysError(where + ": socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw sysError(where + ": bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) throw sysError(where + ": listen", errno);
  return fd;
}

// An accept failure that passes once descriptors or memory free up.
bool passingAcceptFailure(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The text of a fault that is not a std::exception.
std::string faultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "a failure that is not an error";
}

}  // namespace

Listener::Listener(platform::Fd fd, std::filesystem::path path)
    : m_fd(std::move(fd)), m_path(std::move(path)) {
  struct stat st {};
  if (::stat(m_path.c_str(), &st) == 0) {
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }
}

Listener::Listener(Listener&& other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_path(std::move(other.m_path)),
      m_dev(other.m_dev),
      m_ino(other.m_ino) {
  other.m_path.clear();
}

Listener::~Listener() {
  if (!m_fd || m_path.empty()) return;
  struct stat now {};
  if (::stat(m_path.c_str(), &now) == 0 && now.st_dev == m_dev && now.st_ino == m_ino) {
    ::unlink(m_path.c_str());
  }
}

// Every task the server started; the last one to end lets the destructor go on.
struct Server::Tasks {
  std::mutex mu;  // guards running, live and stopping; taken alone
  std::condition_variable idle;
  int running = 0;
  // Open connections, so the end of Serve can close them and the relief task can look at them.
  std::map<Connection*, std::weak_ptr<Connection>> live;
  bool stopping = false;  // the relief task ends

  // The relief task's wake-up; it sleeps while no answer runs on its reading task. A reading
  // task looks at reliefAsleep only after it marked its answer under its connection's lock, and
  // the relief task sets it before it looks at the connections a last time, so one of the two
  // always sees the other.
  std::condition_variable reliefWake;
  std::atomic<bool> reliefAsleep{false};
  std::uint64_t reliefWakes = 0;  // wake-ups of the sleeping relief task, ever
  // The relief task's ticks, counted from 1; an answer notes the tick it began in, so that it
  // reads no clock of its own.
  std::atomic<std::uint64_t> ticks{1};
};

// A connection's reading turn, request slots and replies waiting to go out.
struct Server::Connection {
  explicit Connection(std::shared_ptr<subscriber> s) : sub(std::move(s)), reader(sub->fd()) {}

  std::shared_ptr<subscriber> sub;
  RequestLineReader reader;  // used only by the task that has the reading
  std::string outgoing;  // likewise: the replies being sent, kept for their memory
  std::mutex mu;         // guards the fields below; only the write lock is taken under it
  std::condition_variable freed;  // a slot was freed
  std::string pending;   // replies of the reading task that go out together
  bool reading = false;  // a task has the reading
  std::uint64_t turn = 0;  // counts hand-overs of the reading to another task
  // The relief tick in which the task with the reading began its answer; zero when it answers
  // none.
  std::uint64_t answeringTick = 0;
  std::uint64_t inlineAnswers = 0;  // answers begun on the reading task, ever
  bool ended = false;  // the reading has ended for good
  int taken = 0;       // slots of requests being answered
};

Server::Server(RequestHandler& handler, Logger log, std::chrono::milliseconds writeTimeout)
    : m_handler(handler),
      m_log(std::move(log)),
      m_writeTimeout(writeTimeout),
      m_tasks(std::make_shared<Tasks>()) {}

Server::~Server() {
  closeAll();
  std::unique_lock lock(m_tasks->mu);
  m_tasks->idle.wait(lock, [&] { return m_tasks->running == 0; });
}

template <class Fn>
bool Server::spawn(Fn fn) {
  {
    std::lock_guard lock(m_tasks->mu);
    ++m_tasks->running;
  }
  try {
    std::thread([t = m_tasks, fn = std::move(fn)]() mutable {
      {
        // What fn holds goes before the count drops and the destructor may go on.
        Fn run = std::move(fn);
        try {
          run();
        } catch (...) {
          // run answers every failure itself; nothing may leave a thread.
        }
      }
      std::lock_guard lock(t->mu);
      if (--t->running == 0) t->idle.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(m_tasks->mu);
    if (--m_tasks->running == 0) m_tasks->idle.notify_all();
    return false;
  }
}

void Server::closeAll() {
  {
    std::lock_guard lock(m_tasks->mu);
    m_tasks->stopping = true;
    for (auto& [raw, weak] : m_tasks->live) {
      if (auto c = weak.lock()) c->sub->close();
    }
  }
  m_tasks->reliefWake.notify_all();
}

void Server::relieve(const base::Context& stop) {
  // Nothing answered on its reading task for this many ticks: sleep until something is.
  constexpr int kQuietTicks = 20;
  struct look {
    std::uint64_t answers = 0;  // inline answers begun on the open connections, ever
    bool answering = false;     // one runs that holds its reading
  };
  // Looks at every open connection; with relieve set, an answer that runs long has the replies
  // before it sent and the reading handed to a new task.
  auto lookAt = [&](std::vector<std::shared_ptr<Connection>> open, bool relieve) {
    look seen;
    const std::uint64_t tick = m_tasks->ticks.load();
    for (const std::shared_ptr<Connection>& c : open) {
      std::unique_lock held(c->mu);
      seen.answers += c->inlineAnswers;
      if (c->answeringTick == 0 || c->ended) continue;
      // Runs long: a whole tick has passed since the one it began in.
      if (!relieve || tick - c->answeringTick < 2) {
        seen.answering = true;
        continue;
      }
      // The answer runs long: what was answered before it goes out, and a new task reads
      // meanwhile. Should none start, the relieved task reads on after its answer.
      c->answeringTick = 0;
      c->reading = false;
      ++c->turn;
      if (!c->pending.empty()) {
        c->sub->write(c->pending);
        c->pending.clear();
      }
      held.unlock();
      spawn([this, stop, c]() mutable { runConnection(stop, std::move(c)); });
    }
    return seen;
  };
  auto openOnes = [&] {
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [raw, weak] : m_tasks->live) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    return open;
  };

  std::unique_lock lock(m_tasks->mu);
  std::uint64_t answers = 0;
  int quiet = 0;
  while (!m_tasks->stopping) {
    if (quiet >= kQuietTicks) {
      const std::uint64_t wakes = m_tasks->reliefWakes;
      m_tasks->reliefAsleep.store(true);
      std::vector<std::shared_ptr<Connection>> open = openOnes();
      lock.unlock();
      const look last = lookAt(std::move(open), false);
      lock.lock();
      if (!last.answering && last.answers == answers) {
        m_tasks->reliefWake.wait(
            lock, [&] { return m_tasks->stopping || m_tasks->reliefWakes != wakes; });
      }
      m_tasks->reliefAsleep.store(false);
      // A tick begins with the wake-up, so an answer begun during the sleep runs long a tick on.
      ++m_tasks->ticks;
      quiet = 0;
      continue;
    }
    m_tasks->reliefWake.wait_for(lock, kReadingRelief, [&] { return m_tasks->stopping; });
    if (m_tasks->stopping) return;
    ++m_tasks->ticks;
    std::vector<std::shared_ptr<Connection>> open = openOnes();
    lock.unlock();
    const look latest = lookAt(std::move(open), true);
    quiet = latest.answers == answers && !latest.answering ? quiet + 1 : 0;
    answers = latest.answers;
    lock.lock();
  }
}

Listener Server::Listen(const std::filesystem::path& path) {
  prepareSocketPath(path);
  Listener listener(listenOn(path), path);
  if (::chmod(path.c_str(), 0600) != 0) throw sysError("chmod " + path.string(), errno);
  return listener;
}

void Server::Serve(const base::Context& stop, const std::filesystem::path& path) {
  Serve(stop, Listen(path));
}

void Server::Serve(const base::Context& stop, Listener listener) {
  const std::filesystem::path& path = listener.path();
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw sysError("eventfd", errno);
  auto stopWatch = stop.OnCancel([fd = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  struct CloseAtEnd {
    Server* server;
    ~CloseAtEnd() { server->closeAll(); }
  } atEnd{this};

  spawn([this, stop] { relieve(stop); });
  m_log.Printf("listening on %s", path.string());
  std::chrono::milliseconds retry{0};
  for (;;) {
    pollfd p[2] = {{listener.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw sysError("accept unix " + path.string() + ": poll", errno);
    }
    if (stop.Done()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    platform::Fd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      if (stop.Done()) return;
      if (!passingAcceptFailure(err)) throw sysError("accept unix " + path.string() + ": accept", err);
      // The connection waits in the backlog meanwhile; only a stop cuts the pause short.
      retry = retry.count() == 0 ? kAcceptRetryFirst : std::min(retry * 2, kAcceptRetryMost);
      m_log.Printf("accept unix %s: accept: %s; retrying in %s", path.string(),
                   platform::ErrnoText(err), base::FormatDuration(retry));
      pollfd w{wake.get(), POLLIN, 0};
      ::poll(&w, 1, static_cast<int>(retry.count()));
      continue;
    }
    retry = std::chrono::milliseconds(0);
    if (!platform::PeerIsThisUser(conn.get())) {
      m_log.Print("refused a connection from another user");
      continue;
    }
    auto c =
        std::make_shared<Connection>(std::make_shared<subscriber>(std::move(conn), m_writeTimeout));
    {
      std::lock_guard lock(m_tasks->mu);
      m_tasks->live.emplace(c.get(), c);
    }
    if (!spawn([this, stop, c]() mutable { runConnection(stop, std::move(c)); })) {
      std::lock_guard lock(m_tasks->mu);
      m_tasks->live.erase(c.get());
    }
  }
}

void Server::runConnection(const base::Context& stop, std::shared_ptr<Connection> c) {
  std::unique_lock lock(c->mu);
  if (c->reading || c->ended) return;
  c->reading = true;
  std::uint64_t turn = c->turn;
  // Replies are written in a buffer of the task's own, which it keeps unless a long reply made
  // it large; the replies waiting to go out keep theirs too.
  thread_local std::string line;
  for (;;) {
    lock.unlock();
    if (line.capacity() > kKeepReplyBytes) std::string().swap(line);
    std::optional<Request> req = readRequest(*c);
    lock.lock();
    // A slot before anything else is read: while all are taken, the reading waits, with the
    // replies before it sent.
    if (req && c->taken >= kRequestSlots && !c->pending.empty()) {
      c->sub->write(c->pending);
      c->pending.clear();
    }
    if (req) c->freed.wait(lock, [&] { return c->taken < kRequestSlots || c->sub->closed(); });
    if (!req || c->sub->closed()) {
      c->ended = true;
      lock.unlock();
      flush(*c);
      finish(*c, req ? false : c->reader.peerDone());
      return;
    }
    ++c->taken;
    // Answered here, in order, while this task keeps the reading; should the answer run past
    // kReadingRelief, the relief task hands the reading to another task meanwhile.
    c->answeringTick = m_tasks->ticks.load(std::memory_order_relaxed);
    ++c->inlineAnswers;
    lock.unlock();
    if (m_tasks->reliefAsleep.load()) {
      {
        std::lock_guard wake(m_tasks->mu);
        ++m_tasks->reliefWakes;
      }
      m_tasks->reliefWake.notify_one();
    }
    bool written = answer(stop, *c, std::move(*req), line);
    lock.lock();
    const bool stillReading = c->turn == turn;
    if (written && stillReading) {
      try {
        // A long reply is handed over rather than copied under the lock.
        if (c->pending.empty() && line.size() > kKeepReplyBytes) {
          c->pending.swap(line);
        } else {
          c->pending += line;
        }
      } catch (...) {
        written = false;
      }
    } else if (written) {
      lock.unlock();
      c->sub->write(line);
      lock.lock();
    }
    // No memory for the line: the client would wait for it in vain.
    if (!written) c->sub->close();
    --c->taken;
    c->freed.notify_all();
    if (stillReading) {
      c->answeringTick = 0;
      continue;
    }
    // Relieved: the task that took the reading goes on; when none did, this one reads on.
    if (c->reading || c->ended) return;
    c->reading = true;
    turn = c->turn;
  }
}

std::optional<Request> Server::readRequest(Connection& c) {
  for (;;) {
    if (!c.reader.lineReady()) flush(c);
    std::optional<std::string_view> raw = c.reader.next();
    if (!raw) return std::nullopt;
    std::string_view line = base::TrimSpace(*raw);
    if (line.empty()) continue;
    try {
      return decodeRequest(line);
    } catch (const std::exception& e) {
      Response r;
      r.error = RPCError(kCodeParse, std::string("not JSON: ") + e.what());
      const std::string reply = encodeResponse(r);
      std::lock_guard lock(c.mu);
      c.pending += reply;
    }
  }
}

void Server::flush(Connection& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.pending.empty()) return;
    c.outgoing.swap(c.pending);
  }
  c.sub->write(c.outgoing);
  c.outgoing.clear();
}

void Server::finish(Connection& c, bool peerDone) {
  if (peerDone) {
    // The client only closed its side: what it asked is still answered, each reply within the
    // write limit.
    std::unique_lock lock(c.mu);
    c.freed.wait(lock, [&] { return c.taken == 0 || c.sub->closed(); });
  }
  // Closed first, so a subscription that a request of this connection makes later is refused.
  c.sub->close();
  m_handler.Disconnected(c.sub);
  std::lock_guard lock(m_tasks->mu);
  m_tasks->live.erase(&c);
}

bool Server::answer(const base::Context& stop, Connection& c, Request req, std::string& line) {
  // The id is echoed here, so it is never copied: a value nested thousands deep is copied
  // level by level on the stack.
  base::Json id = std::move(req.id);
  req.id = nullptr;
  Response r;
  try {
    r = m_handler.Handle(stop, c.sub, std::move(req));
  } catch (...) {
    r = Response{};
    r.error = RPCError(kCodeInternal, faultText());
  }
  r.id = std::move(id);
  try {
    line.clear();
    appendResponse(line, r);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velx::agent
