// The appliances' deploy, move, stop, removal, list and logs. Until the engine subsystem carries
// this work, each method's stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::applianceDeploy(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceMove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceStop(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceRemove(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceList(const base::Context&) { throw unbuiltError(); }

base::OrderedJson EngineServices::applianceLogs(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
