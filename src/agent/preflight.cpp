// The hypervisor preflight checks. Until the engine subsystem carries this work, the stand-in says
// it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::preflightWindows(const Options&) { throw unbuiltError(); }

}  // namespace velx::agent
