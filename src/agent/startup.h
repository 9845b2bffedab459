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

#include "agent/settings.h"

namespace velx::agent {

// Runs the program with its arguments (args[0] is the program). The resident agent ends the
// process itself once it has stopped serving, without waiting for requests still running.
int Main(const std::vector<std::string>& args);

// Whether an agent answers agent.version with a result on the socket at path, within the probe's
// time limits. No connection, a failed write or read, a time-out and an error answer all mean
// no.
bool AnotherAnswers(const std::filesystem::path& path, const Settings& settings = {});

}  // namespace velx::agent
