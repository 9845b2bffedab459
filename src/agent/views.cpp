// Point-in-time views on this computer. Until the volumes subsystem carries this work, each
// method's stand-in says it is not built.
#include "agent/local.h"
#include "agent/volumes_services.h"

namespace velx::agent {

base::OrderedJson VolumesServices::viewsOpen(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson VolumesServices::viewsClose(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
