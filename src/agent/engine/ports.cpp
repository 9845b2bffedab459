// Busy ports: probing the appliance port ranges, the re-checks that tell another program's
// listener from a passing one, the listener's owner, and the drift of a container's ports.
#include "agent/engine/ports.h"

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "agent/engine/engine.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"
#include "platform/net.h"

namespace velx::agent {
namespace {

// If each probe of the 300 appliance ports ran this long, a sweep with 64 at a time would take
// about five rounds, or 1.5 seconds.
constexpr std::chrono::milliseconds kProbeLimit{300};

// The identity's host port of a service; only a number from 1 to 65535 counts (0: none), so no
// larger value wraps around to a port of the ranges.
std::int64_t identityPort(const base::Json& identity, const ApplianceService& service) {
  const std::int64_t port = base::JsonInt(identity, service.identityKey);
  return port >= 1 && port <= 65535 ? port : 0;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The port must lie within 0 to 65535: the cast keeps 16 bits, so 66981 would probe port 1445.
bool portAnswers(int port) {
  try {
    platform::TcpConnect("127.0.0.1", static_cast<std::uint16_t>(port), kProbeLimit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The set does the ordering and drops repeats: {1445, 2049} and {1445, 3260} give {1445, 2049,
// 3260}.
std::vector<int> mergePorts(const std::vector<int>& a, const std::vector<int>& b) {
  std::set<int> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

// With "445/tcp" bound to HostPort "1445" and an smb_port of 1446, startedWith is "1445" and
// nowGiven "1446". Both lists grow together, so entry i of one belongs to entry i of the other.
PortDrift portsDrift(std::string_view bindings, const base::Json& identity) {
  base::Json j;
  try {
    j = base::ParseJSON(base::TrimSpace(bindings));
  } catch (const std::exception&) {
    return {};
  }
  // Docker prints null for a container without bindings; that parses, but is no object.
  if (!j.is_object()) return {};
  std::vector<std::string> startedWith, nowGiven;
  for (const ApplianceService& service : kApplianceServices) {
    const std::int64_t want = identityPort(identity, service);
    auto bound = j.find(service.containerPort);
    if (want < 1 || bound == j.end() || !bound->is_array() || bound->empty()) continue;
    // Only the first binding of a container port is compared, and a HostPort that is no number
    // counts as no drift.
    const std::optional<std::int64_t> had =
        base::ParseInt(base::JsonText(bound->front(), "HostPort"));
    if (!had || *had == want) continue;
    startedWith.push_back(std::to_string(*had));
    nowGiven.push_back(std::to_string(want));
  }
  return {base::Join(startedWith, ", "), base::Join(nowGiven, ", ")};
}

std::string windowsListenerPID(std::string_view netstat, int port) {
  // The colon keeps port 445 from matching a local address that ends in ":1445".
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string& line : base::Split(netstat, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() >= 5 && base::EqualFold(f[0], "TCP") && base::EqualFold(f[3], "LISTENING") &&
        base::HasSuffix(f[1], suffix)) {
      return f[4];
    }
  }
  return "";
}

std::vector<int> Engine::hostBusyPorts(const std::set<int>& skip) {
  std::mutex mu;  // guards busy
  std::vector<int> busy;
  std::counting_semaphore<kPortProbes> gate(kPortProbes);
  {
    // The threads use mu, busy and gate by reference, so the vector sits in an inner scope:
    // leaving it joins every probe, and busy can then be sorted without the lock.
    std::vector<std::jthread> probes;
    for (const ApplianceService& service : kApplianceServices) {
      for (int port = service.first; port <= service.last; ++port) {
        if (skip.contains(port)) continue;
        // Taken before the thread is made, so the loop itself waits once 64 probes are under way.
        gate.acquire();
        probes.emplace_back([this, port, &gate, &mu, &busy] {
          // Probed before the lock is taken, so a slow port does not hold up the others.
          const bool answers = portBusy(port);
          if (answers) {
            std::lock_guard lock(mu);
            busy.push_back(port);
          }
          gate.release();
        });
      }
    }
  }
  std::sort(busy.begin(), busy.end());
  return busy;
}

// Narrows the first sweep: a port found free in one re-check is dropped for good, and a port that
// becomes busy later is not added. A wait cut short by ctx gives an empty list, which therefore
// does not prove the ports free.
std::vector<int> Engine::foreignBusyPorts(const base::Context& ctx, const std::set<int>& skip) {
  std::vector<int> busy = hostBusyPorts(skip);
  for (int i = 0; i < a.settings.portRechecks && !busy.empty(); ++i) {
    if (!base::SleepFor(ctx, a.settings.portRecheckWait)) return {};
    std::erase_if(busy, [this](int port) { return !portBusy(port); });
  }
  return busy;
}

// A failed inspect also answers "no drift", so an empty result does not prove that the ports
// match.
PortDrift Engine::appliancePortsDrift(const base::Context& ctx, const std::string& container,
                                      const base::Json& identity) {
  if (!isApplianceName(container)) return {};
  try {
    return portsDrift(look(ctx, shellCall({"docker", "inspect", "-f",
                                             "{{json .HostConfig.PortBindings}}", container})),
                      identity);
  } catch (const std::exception&) {
    return {};
  }
}

// Throws for the first busy port the identity names, in the order SMB, NFS, iSCSI; returns
// normally when busy holds none of them.
void Engine::foreignPortRefusal(const base::Context& ctx, const std::string& volumeName,
                                const base::Json& identity, const std::vector<int>& busy) {
  const std::set<int> held(busy.begin(), busy.end());
  for (const ApplianceService& service : kApplianceServices) {
    const std::int64_t port = identityPort(identity, service);
    if (port < 1 || !held.contains(static_cast<int>(port))) continue;
    std::string owner = portOwner(ctx, static_cast<int>(port));
    if (owner.empty()) owner = "another program";
    throw localError(base::Sprintf(
        "Port %d on this computer is in use by %s, and the server gave that port to %s. Close "
        "that program, then try again.",
        port, owner, volumeName.empty() ? "this volume" : volumeName));
  }
}

std::string Engine::windowsPortOwner(const base::Context& ctx, int port) {
  // One limit covers both programs, so a slow netstat leaves less time for tasklist.
  auto [limited, cancel] = base::WithTimeout(ctx, a.settings.portOwnerLimit);
  // Standard output of the program, or nullopt when it fails.
  auto output = [&](std::vector<std::string> argv) -> std::optional<std::string> {
    platform::ProcessOptions o;
    o.argv = std::move(argv);
    o.windowsPurpose = "naming the program that holds a port";
    try {
      platform::ProcessResult r = a.run(limited, o);
      if (r.Ok()) return std::move(r.out);
    } catch (const platform::ProgramNotFound& e) {
      // The refusal still names the port, with "another program" as its holder.
      if (e.named()) a.log.Printf("ports: %s", e.what());
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  const std::optional<std::string> netstat = output({"netstat", "-ano", "-p", "TCP"});
  if (!netstat) return "";
  const std::string pid = windowsListenerPID(*netstat, port);
  // The pid becomes part of tasklist's filter below, so anything but digits ends the search here.
  if (!allDigits(pid)) return "";
  const std::optional<std::string> tasks =
      output({"tasklist", "/FI", "PID eq " + pid, "/FO", "CSV", "/NH"});
  if (tasks) {
    // A row starting "app.exe","1234" gives app.exe (pid 1234). When no process matches, tasklist
    // prints a notice without commas, which makes one piece and leaves the bare pid as the answer.
    const std::vector<std::string> pieces = base::Split(base::TrimSpace(*tasks), ",");
    if (pieces.size() >= 2) {
      const std::string_view name = base::Trim(pieces[0], "\"");
      if (!name.empty()) return std::string(name) + " (pid " + pid + ")";
    }
  }
  return "pid " + pid;
}

}  // namespace velx::agent
