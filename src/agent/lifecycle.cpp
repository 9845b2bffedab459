// The engine's start. Until the engine subsystem carries this work, the stand-in says it is not
// built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::vmPrepare(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
