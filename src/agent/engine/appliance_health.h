// An appliance container's health as Docker and its own log tell it, and the sentences that
// explain a failure to the user. The appliance's start script writes "appliance ready" once it
// serves and a line with "[velx] FAIL" after each attempt that failed; the reads themselves are
// the engine's (Engine::containerState and the others in agent/engine/engine.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velx::agent {

// What docker inspect tells of a container's state. When Readable is false Docker gave no usable
// answer and the other fields are empty.
struct applianceState {
  std::string Status;  // running, restarting, exited, dead, created, ...
  bool Restarting = false;
  std::int64_t RestartCount = 0;
  std::int64_t ExitCode = 0;
  bool Readable = false;

  // Readable and restarting (by the flag or the status), dead, or exited with a code other
  // than 0.
  bool failingOutright() const;
};

// The state of the output of the inspect template
// {{.State.Status}}|{{.State.Restarting}}|{{.RestartCount}}|{{.State.ExitCode}}: its last line
// must be four pieces with a non-empty first one; numbers that do not read are 0.
applianceState readContainerState(std::string_view output);

// Whether the log's last line with "[velx] FAIL" comes after its last "appliance ready" (or there
// is no ready line at all).
bool failAfterReady(std::string_view log);

// How often a container restarted, as the failure sentences put it: "once", "3 times"; a count
// below 1 gives "0 times".
std::string restartsText(std::int64_t count);

// The log line that says why an appliance failed: from the end, the first line with "FAIL", else
// the first error-ish one, else the last non-empty one, without a leading "[velx]"; "its log is
// empty" for an empty log.
std::string applianceLogReason(std::string_view log);

// Whether text holds, in any letter case, one of: error, fail, conflict, denied, refused, cannot,
// not found, no such.
bool errorish(std::string_view text);

// The telling line of a failed command's output: from the end, the first error-ish line that
// does not begin "See '" or "Run '", else the last non-empty line that does not begin "See '",
// else the output's last line.
std::string errorLine(std::string_view output);

// A processor as the user reads it: amd64 or x86_64 is "Intel/AMD (x86-64)", arm64 or aarch64
// "ARM (arm64)" (any letter case); any other name as Docker gave it.
std::string processorName(std::string_view arch);

}  // namespace velx::agent
