// This computer's capacity for the engine and its appliances. Until the engine subsystem carries
// this work, the stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::hwStatusMethod(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
