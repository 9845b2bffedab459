// The mounts the user wants back after a restart (mounts.json). Until the volumes subsystem carries
// this work, nothing is remembered: reading gives none, and remembering or forgetting says it is
// not built.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

std::vector<wantedMount> VolumesServices::readWantedMounts() { return {}; }

void VolumesServices::rememberMount(std::int64_t, const std::string&) { throw unbuiltError(); }

void VolumesServices::forgetMount(std::int64_t, const std::string&) { throw unbuiltError(); }

}  // namespace velx::agent
