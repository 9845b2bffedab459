// The default bodies of EngineServices, for the tests' fakes: a fake overrides what it scripts and
// leaves the rest here. No engine can be asked, so none holds an appliance, sees one failing or
// moved, forwards a port or renews a network, and the background task finds nothing to do. What
// must answer something (a run of the engine tool, an ownership check, a local method) fails:
// the engine is not part of this agent.
#include "agent/engine/engine_services.h"

namespace velx::agent {
namespace {

[[noreturn]] void noEngine() { throw localError("the engine is not part of this agent"); }

}  // namespace

std::string EngineServices::limactl(const base::Context&, const std::vector<std::string>&) {
  noEngine();
}

std::string EngineServices::look(const base::Context& ctx, const std::vector<std::string>& args) {
  return limactl(ctx, args);
}

void EngineServices::forwardThese(const base::Context&, const std::vector<hostFwd>&) {}

void EngineServices::forwardPort(const base::Context&, const std::string&) {}

ApplianceNames EngineServices::engineAppliances(const base::Context&, bool) { return {}; }

std::optional<localError> EngineServices::applianceFailure(const base::Context&,
                                                           const std::string&) {
  return std::nullopt;
}

std::string EngineServices::engineNetRenew(const base::Context&) { return ""; }

std::optional<std::vector<std::string>> EngineServices::appliancesHere(const base::Context&) {
  return std::nullopt;
}

std::optional<std::string> EngineServices::applianceRetired(const base::Context&,
                                                            const std::string&) {
  return std::nullopt;
}

void EngineServices::mustOwn(const base::Context&, const std::string&) { noEngine(); }

base::OrderedJson EngineServices::vmStatus(const base::Context&) { noEngine(); }

base::OrderedJson EngineServices::vmPrepare(const base::Context&, const base::Json&) { noEngine(); }

base::OrderedJson EngineServices::vmSetSize(const base::Context&, const base::Json&) { noEngine(); }

base::OrderedJson EngineServices::vmMoveDir(const base::Context&, const base::Json&) { noEngine(); }

base::OrderedJson EngineServices::engineDiskStatus(std::int64_t) { noEngine(); }

base::OrderedJson EngineServices::hwStatusMethod(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::preflightWindows(const Options&) { noEngine(); }

base::OrderedJson EngineServices::applianceDeploy(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::applianceMove(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::applianceImageCheck(const base::Context&) { noEngine(); }

base::OrderedJson EngineServices::applianceUpdate(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::applianceStop(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::applianceRemove(const base::Context&, const base::Json&) {
  noEngine();
}

base::OrderedJson EngineServices::applianceList(const base::Context&) { noEngine(); }

base::OrderedJson EngineServices::applianceLogs(const base::Context&, const base::Json&) {
  noEngine();
}

bool EngineServices::netWatchTick(const base::Context&) { return false; }

void EngineServices::idleWatch(const base::Context&) {}

void EngineServices::autoStartEngine(const base::Context&) {}

void EngineServices::remountLater(const base::Context&) {}

void EngineServices::appliancesCheckAtStart(const base::Context&) {}

void EngineServices::Wait() {}

// Without an engine to watch, no reach check is ever due, and one that is asked for does nothing.
bool EngineServices::reachDue(base::TimePoint) { return false; }

void EngineServices::reachCheck(const base::Context&) {}

// Without an engine there is no idle stop whose clock could be armed.
void EngineServices::armIdle() {}

}  // namespace velx::agent
