// Where the agent's local socket lives. The agent listens there, and the command line and the
// desktop app connect there; all three link this small library so they always agree.
//
// Environment variables that are set but empty count as unset.
#pragma once

#include <filesystem>

namespace velx::agentsock {

// The socket path: VELX_AGENT_SOCKET, else defaultSocketPath().
std::filesystem::path SocketPath();

// The agent's per-user folder: the edition's folder ("Velx" or "Velx-SelfHosted") in the local
// application-data folder (LOCALAPPDATA, else the agent's data folder). It also holds the
// temporary folder of elevated steps and the desktop app's own files.
std::filesystem::path windowsRoot();

// "agent.sock" in windowsRoot().
std::filesystem::path defaultSocketPath();

}  // namespace velx::agentsock
