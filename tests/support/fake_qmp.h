// QEMU's monitor (QMP) for tests of the code that speaks to it: a fake server with switches for
// the ways a monitor misbehaves, and the real QEMU of Debian's qemu-system-x86 started with no
// guest, whose user-mode network takes host forwards as the engine's does.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velx::testing {

// A QMP server on a Unix socket: the greeting, the capabilities, "info usernet" listing
// `forwards` as QEMU 7.2 prints it (lines ending in CR LF), and "hostfwd_add net0
// tcp:IP:PORT-:GUEST", refused as QEMU refuses it for a key in `busy` or one already forwarded.
// Connections are served one after another; every human-monitor command line is recorded.
class FakeQMP {
 public:
  struct Forward {
    std::string ip;
    int port = 0;
    int guest = 0;
  };

  // Listens on path (a short one: sun_path holds 108 bytes) at once.
  explicit FakeQMP(std::string path);
  // Stops serving and removes the socket.
  ~FakeQMP();
  FakeQMP(const FakeQMP&) = delete;
  FakeQMP& operator=(const FakeQMP&) = delete;

  const std::string& path() const { return m_path; }

  // The model and its switches. Set them before the code under test runs, or hold mu.
  std::mutex mu;
  std::vector<Forward> forwards;
  std::set<std::string> busy;  // "IP:PORT" keys whose forward QEMU cannot bind
  std::string refusal;         // when set, the answer to such a forward instead of QEMU's own
  int eventsBefore = 0;        // asynchronous event lines sent before each answer
  bool junkBefore = false;     // a line that is not JSON sent before each answer
  // A command line answered with {"error": {"class": "GenericError", "desc": errorDesc}}.
  std::string errorFor;
  std::string errorDesc = "something failed";
  // After this many command answers on a connection: nothing more is answered while the
  // connection stays open (stallAfter), or it is closed (closeAfter); -1 never.
  int stallAfter = -1;
  int closeAfter = -1;

  // What the server got, in order.
  std::vector<std::string> commands;  // the human-monitor command lines
  int connections = 0;

  // The keys the model forwards now.
  std::vector<std::string> keys();

 private:
  void serve();
  void serveConnection(int fd);
  // The answer text of a human-monitor command (mu held).
  std::string run(const std::string& command);

  std::string m_path;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};  // a pipe: written to end the serving
  std::thread m_thread;
};

// The real QEMU as the engine runs it, without a guest: its monitor on socket and its
// user-mode network net0. Ended (and waited for) when the object goes away.
class RealQemu {
 public:
  // Whether qemu-system-x86_64 is on PATH; when not, the tests that need it are skipped.
  static bool Available();

  // Starts it and waits until its monitor takes connections; a failure fails the test.
  explicit RealQemu(std::string socket);
  ~RealQemu();
  RealQemu(const RealQemu&) = delete;
  RealQemu& operator=(const RealQemu&) = delete;

  bool started() const { return m_pid > 0; }

 private:
  std::string m_socket;
  pid_t m_pid = -1;
};

}  // namespace velx::testing
