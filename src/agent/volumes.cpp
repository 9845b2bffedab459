/*
 * Makes the agent's Volumes, which keeps a reference to that agent.
 */
#include "agent/volumes.h"

namespace velx::agent {

std::shared_ptr<VolumesServices> NewVolumes(Agent& a) { return std::make_shared<Volumes>(a); }

}  // namespace velx::agent
