// Drives and disks of this computer: attach, detach and the mount state. Until the volumes
// subsystem carries this work, attach and detach say they are not built, and the mount state is
// empty, as nothing can have been attached.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

base::Json VolumesServices::mountState() { return base::Json::array(); }

base::OrderedJson VolumesServices::mountAttach(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::mountDetach(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
