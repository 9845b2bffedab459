// NFS drives of Windows' Client for NFS: the network path of an NFS drive read back from its DOS
// device.
#include "agent/agent.h"
#include "agent/qemufwd.h"
#include "agent/volumes.h"

namespace velx::agent {

std::string Volumes::nfsRemoteOf(const std::string& drive) {
  const std::string device = a.drives->DosDevice(drive);
  return device.empty() ? "" : nfsRemoteFromDevice(device);
}

}  // namespace velx::agent
