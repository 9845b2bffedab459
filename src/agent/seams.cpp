// The default bodies of the seams in seams.h: a test's fake overrides what it records and leaves
// these alone. They do nothing: no report task to wait for, no busy method counted.
#include "agent/seams.h"

namespace velx::agent {

void Reporter::Wait(std::chrono::milliseconds) {}

std::vector<std::string> BusyOps::names() { return {}; }

}  // namespace velx::agent
