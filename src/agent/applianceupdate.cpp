// The appliances' image check and update. Until the engine subsystem carries this work, each
// method's stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::applianceImageCheck(const base::Context&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceUpdate(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
