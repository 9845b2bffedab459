// The engine's network: the network-watch record with the warning shown beside the engine's
// status, the two tests of the control plane's address that need no engine, and this computer's
// network identity.
//
// The network watch (the engine's netWatchTick, netLook and netCheck, agent/engine/engine.h)
// notices a change of this computer's addresses, waits until they have settled, asks whether the
// engine still reaches the control plane, renews the engine's network connection once per change
// when it does not, and otherwise keeps a warning, checked again every minute. The reachability
// watchdog (agent/engine/engine_reach.h) shares the record with it: only one of their checks runs
// at a time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "platform/net.h"

namespace velx::agent {

struct Session;

// The network-watch record (the engine's `net`). At most one network check or reach check runs at
// a time: running is set and cleared under mu.
struct netWatch {
  // Guards the fields below; held alone and briefly, never while the engine, the control plane
  // or a file is asked, nor while an event is published.
  std::mutex mu;
  bool seen = false;            // the first look has recorded an identity
  std::string identity;         // this computer's network identity at the last look
  base::TimePoint changedAt{};  // when the identity last changed
  bool pending = false;         // a change waits for its check
  bool repaired = false;        // the renewal ran since the last change
  std::string warning;          // shown with the engine's status; empty when none
  base::TimePoint checkedAt{};  // when the latest network or reach check ended
  bool running = false;
};

// Holds the record's running flag for one network or reach check, so only one runs at a time:
// taken when no check runs; at its end running is cleared and checkedAt set to the clock's time.
class CheckFlight {
 public:
  CheckFlight(netWatch& net, const base::Clock& clock);
  ~CheckFlight();
  CheckFlight(const CheckFlight&) = delete;
  CheckFlight& operator=(const CheckFlight&) = delete;

  bool taken() const { return m_taken; }

 private:
  netWatch& m_net;
  const base::Clock& m_clock;
  bool m_taken = false;
};

// This computer's network identity: the addresses of all its interfaces but loopback, link-local
// (unicast and multicast) and unspecified ones, sorted as texts and joined by ","; "" when there
// are none or they cannot be listed.
std::string netIdentity(const std::function<std::vector<platform::NetInterface>()>& list);

// Whether this computer reaches the control plane of the sign-in: GET /v1/version succeeds or is
// refused with an HTTP status. False without a sign-in or client and on any other failure.
bool hostReaches(const Session* s);

// The host of a web address, without port; the text itself when it has none or does not parse.
std::string hostOf(std::string_view address);

}  // namespace velx::agent
