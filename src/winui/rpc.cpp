/*
 * Carries the desktop app's calls to the agent over a Unix socket as one JSON object per line.
 * client::dial opens the socket and starts a reader thread; call files a promise under a fresh id,
 * writes its request and blocks until deliver, on the reader, fulfils the promise, while lines
 * that name an event go to a callback. app::connect puts a retry sequence around dial: redial for
 * a while, look for a running agent or start one, then dial until a deadline. m_pmu guards the
 * table of waiting calls together with the closed flag, so no call can join the table after the
 * reader has emptied it.
 */
#include "winui/rpc.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agentsock/socket_path.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/detached.h"
#include "platform/errno_text.h"
#include "platform/net.h"
#include "platform/processes.h"
#include "platform/self.h"
#include "platform/stream.h"
#include "winui/app.h"

namespace velx::winui {
namespace {

// The size of one recv, 1 MiB, not a limit on a message: read joins a longer line from several
// chunks.
constexpr std::size_t kReadBuffer = std::size_t{1} << 20;
constexpr const char* kAgentProgram = "velx-agent";
// The wait after a start as the user is told it; tests shorten the wait itself.
constexpr int kStartWaitSeconds = 15;
// Used for calls cut off by the end of the connection and for calls made after it, so both fail
// with the same words.
constexpr const char* kClosed = "the agent connection closed";

// A wait of d, where a limit too large to add to a clock waits for ever.
bool waitFor(std::future<base::Json>& reply, base::Duration d) {
  // The cut is 876,000 hours, a hundred years of 365 days. Such a wait still ends with the
  // connection, because read answers every call left waiting.
  if (d >= std::chrono::hours(24 * 365 * 100)) {
    reply.wait();
    return true;
  }
  return reply.wait_for(d) == std::future_status::ready;
}

// Shared by startAgent and agentProcessRunning, so an empty setting means the same folder to both.
std::filesystem::path programDir(const std::filesystem::path& dir) {
  return dir.empty() ? platform::SelfPath().parent_path() : dir;
}

// Gives the first line without its line break. An empty file counts as unreadable, since getline
// then extracts nothing.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  return text;
}

// The inodes ("socket:[N]", as a descriptor's link names them) of the listening Unix sockets
// bound at path, read from the kernel's table of this network namespace.
std::set<std::string> listenersAt(const std::filesystem::path& path) {
  // __SO_ACCEPTCON: the socket listens.
  constexpr unsigned long kListening = 0x10000;
  std::set<std::string> found;
  const std::string wanted = path.lexically_normal().string();
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string bound;
    // The path is the rest of the line, so one with spaces stays whole. A socket without a name
    // leaves bound empty and is skipped.
    std::getline(fields >> std::ws, bound);
    if (bound.empty() || bound != wanted) continue;
    unsigned long bits = 0;
    try {
      // The flags column is hexadecimal: "00010000" gives 0x10000 and passes the test below, while
      // an accepted connection, listed under the same path with "00000000", does not.
      bits = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (bits & kListening) found.insert("socket:[" + inode + "]");
  }
  return found;
}

// Whether the process holds one of the sockets among its descriptors.
bool holdsSocket(int pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  // A process that has ended, or whose descriptors may not be listed, sets ec; the loop then never
  // runs and the answer is false.
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
    // A code of its own for each link: a descriptor may close between the listing and this read,
    // and with ec that would end the whole search.
    std::error_code linkEc;
    std::filesystem::path target = std::filesystem::read_symlink(fds->path(), linkEc);
    if (!linkEc && sockets.count(target.string())) return true;
  }
  return false;
}

}  // namespace

// Starts no thread, because the reader needs a shared_ptr to this object and dial can only make
// one after construction.
client::client(platform::Fd conn, std::string path, EventFunction onEvent, DownFunction onDown)
    : m_conn(std::move(conn)),
      m_path(std::move(path)),
      m_onEvent(std::move(onEvent)),
      m_onDown(std::move(onDown)) {}

client::~client() = default;

std::shared_ptr<client> client::dial(const std::filesystem::path& path,
                                     std::chrono::milliseconds limit, EventFunction onEvent,
                                     DownFunction onDown) {
  platform::Fd fd = platform::UnixConnect(path, limit);
  // Requests carry the page's calls, tokens among them: they go only to an agent of this user.
  if (!platform::PeerIsThisUser(fd.get())) {
    throw base::Errorf("dial unix %s: the agent there runs as another user", path.string());
  }
  std::shared_ptr<client> c(
      new client(std::move(fd), path.string(), std::move(onEvent), std::move(onDown)));
  // The reader holds the connection until it ends, so onDown always finds it.
  std::thread reader([c] { c->read(); });
  c->m_readerId = reader.get_id();
  // Nobody joins the thread; close waits on m_doneCv instead, which also lets the reader's own
  // callbacks call close.
  reader.detach();
  return c;
}

// Runs in three steps on the reader thread: receive and deliver lines until an error or the end of
// the stream, fail the calls still waiting, then report through onDown. The exceptions thrown
// inside the loop only carry the reason to onDown.
void client::read() {
  std::exception_ptr readError;
  try {
    std::vector<char> buf(kReadBuffer);
    std::string line;
    for (;;) {
      ssize_t n = ::recv(m_conn.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        throw platform::StreamError("read unix " + m_path + ": " + platform::ErrnoText(errno),
                                    errno, false);
      }
      // The peer has closed, or close has shut the socket down here; both arrive as a zero-byte
      // read.
      if (n == 0) throw base::Error("EOF");
      std::size_t start = 0;
      // One chunk may hold several lines or a part of one. With "abc\nde", "abc" is delivered,
      // start becomes 4, and "de" is kept in line until a later chunk brings its line break.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        line.append(buf.data() + start, i - start);
        deliver(line);
        line.clear();
        start = i + 1;
      }
      line.append(buf.data() + start, static_cast<std::size_t>(n) - start);
    }
  } catch (...) {
    readError = std::current_exception();
  }
  std::map<std::int64_t, std::shared_ptr<std::promise<base::Json>>> waiting;
  {
    // Setting the flag and taking the table under one lock leaves no gap: a call either registered
    // earlier and is answered below, or sees m_closed and throws.
    std::lock_guard lock(m_pmu);
    m_closed = true;
    waiting.swap(m_pending);
  }
  for (auto& [id, reply] : waiting) {
    // Shaped like an error answer from the agent, so call needs no special case and throws
    // agentError with this code and message.
    reply->set_value(base::Json{{"error", {{"code", -32603}, {"message", kClosed}}}});
  }
  ::shutdown(m_conn.get(), SHUT_RDWR);
  // An exception leaving the thread would end the program, and m_readerDone would never be set for
  // a waiting close.
  try {
    if (m_onDown) m_onDown(this, readError);
  } catch (...) {
  }
  // Comes after onDown, so once close returns on another thread no callback is running or still to
  // come.
  std::lock_guard lock(m_doneMu);
  m_readerDone = true;
  m_doneCv.notify_all();
}

// Sorts a line by its shape: a non-empty "event" string makes it an event, else a numeric "id"
// makes it an answer. Lines that are neither are dropped and the connection goes on.
void client::deliver(const std::string& line) {
  base::Json msg;
  try {
    msg = base::ParseJSON(line);
  } catch (const std::exception&) {
    return;  // not JSON: skipped
  }
  if (!msg.is_object()) return;
  auto event = msg.find("event");
  if (event != msg.end() && event->is_string() && !event->get<std::string>().empty()) {
    auto result = msg.find("result");
    std::string payload = result == msg.end() ? "null" : base::WriteJSON(*result);
    // Without this catch, an exception from the callback would reach read and be taken for the end
    // of the connection.
    try {
      if (m_onEvent) m_onEvent(event->get<std::string>(), payload);
    } catch (...) {
    }
    return;
  }
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number()) return;
  std::shared_ptr<std::promise<base::Json>> reply;
  {
    std::lock_guard lock(m_pmu);
    auto it = m_pending.find(base::JsonInt(*id));
    if (it == m_pending.end()) return;  // nobody waits for it any more
    // The entry leaves the table before the promise is set, so each promise is fulfilled once. The
    // shared pointer keeps it alive even if call times out and returns in between.
    reply = std::move(it->second);
    m_pending.erase(it);
  }
  reply->set_value(std::move(msg));
}

// Blocks the calling thread until the reader has an answer, so it must not run on the reader's own
// callbacks, where nobody would be left to deliver it. Returns the result as JSON text, and throws
// agentError when the answer holds an error.
std::string client::call(std::string_view method, std::string_view params,
                         base::Duration limit) {
  std::int64_t id = ++m_seq;
  auto reply = std::make_shared<std::promise<base::Json>>();
  std::future<base::Json> answer = reply->get_future();
  {
    // Registered before the request is written; otherwise a fast answer could arrive while its id
    // is still unknown and be dropped.
    std::lock_guard lock(m_pmu);
    if (m_closed) throw base::Error(kClosed);
    m_pending.emplace(id, reply);
  }
  auto forget = [&] {
    std::lock_guard lock(m_pmu);
    m_pending.erase(id);
  };
  std::string line = base::Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":%s)", id,
                                   base::WriteJSON(base::Json(std::string(method))));
  // The text is inserted unparsed, so it must already be valid JSON. A first call of "x" with
  // {"a":1} sends {"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1}}; empty params leave the
  // member out.
  if (!params.empty() && params != "null" && params != "{}") {
    line += ",\"params\":";
    line += params;
  }
  line += "}\n";
  try {
    std::lock_guard lock(m_wmu);
    // Counted from when the write lock is held, and capped at a day so that adding a huge limit
    // cannot overflow the clock.
    auto deadline = std::chrono::steady_clock::now() +
                    std::min<base::Duration>(limit, std::chrono::hours(24));
    platform::SendAll(m_conn.get(), line, deadline, "write unix " + m_path);
  } catch (...) {
    forget();
    throw;
  }
  // The agent is not told that the wait is over; its late answer finds no entry in deliver and is
  // dropped.
  if (!waitFor(answer, limit)) {
    forget();
    throw base::Errorf("%s: no answer from the agent after %s", method,
                       base::FormatDuration(limit));
  }
  base::Json msg = answer.get();
  auto err = msg.find("error");
  // An "error" of null counts as success.
  if (err != msg.end() && !err->is_null()) {
    const base::Json& e = base::ObjectOrEmpty(*err);
    std::int64_t code = base::JsonInt(e, "code");
    std::string message = base::JsonText(e, "message");
    if (message.empty()) message = base::Sprintf("the agent refused %s (code %d)", method, code);
    std::optional<base::Json> data;
    // Stays unset when the answer has no "data", which keeps that apart from a "data" of null.
    if (auto d = e.find("data"); d != e.end()) data = *d;
    throw agentError(code, message, base::JsonInt(e, "status"), std::move(data));
  }
  auto result = msg.find("result");
  if (result == msg.end()) return "null";
  return base::WriteJSON(*result);
}

void client::close() {
  ::shutdown(m_conn.get(), SHUT_RDWR);
  // The reader sets m_readerDone itself, so waiting for it here on that thread would never end.
  if (std::this_thread::get_id() == m_readerId) return;
  std::unique_lock lock(m_doneMu);
  m_doneCv.wait(lock, [this] { return m_readerDone; });
}

bool client::isClosed() const {
  std::lock_guard lock(m_pmu);
  return m_closed;
}

void startAgent(const std::filesystem::path& dir, const std::filesystem::path& appDir) {
  std::filesystem::path program;
  // A variable that is set but empty counts as unset.
  if (const char* exe = std::getenv("VELLUMIX_AGENT_EXE"); exe && *exe) {
    program = exe;
  } else {
    program = programDir(dir) / kAgentProgram;
  }
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) throw base::Errorf("%s is missing", program.string());
  platform::Fd log;
  try {
    base::MkdirAll(appDir, 0700);
    // Appending keeps the output of earlier runs, and O_NOFOLLOW refuses a link put at the log's
    // name.
    log.reset(::open((appDir / "agent.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  } catch (const std::exception&) {
    // No log: the agent's output goes nowhere.
  }
  platform::StartDetached({.argv = {program.string()},
                           .workDir = program.parent_path(),
                           .outputFd = log ? log.get() : -1});
}

// Narrows the process list by name, program path, user, session and held socket, and a process
// must pass them all. When the programs cannot be listed the answer is false, which makes connect
// start an agent.
bool agentProcessRunning(const std::filesystem::path& dir, const std::filesystem::path& socket) {
  std::filesystem::path wanted;
  std::vector<platform::ProcessEntry> processes;
  try {
    wanted = (programDir(dir) / kAgentProgram).lexically_normal();
    processes = platform::ListProcesses();
  } catch (const std::exception&) {
    return false;
  }
  // An agent serving another socket (another data folder, a test's own agent) would never answer
  // here: only the listeners bound at this socket's path count.
  const std::set<std::string> listeners = listenersAt(socket);
  if (listeners.empty()) return false;
  std::optional<std::string> session = readSmallFile("/proc/self/sessionid");
  for (const platform::ProcessEntry& p : processes) {
    if (!base::EqualFold(p.imageName, kAgentProgram)) continue;
    std::optional<platform::HeldProcess> held = platform::HeldProcess::Open(p.pid);
    if (!held) continue;
    std::optional<std::filesystem::path> path = held->ProgramPath();
    if (!path || !base::EqualFold(path->lexically_normal().string(), wanted.string())) continue;
    std::string proc = "/proc/" + std::to_string(p.pid);
    struct stat info {};
    if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    std::optional<std::string> theirs = readSmallFile(proc + "/sessionid");
    // Rejects only when both sessions are known and differ; an unreadable session id does not rule
    // the process out.
    if (session && theirs && *session != *theirs) continue;
    if (!holdsSocket(p.pid, listeners)) continue;
    return true;
  }
  return false;
}

std::string app::connect() {
  // Held through all the dialling and waiting, so a second caller waits here and then finds the
  // first one's connection instead of starting another agent.
  std::lock_guard lock(m_connMu);
  if (connection()) return R"({"connected":true,"started":false})";
  std::filesystem::path socket = agentsock::SocketPath();
  std::filesystem::path appDir = socket.parent_path();

  auto onEvent = [this](const std::string& name, const std::string& payload) {
    emit(name, payload);
  };
  auto onDown = [this](client* c, const std::exception_ptr&) {
    std::shared_ptr<AgentCaller> current = m_cli.load();
    // Only the end of the connection in use is reported; a client that was never stored, or was
    // replaced, ends silently.
    if (current.get() != c) return;
    if (m_cli.compare_exchange_strong(current, nullptr)) {
      emit("agent.down", R"({"message":"the agent connection closed"})");
    }
  };
  auto tryDial = [&]() -> std::shared_ptr<client> {
    try {
      return client::dial(socket, m_settings.dialLimit, onEvent, onDown);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  auto pause = [&](std::chrono::milliseconds d) {
    if (!base::SleepFor(m_life.ctx, d)) throw base::Error("the app is closing");
  };

  using clock = std::chrono::steady_clock;
  std::shared_ptr<client> c = tryDial();
  bool started = false;
  if (!c) {
    auto firstFailure = clock::now();
    // With the default 8000 ms window and 500 ms interval, dials that fail at once are repeated at
    // most 16 times; slower failures leave room for fewer.
    while (!c && clock::now() - firstFailure < m_settings.redialWindow) {
      pause(m_settings.redialInterval);
      c = tryDial();
    }
  }
  if (!c) {
    std::exception_ptr startError;
    if (agentProcessRunning(m_settings.programDir, socket)) {
      applog(base::Sprintf("no agent answers on %s yet, one runs in this session: waiting",
                           socket.string()));
    } else {
      applog(base::Sprintf("no agent answers on %s and none runs in this session: starting one",
                           socket.string()));
      emit("agent.starting", "null");
      try {
        startAgent(m_settings.programDir, appDir);
        started = true;
      } catch (...) {
        // Kept rather than thrown, because an agent started by other means may still answer in the
        // loop below. It is reported only when startWait has passed.
        startError = std::current_exception();
        applog(base::Sprintf("the agent could not be started: %v", startError));
      }
    }
    auto since = clock::now();
    for (;;) {
      pause(m_settings.redialInterval);
      c = tryDial();
      if (c) break;
      // Tested after a failed dial, so at least one dial follows the start however short startWait
      // is.
      if (clock::now() - since <= m_settings.startWait) continue;
      if (startError) {
        throw base::Errorf(
            "The Vellumix background service is not running and could not be started: %v.",
            startError);
      }
      throw base::Errorf("The Vellumix background service did not answer within %d seconds (%s).",
                         kStartWaitSeconds, socket.string());
    }
  }
  std::shared_ptr<AgentCaller> stored = c;
  m_cli.store(stored);
  // The connection may have ended before the store, when onDown found another value in m_cli and
  // did nothing. read sets m_closed before it calls onDown, so that case shows here; an end after
  // the store is handled by onDown. The exchange lets only one of the two clear the pointer.
  if (c->isClosed()) {
    if (m_cli.compare_exchange_strong(stored, nullptr)) {
      throw base::Error(
          "The Vellumix background service closed the connection as soon as it was opened.");
    }
  }
  return started ? R"({"connected":true,"started":true})" : R"({"connected":true,"started":false})";
}

}  // namespace velx::winui
