// The busy operations. Until that work is built, the stand-in of busyWith says so: it counts
// nothing, so an answer from it would claim that nothing runs.
#include "agent/local.h"
#include "agent/seams.h"

namespace velx::agent {

std::vector<std::string> BusyOps::busyWith(const base::Context&) { throw unbuiltError(); }

}  // namespace velx::agent
