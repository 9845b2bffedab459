// What the agent core keeps of the engine's network: the network-watch record with the warning
// shown beside the engine's status, and the two tests of the control plane's address that need
// no engine. The network watch itself (noticing a change of this computer's network, checking and
// renewing the engine's) belongs to the engine's part of the agent; the reachability watchdog
// (agent/enginereach.h) shares this record with it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace velx::agent {

struct Session;

// The network-watch record (the agent's `net`). At most one network check or reach check runs at
// a time: running is set and cleared under mu.
struct netWatch {
  // Guards the fields below; held alone and briefly, never while the engine, the control plane
  // or a file is asked.
  std::mutex mu;
  std::string warning;          // shown with the engine's status; empty when none
  base::TimePoint checkedAt{};  // when the latest network or reach check ended
  bool running = false;
};

// Whether this computer reaches the control plane of the sign-in: GET /v1/version succeeds or is
// refused with an HTTP status. False without a sign-in or client and on any other failure.
bool hostReaches(const Session* s);

// The host of a web address, without port; the text itself when it has none or does not parse.
std::string hostOf(std::string_view address);

}  // namespace velx::agent
