// The entry of velx-agent: its flags, its one-shot modes (print the version, record the engine
// folder, stop the engine safely for the installer, forward the appliances' ports) and the
// resident agent, which serves the local socket until SIGINT or SIGTERM.
//
// Exit codes: 0 for success, --version, another agent already answering, and after a stop
// signal; 1 for a failed one-shot mode or a server that cannot start; 2 for a flag the parser
// refuses and an engine folder that is not absolute.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent/server/logger.h"
#include "agent/server/settings.h"

namespace velx::agent {

// Runs the program with its arguments (args[0] is the program). The resident agent ends the
// process itself once it has stopped serving, without waiting for requests still running.
int Main(const std::vector<std::string>& args);

// Whether an agent of this user answers agent.version with a result on the socket at path,
// within the probe's time limits. No connection, a peer of another user (logged), a failed write
// or read, a time-out, and an answer that is not a JSON object with a result all mean no.
bool AnotherAnswers(const std::filesystem::path& path, const Settings& settings = {},
                    const Logger& log = Logger());

// The lock file beside the socket that agents starting at once take turns on, from the probe
// through listening.
std::filesystem::path startLockPath(const std::filesystem::path& socket);

}  // namespace velx::agent
