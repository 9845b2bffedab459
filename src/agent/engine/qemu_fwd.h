// Port forwards through QEMU. The appliances publish their SMB, NFS and iSCSI ports inside the
// engine; this computer reaches them through host forwards of QEMU's user-mode network, added at
// run time over QEMU's monitor socket (QMP, `qmp.sock` in the instance folder) and lasting as
// long as the QEMU process. Lima's own port forwarder is kept off the SMB and iSCSI ranges by
// the port rules of the VM definition (`lima.yaml`), rewritten before the engine starts.
//
// The forward rules, for an appliance's host port P:
//   1445-1544 (SMB) and 3260-3359 (iSCSI): 127.0.0.1:P to the engine's port P;
//   2049-2148 (NFS), offset N = P - 2049: the loopback address 127.20.49.(N+1) of its own, whose
//     ports 111, 2049 and 20048 lead to the engine's 111+N, 2049+N and 20048+N;
//   any other port: none.
//
// The monitor speaks QMP: a greeting line, then one JSON object a line each way. After
// {"execute":"qmp_capabilities"} each human-monitor command goes as
// {"execute":"human-monitor-command","arguments":{"command-line":TEXT}}; its answer is the first
// later line that is a JSON object without an "event" member: {"return": TEXT} or
// {"error": {...}}. QEMU 7.2 ends its lines, and the lines inside a "return" text, with CR LF.
#pragma once

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server/settings.h"
#include "base/context.h"

namespace velx::agent {

// One QEMU host forward: QEMU listens on IP:Port (a loopback address) and leads to Guest inside
// the engine.
struct hostFwd {
  std::string IP;
  int Port = 0;
  int Guest = 0;

  // "IP:Port": two forwards with the same key are the same forward.
  std::string key() const;
  bool operator==(const hostFwd&) const = default;
};

// The three forwards of NFS offset n (0-99).
std::vector<hostFwd> nfsForwards(int n);

// The forwards of the host ports by the rules above, in the order of ports.
std::vector<hostFwd> forwardsFor(const std::vector<int>& ports);

// The keys of the host forwards that the text of "info usernet" lists.
std::set<std::string> parseHostForwards(std::string_view usernet);

// What a QMP exchange got: one answer text per command that answered, in order, trimmed; error
// is null when every command answered.
struct QmpAnswers {
  std::vector<std::string> answers;
  std::exception_ptr error;
};

// Runs the human-monitor commands, in order, over the monitor socket: connecting within
// settings.qmpConnect, the whole exchange within settings.qmpExchange (and ctx). A missing
// socket is "the Velx VM is not running"; an error answer "QEMU: <its value>" and ends the
// exchange; every failure of the connection is returned as it is. Never throws.
QmpAnswers qmpMonitor(const base::Context& ctx, const std::filesystem::path& socket,
                      const std::vector<std::string>& commands, const Settings& settings);

// The VM definition's text with LF line ends, without the older loopback rules of the appliance
// ports (a "- guestPort: P" or "- guestPortRange: [P, Q]" item with P 1440-1549 or 3260 whose
// second line is a hostIP of 127.0.0.x), and with the ignore block that keeps Lima from
// forwarding the SMB and iSCSI ranges itself, placed after the first "portForwards:" line, or
// appended under one of its own.
std::string limaYamlForQEMU(std::string_view text);

// The network path of an NFS drive from its Windows device name:
// "\Device\MRxNfs\;Z:0\127.20.49.1\srv\velx" gives "\\127.20.49.1\srv\velx"; any other name "".
std::string nfsRemoteFromDevice(std::string_view device);

}  // namespace velx::agent
