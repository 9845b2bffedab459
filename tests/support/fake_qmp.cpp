/*
 * Plays the server side of QEMU's monitor protocol on a Unix socket, and starts a real QEMU for
 * tests that want the genuine one. FakeQMP's constructor opens the socket and a stop pipe, then
 * starts one thread; serve accepts a client, serveConnection splits its input into lines and
 * answers them, and run applies monitor commands to the list of forwards. The test and that thread
 * share the model, the switches and the records under mu. RealQemu spawns its process, polls the
 * socket until it accepts, and ends and reaps the process when destroyed.
 */
#include "support/fake_qmp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/net.h"

extern char** environ;

namespace velx::testing {
namespace {

// send may take part of the text, so it repeats with what is left. MSG_NOSIGNAL turns a client
// that has hung up into an error return instead of a SIGPIPE that would end the test program; the
// rest is then dropped, and the caller's next recv notices the closed connection.
void sendAll(int fd, std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One QMP message as QEMU writes it.
void sendMessage(int fd, const nlohmann::json& message) { sendAll(fd, message.dump() + "\r\n"); }

std::string key(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

}  // namespace

FakeQMP::FakeQMP(std::string path) : m_path(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path as long as sun_path is already too long.
  // Returning here leaves the descriptors at -1 and no thread, which the destructor allows for.
  if (m_path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << m_path;
    return;
  }
  std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
  // bind fails on a path that exists, so a socket file left by an earlier run has to go first.
  std::filesystem::remove(m_path);
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen, 16) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "FakeQMP cannot listen on " << m_path << ": " << std::strerror(errno);
    return;
  }
  // Started last, because serve uses both the listening socket and the pipe.
  m_thread = std::thread([this] { serve(); });
}

FakeQMP::~FakeQMP() {
  // The byte is never read, so the pipe stays readable: it wakes the poll in serveConnection and
  // then the one in serve, and both return.
  if (m_stop[1] >= 0) (void)::write(m_stop[1], "x", 1);
  // Joined before the descriptors are closed, since the thread is still polling them until it
  // ends.
  if (m_thread.joinable()) m_thread.join();
  for (int fd : {m_listen, m_stop[0], m_stop[1]}) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  std::filesystem::remove(m_path, ec);
}

// Locks mu itself, so a test that holds mu must read forwards directly.
std::vector<std::string> FakeQMP::keys() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const Forward& f : forwards) out.push_back(key(f.ip, f.port));
  return out;
}

void FakeQMP::serve() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accept, so a client still waiting in the queue does not delay the stop.
    if (p[1].revents != 0) return;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveConnection(fd);
    ::close(fd);
  }
}

void FakeQMP::serveConnection(int fd) {
  {
    std::lock_guard lock(mu);
    ++connections;
  }
  sendMessage(fd, {{"QMP",
                    {{"version", {{"qemu", {{"micro", 0}, {"minor", 2}, {"major", 7}}}}},
                     {"capabilities", {"oob"}}}}});
  std::string buf;
  // Counts answered monitor commands on this connection alone, so stallAfter and closeAfter start
  // afresh when the client reconnects.
  int answered = 0;
  bool stalled = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    if (stalled) continue;  // read and never answered, until the client gives up
    buf.append(chunk, static_cast<std::size_t>(n));
    // One recv can bring several messages or part of one; an unfinished line waits in buf for the
    // next chunk. A carriage return before the newline stays in the line, where JSON reads it as
    // white space.
    for (std::size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // With exceptions off, bad JSON gives a discarded value, which is not an object, so the line
      // is skipped without an answer.
      const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      const std::string execute = message.value("execute", "");
      // Held until this message is answered, through run and the sends. A test that waits for an
      // answer while holding mu would block both sides.
      std::lock_guard lock(mu);
      // The empty result stands for whatever is not a monitor command, such as qmp_capabilities.
      nlohmann::json answer = {{"return", nlohmann::json::object()}};
      if (execute == "human-monitor-command") {
        const std::string command = message["arguments"].value("command-line", "");
        // Recorded before the switches are looked at, so a command that gets no answer still shows
        // up. With closeAfter at 2, two commands are answered and the third is recorded, then the
        // connection closes.
        commands.push_back(command);
        if (closeAfter >= 0 && answered >= closeAfter) return;
        if (stallAfter >= 0 && answered >= stallAfter) {
          stalled = true;
          break;
        }
        ++answered;
        // An error counts as an answer, and the command does not reach run, so the forwards stay
        // unchanged.
        if (!errorFor.empty() && command == errorFor) {
          answer = {{"error", {{"class", "GenericError"}, {"desc", errorDesc}}}};
        } else {
          answer = {{"return", run(command)}};
        }
      }
      for (int i = 0; i < eventsBefore; ++i) {
        sendMessage(fd,
                    {{"timestamp", {{"seconds", 1700000000}, {"microseconds", i}}},
                     {"event", "NIC_RX_FILTER_CHANGED"},
                     {"data", {{"path", "/machine/peripheral-anon/device[0]/virtio-backend"}}}});
      }
      if (junkBefore) sendAll(fd, "qemu: a line that is not JSON\r\n");
      sendMessage(fd, answer);
    }
  }
}

std::string FakeQMP::run(const std::string& command) {
  if (command == "info usernet") {
    std::string out =
        "Hub -1 (net0):\r\n"
        "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n";
    int fd = 12;
    for (const Forward& f : forwards) {
      char row[160];
      std::snprintf(row, sizeof row, "  TCP[HOST_FORWARD]  %2d %15s %5d %15s %5d     0     0\r\n",
                    fd++, f.ip.c_str(), f.port, "10.0.2.15", f.guest);
      out += row;
    }
    return out;
  }
  char ip[64] = {};
  int port = 0, guest = 0;
  if (std::sscanf(command.c_str(), "hostfwd_add net0 tcp:%63[0-9.]:%d-:%d", ip, &port, &guest) ==
      3) {
    const std::string k = key(ip, port);
    // Address and port alone decide, so a second forward of the same pair is refused even for
    // another guest port.
    bool present = busy.contains(k);
    for (const Forward& f : forwards) present = present || key(f.ip, f.port) == k;
    if (present) {
      // A refusal travels as ordinary text inside "return", not as a QMP error; success is the
      // empty text.
      if (!refusal.empty()) return refusal;
      return "Could not set up host forwarding rule 'tcp:" + k + "-:" + std::to_string(guest) +
             "'\r\n";
    }
    forwards.push_back({ip, port, guest});
    return "";
  }
  return "unknown command: '" + command + "'\r\n";
}

bool RealQemu::Available() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/qemu-system-x86_64").c_str(), X_OK) == 0) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off the
    // last entry.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

RealQemu::RealQemu(std::string socket) : m_socket(std::move(socket)) {
  const std::string qmp = "unix:" + m_socket + ",server=on,wait=off";
  std::vector<std::string> args = {"qemu-system-x86_64",
                                   "-machine",
                                   "none",
                                   "-nodefaults",
                                   "-display",
                                   "none",
                                   "-qmp",
                                   qmp,
                                   "-netdev",
                                   "user,id=net0"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int err = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    // The pid is unspecified after a failed spawn, and started() and the destructor go by its
    // sign.
    m_pid = -1;
    ADD_FAILURE() << "qemu-system-x86_64 cannot start: " << std::strerror(err);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    try {
      // The connection is dropped at once; that it could be made is the whole test. Until then it
      // throws, and the loop tries again after 10 ms for up to 20 seconds.
      platform::UnixConnect(m_socket, std::chrono::milliseconds(200));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // m_pid is kept here, so started() still answers true and the destructor still ends the process.
  ADD_FAILURE() << "QEMU's monitor does not answer on " << m_socket;
}

RealQemu::~RealQemu() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, so it is repeated; reaping the child keeps it from staying
    // behind as a zombie.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  std::filesystem::remove(m_socket, ec);
}

}  // namespace velx::testing
