// The engine's runner, status and size. Until the engine subsystem carries this work, each method's
// stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

std::string EngineServices::limactl(const base::Context&, const std::vector<std::string>&) {
  throw unbuiltError();
}

// No engine can be asked yet, so it holds no appliance.
applianceNames EngineServices::engineAppliances(const base::Context&, bool) { return {}; }

base::OrderedJson EngineServices::vmStatus(const base::Context&) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmSetSize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
