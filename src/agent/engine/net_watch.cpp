/*
 * Follows this computer's network addresses and, after a change, checks that the engine still
 * reaches the Velx server. netWatchTick gets a decision from netLook and runs netCheck on the
 * checker thread, which may renew the engine's network once per change and hands its result to
 * netSet. The state they share is net, guarded by net.mu, which is released before the engine is
 * asked or an event is published. CheckFlight keeps it to one check at a time.
 */
#include "agent/engine/net_watch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>

#include "agent/engine/engine.h"
#include "agent/engine/engine_reach.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace velx::agent {
namespace {

// Renews the engine's network as root: the interface of the first IPv4 default route (the word
// after "dev" in its line) has its neighbour table flushed and its DHCP lease renewed. It says
// what it did by a marker word on standard output.
constexpr std::string_view kRenewScript =
    "set -f; IF=\"\"; set -- $(ip -4 route show default 2>/dev/null | head -n 1); "
    "while [ $# -gt 1 ]; do if [ \"$1\" = dev ]; then IF=\"$2\"; break; fi; shift; done; "
    "if [ -z \"$IF\" ]; then echo VELX-NET-NO-INTERFACE; exit 0; fi; "
    "ip neigh flush dev \"$IF\" >/dev/null 2>&1; "
    "if command -v networkctl >/dev/null 2>&1 && networkctl renew \"$IF\" >/dev/null 2>&1; "
    "then echo VELX-NET-RENEWED; else echo VELX-NET-NO-TOOL; fi";

// The address in its usual text form, or "" when it is none that identifies this computer's
// network: unparsable, unspecified, loopback or link-local.
std::string identifyingAddress(const std::string& text) {
  std::array<unsigned char, 16> b{};
  char out[INET6_ADDRSTRLEN] = {};
  auto v4 = [&](const unsigned char* a) -> std::string {
    const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    if (unspecified || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
        (a[0] == 224 && a[1] == 0 && a[2] == 0))
      return "";
    return ::inet_ntop(AF_INET, a, out, sizeof out) ? out : "";
  };
  if (::inet_pton(AF_INET, text.c_str(), b.data()) == 1) return v4(b.data());
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return "";
  // An IPv4 address written as IPv6 is that IPv4 address.
  constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), b.begin())) return v4(b.data() + 12);
  const bool zeroHead =
      std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  const bool unspecified = zeroHead && b[15] == 0;
  const bool loopback = zeroHead && b[15] == 1;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match. In the multicast
  // test the low four bits are the scope, so ff02 and ff12 both match.
  const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool linkLocalMulticast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  if (unspecified || loopback || linkLocal || linkLocalMulticast) return "";
  return ::inet_ntop(AF_INET6, b.data(), out, sizeof out) ? out : "";
}

}  // namespace

std::string netIdentity(const std::function<std::vector<platform::NetInterface>()>& list) {
  std::vector<std::string> addresses;
  try {
    for (const platform::NetInterface& i : list()) {
      for (const platform::InterfaceAddress& address : i.addresses) {
        if (std::string text = identifyingAddress(address.ip); !text.empty())
          addresses.push_back(std::move(text));
      }
    }
  } catch (const std::exception&) {
    return "";
  }
  std::sort(addresses.begin(), addresses.end());
  return base::Join(addresses, ",");
}

// Claims the right to check. When another check runs, nothing is claimed, and the destructor then
// leaves that check's state alone.
CheckFlight::CheckFlight(netWatch& net, const base::Clock& clock) : m_net(net), m_clock(clock) {
  std::lock_guard lock(m_net.mu);
  if (m_net.running) return;
  m_net.running = true;
  m_taken = true;
}

// Runs however the check ends, by return or exception. The time is taken here, so netRecheck
// counts from the end of a check.
CheckFlight::~CheckFlight() {
  if (!m_taken) return;
  std::lock_guard lock(m_net.mu);
  m_net.checkedAt = m_clock.Now();
  m_net.running = false;
}

void Engine::netSet(const base::Context& ctx, const std::string& warning, bool announce) {
  {
    std::lock_guard lock(net.mu);
    // The same warning again is dropped, so repeated checks of a lasting fault neither log nor
    // publish it anew.
    if (net.warning == warning) return;
    net.warning = warning;
  }
  if (!warning.empty()) {
    a.log.Printf("network: %s", warning);
    a.Publish("vm.progress", {{"step", "network"}, {"message", warning}});
  } else if (std::shared_ptr<const Session> s = announce ? a.current() : nullptr) {
    a.Publish("vm.progress",
              {{"step", "network"},
               {"message", base::Sprintf("The engine reaches the Velx server at %s again.",
                                         hostOf(s->APIBase))}});
  }
  base::OrderedJson status;
  try {
    status = vmStatus(ctx);
  } catch (const std::exception&) {
    return;
  }
  a.Publish("vm.changed", status);
}

// An api::Error counts as reached, since it stands for an answer from the server; another failure
// counts as cut off.
bool hostReaches(const Session* s) {
  if (s == nullptr || !s->Client) return false;
  try {
    s->Client->Get("/v1/version");
    return true;
  } catch (const std::exception& e) {
    return base::As<api::Error>(e) != nullptr;
  }
}

// Text that does not parse or has no host in it is given back unchanged, so messages always have
// something to name.
std::string hostOf(std::string_view address) {
  try {
    std::string host = base::ParseURL(address).Hostname();
    if (!host.empty()) return host;
  } catch (const base::Error&) {
  }
  return std::string(address);
}

// Decides under net.mu what the tick should do. A check waits until the addresses have been steady
// for netChangeSettle: with 5 seconds, changes at 0 and 3 lead to a check from 8 on, not from 5.
NetDecision Engine::netLook(base::TimePoint now) {
  const std::string id = netIdentity(interfaces);
  std::lock_guard lock(net.mu);
  netWatch& n = net;
  if (!n.seen) {
    // An agent start is no change.
    n.seen = true;
    n.identity = id;
    return NetDecision::nothing;
  }
  if (id != n.identity) {
    // Every further change starts the settling time again.
    n.identity = id;
    n.changedAt = now;
    n.pending = true;
    n.repaired = false;
    return NetDecision::nothing;
  }
  // Tested after the comparison above, so a change during a running check is still recorded and
  // stays pending until that check has ended.
  if (n.running) return NetDecision::nothing;
  if (n.pending) {
    // With no address there is nothing to check, so the change stays pending until one returns,
    // which is itself a change.
    if (id.empty() || now - n.changedAt < a.settings.netChangeSettle) return NetDecision::nothing;
    n.pending = false;
    return NetDecision::checkWithRepair;
  }
  // Rechecks without a change happen only while a warning stands, and they bring no repair.
  if (!n.warning.empty() && now - n.checkedAt >= a.settings.netRecheck) return NetDecision::check;
  return NetDecision::nothing;
}

bool Engine::netWatchTick(const base::Context& ctx) {
  const NetDecision d = netLook(a.clock.Now());
  if (d == NetDecision::nothing) return false;
  std::lock_guard lock(checkerMu);
  // The previous check has ended: no check runs, or netLook would not have decided one.
  if (checker.joinable()) checker.join();
  checker = std::thread([this, ctx, repair = d == NetDecision::checkWithRepair] {
    // An exception that left the thread's function would end the process.
    try {
      netCheck(ctx, repair);
    } catch (const std::exception& e) {
      a.log.Printf("network: %s", e.what());
    }
  });
  return true;
}

// Joins both background threads, which use this object and so must end before it does; the
// destructor relies on that. The two locks are taken in turn, not together.
void Engine::Wait() {
  {
    std::lock_guard lock(checkerMu);
    if (checker.joinable()) checker.join();
  }
  std::lock_guard lock(remountMu);
  if (remounter.joinable()) remounter.join();
}

Engine::~Engine() { Wait(); }

void Engine::netCheck(const base::Context& ctx, bool repair) {
  const CheckFlight flight(net, a.clock);
  if (!flight.taken()) return;

  const std::shared_ptr<const Session> s = a.current();
  if (!s) {
    netSet(ctx, "", false);
    return;
  }
  const vmInfo v = status(ctx);
  // With the VM down or no appliance of this app in it, an old warning no longer applies and is
  // cleared without claiming that the server was reached.
  if (v.Status != "Running" || v.Mine == 0) {
    netSet(ctx, "", false);
    return;
  }
  std::string cause = engineCannotReach(ctx, s->APIBase);
  if (cause.empty()) {
    netSet(ctx, "", true);
    return;
  }
  // This computer is cut off too: nothing the engine could mend, and the warning stays as it is.
  if (!hostReaches(s.get())) return;

  const std::string host = hostOf(s->APIBase);
  bool renew = false;
  if (repair) {
    std::lock_guard lock(net.mu);
    // Only the first repair check after a change renews; netLook lowers the flag at the next
    // change.
    renew = !net.repaired;
    net.repaired = true;
  }
  if (renew) {
    a.Publish("vm.progress",
              {{"step", "network"},
               {"message", base::Sprintf("The network on this computer changed and the engine "
                                         "cannot reach the Velx server at %s: renewing the "
                                         "engine's network connection.",
                                         host)}});
    const std::string outcome = engineNetRenew(ctx);
    a.log.Printf("network: the engine cannot reach %s (%s) after a network change; repair: %q",
                 host, cause, outcome);
    if (!base::SleepFor(ctx, a.settings.netSettle)) return;
    // This second look decides, whatever the renewal reported; its outcome word only goes to the
    // log.
    cause = engineCannotReach(ctx, s->APIBase);
    if (cause.empty()) {
      // Not announced here, because netSet stays silent when no warning stood before. The message
      // below is published in either case.
      netSet(ctx, "", false);
      a.Publish(
          "vm.progress",
          {{"step", "network"},
           {"message", base::Sprintf("The engine reaches the Velx server at %s again.", host)}});
      return;
    }
  }
  netSet(ctx, engineLANAdviceGeneric(host, cause, !v.Others.empty()).what(), true);
}

// Turns the script's marker into a short word for the log; empty means that no marker came back.
std::string Engine::engineNetRenew(const base::Context& ctx) {
  std::string out;
  try {
    out = limactl(
        ctx, {"shell", "--workdir", "/", "velx", "sudo", "sh", "-c", std::string(kRenewScript)});
  } catch (const std::exception& e) {
    // The markers count whatever the exit status.
    if (const auto* failed = base::As<LimactlFailed>(e)) out = failed->Output;
  }
  if (base::Contains(out, "VELX-NET-RENEWED")) return "renewed";
  if (base::Contains(out, "VELX-NET-NO-TOOL")) return "no-tool";
  if (base::Contains(out, "VELX-NET-NO-INTERFACE")) return "no-interface";
  return "";
}

}  // namespace velx::agent
