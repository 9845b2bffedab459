// Volume resize. Until the volumes subsystem carries this work, the stand-in of the method says it
// is not built, and no appliance counts as resizing.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

// No appliance can be asked yet, so none is resizing.
std::string VolumesServices::resizeNow(const base::Context&, const std::string&) { return ""; }

base::OrderedJson VolumesServices::volumesResize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
