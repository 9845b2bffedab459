// Volume resize. Until the volumes subsystem carries this work, the stand-in says it is not built.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

base::OrderedJson VolumesServices::volumesResize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
