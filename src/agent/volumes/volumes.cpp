#include "agent/volumes/volumes.h"

namespace velx::agent {

Volumes::Volumes(Agent& agent) : a(agent) {
  waitForPort = [this](const base::Context& ctx, const std::string& host, const std::string& port,
                       std::chrono::milliseconds limit) { dialForPort(ctx, host, port, limit); };
}

std::shared_ptr<VolumesServices> NewVolumes(Agent& a) { return std::make_shared<Volumes>(a); }

}  // namespace velx::agent
