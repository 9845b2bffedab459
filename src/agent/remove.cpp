// Volume removal, appliance restart and orphaned appliances. Until the volumes subsystem carries
// this work, each method's stand-in says it is not built.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

base::OrderedJson VolumesServices::volumesRemove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceRestart(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::applianceOrphans(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
