// The engine folder's disk facts and its move. Until the engine subsystem carries this work, each
// method's stand-in says it is not built.
#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent {

base::OrderedJson EngineServices::engineDiskStatus(std::int64_t) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmMoveDir(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

}  // namespace velx::agent
