// A Unix socket that takes connections and never answers: a peer that hangs, such as a session
// bus that accepts and then stays silent.
#pragma once

#include <string>

namespace velx::testing {

class SilentListener {
 public:
  // Listens on path (a short one: sun_path holds 108 bytes). Connections complete and wait in
  // the backlog, never read and never answered, until the object goes away.
  explicit SilentListener(std::string path);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& path() const { return m_path; }
  // Takes and closes every connection waiting in the backlog; how many there were. Zero shows
  // that nothing reached for the peer since the last call.
  int TakeConnections();
  // The address of a D-Bus bus on this socket: "unix:path=<path>".
  std::string busAddress() const { return "unix:path=" + m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
};

}  // namespace velx::testing
