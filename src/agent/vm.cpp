// The engine's runner, status and size. Until the engine subsystem carries this work, each method's
// stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::vmStatus(const base::Context&) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmSetSize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
