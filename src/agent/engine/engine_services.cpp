// The default bodies of EngineServices, for a service that is not the engine (the tests' fakes
// derive from it and override what they script): it holds no appliance and sees none failing,
// forwards nothing and renews no network; work that needs the engine fails as a local method
// this agent cannot carry out (unbuiltError, agent/core/local.h).
#include "agent/engine/engine_services.h"

#include "agent/core/local.h"

namespace velx::agent {

std::string EngineServices::limactl(const base::Context&, const std::vector<std::string>&) {
  throw unbuiltError();
}

std::string EngineServices::look(const base::Context& ctx, const std::vector<std::string>& args) {
  return limactl(ctx, args);
}

void EngineServices::forwardThese(const base::Context&, const std::vector<hostFwd>&) {
  throw unbuiltError();
}

// Its failures are passed over, as the engine's are.
void EngineServices::forwardPort(const base::Context&, const std::string&) {}

// No engine can be asked, so no appliance is seen failing.
std::optional<localError> EngineServices::applianceFailure(const base::Context&,
                                                           const std::string&) {
  return std::nullopt;
}

// No engine can be asked, so it holds no appliance.
applianceNames EngineServices::engineAppliances(const base::Context&, bool) { return {}; }

std::optional<std::vector<std::string>> EngineServices::appliancesHere(const base::Context&) {
  return std::nullopt;
}

std::optional<std::string> EngineServices::applianceRetired(const base::Context&,
                                                            const std::string&) {
  return std::nullopt;
}

void EngineServices::mustOwn(const base::Context&, const std::string&) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmStatus(const base::Context&) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmSetSize(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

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

base::OrderedJson EngineServices::preflightWindows(const Options&) { throw unbuiltError(); }

base::OrderedJson EngineServices::engineDiskStatus(std::int64_t) { throw unbuiltError(); }

base::OrderedJson EngineServices::vmMoveDir(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceImageCheck(const base::Context&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::applianceUpdate(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::vmPrepare(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

base::OrderedJson EngineServices::hwStatusMethod(const base::Context&, const base::Json&) {
  throw unbuiltError();
}

std::string EngineServices::engineNetRenew(const base::Context&) { return ""; }

// Without an engine to watch, no reach check is ever due, and one that is asked for does nothing.
bool EngineServices::reachDue(base::TimePoint) { return false; }

void EngineServices::reachCheck(const base::Context&) {}

// Without an engine there is no idle stop whose clock could be armed.
void EngineServices::armIdle() {}

}  // namespace velx::agent
