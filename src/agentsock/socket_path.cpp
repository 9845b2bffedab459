/*
 * Reads VELX_AGENT_SOCKET afresh on each call and returns a non-empty value unchanged, even a
 * relative one; otherwise the path is built on the edition's per-user folder.
 */
#include "agentsock/socket_path.h"

#include <cstdlib>

#include "edition/edition.h"
#include "platform/folders.h"

namespace velx::agentsock {

std::filesystem::path SocketPath() {
  const char* v = std::getenv("VELX_AGENT_SOCKET");
  if (v != nullptr && *v != '\0') return v;
  return defaultSocketPath();
}

std::filesystem::path windowsRoot() {
  return platform::LocalAppDataDir(edition::AgentSocketDir()) / edition::WindowsRootName();
}

std::filesystem::path defaultSocketPath() { return windowsRoot() / "agent.sock"; }

}  // namespace velx::agentsock
