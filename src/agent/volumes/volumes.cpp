/*
 * Builds the volumes subsystem around a borrowed host, with real dialing as its port wait.
 */
#include "agent/volumes/volumes.h"

namespace velx::agent {

Volumes::Volumes(Host& holder) : a(holder) {
  // The captured this stays right because diskMu makes Volumes neither copyable nor movable.
  waitForPort = [this](const base::Context& ctx, const std::string& host, const std::string& port,
                       std::chrono::milliseconds limit) { dialForPort(ctx, host, port, limit); };
}

// Only a reference to host is kept, so it must outlive the result.
std::shared_ptr<VolumesServices> NewVolumes(Host& host) {
  return std::make_shared<Volumes>(host);
}

}  // namespace velx::agent
