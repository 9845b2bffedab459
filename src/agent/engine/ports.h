// The host ports an appliance serves on, as the agent probes them before a deploy: which are held
// by other programs on this computer, who holds one, and whether an existing container still
// publishes the ports the control plane gave it. The probing itself is the engine's
// (Engine::hostBusyPorts and the others in agent/engine/engine.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velx::agent {

// One service of an appliance: its host port range (inclusive), the container port it publishes
// ("445/tcp") and the key of its host port in the control plane's appliance identity.
struct ApplianceService {
  int first;
  int last;
  std::string_view containerPort;
  std::string_view identityKey;
};

// SMB, NFS and iSCSI, in the order they are probed and named.
inline constexpr std::array<ApplianceService, 3> kApplianceServices{{
    {1445, 1544, "445/tcp", "smb_port"},
    {2049, 2148, "2049/tcp", "nfs_port"},
    {3260, 3359, "3260/tcp", "iscsi_port"},
}};

// How many probes run at once.
inline constexpr int kPortProbes = 64;

// Whether a TCP connection to 127.0.0.1 on the port succeeds within 300 ms (it is closed at
// once); every failure means the port is free.
bool portAnswers(int port);

// The union of two ascending port lists, ascending and without repeats.
std::vector<int> mergePorts(const std::vector<int>& a, const std::vector<int>& b);

// Host ports a container was started with that differ from those its identity gives now, each
// list in service order joined by ", ". Both empty when nothing differs.
struct PortDrift {
  std::string startedWith;
  std::string nowGiven;

  bool operator==(const PortDrift&) const = default;
};

// The drift of a container's port bindings (the JSON of {{json .HostConfig.PortBindings}}: a
// container port to a list of {HostIp, HostPort}) against the identity's smb_port, nfs_port and
// iscsi_port. A service counts only when the identity gives it a positive port and the container
// binds its container port; bindings that are not such JSON give no drift.
PortDrift portsDrift(std::string_view bindings, const base::Json& identity);

// The process id of the first TCP listener on the port in `netstat -ano -p TCP` output (its local
// address ends ":<port>"); "" when there is none.
std::string windowsListenerPID(std::string_view netstat, int port);

}  // namespace velx::agent
