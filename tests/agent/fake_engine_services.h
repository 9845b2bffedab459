// A stand-in for the engine subsystem: lists the rows the test put in appliances and records
// each removal; records the background task's calls in log and answers vmStatus with status.
// Everything else is the engine's stand-in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/engine_services.h"
#include "agent/local.h"
#include "call_log.h"

namespace velx::agent::testing {

class FakeEngineServices : public EngineServices {
 public:
  base::OrderedJson vmStop(const base::Context&, bool, bool) override { throw unbuiltError(); }
  void ForwardPorts(const base::Context& ctx) override {
    log->add("ForwardPorts", ctx);
    throw unbuiltError();
  }
  // The status the test set, else the stand-in's failure.
  base::OrderedJson vmStatus(const base::Context& ctx) override {
    log->add("vmStatus", ctx);
    std::lock_guard lock(mu);
    if (!status) throw unbuiltError();
    return *status;
  }
  bool netWatchTick(const base::Context& ctx) override {
    log->add("netWatchTick", ctx);
    return false;
  }
  void idleWatch(const base::Context& ctx) override { log->add("idleWatch", ctx); }
  void autoStartEngine(const base::Context& ctx) override { log->add("autoStartEngine", ctx); }
  void remountLater(const base::Context& ctx) override { log->add("remountLater", ctx); }
  void appliancesCheckAtStart(const base::Context& ctx) override {
    log->add("appliancesCheckAtStart", ctx);
  }

  base::OrderedJson applianceList(const base::Context&) override {
    std::lock_guard lock(mu);
    return appliances;
  }
  // Answers {removed: container}; a container in removeFails is refused.
  base::OrderedJson applianceRemove(const base::Context&, const base::Json& params) override {
    std::lock_guard lock(mu);
    removed.push_back(params);
    const std::string container = base::JsonText(params, "container");
    if (removeFails.contains(container)) throw localError("the container is busy");
    return {{"removed", container}};
  }

  std::mutex mu;  // guards the fields below
  base::OrderedJson appliances = base::OrderedJson::array();
  std::set<std::string> removeFails;
  std::vector<base::Json> removed;  // the params of each applianceRemove
  std::optional<base::OrderedJson> status;

  // Shared with the fake volumes when a test wants one order of both.
  std::shared_ptr<callLog> log = std::make_shared<callLog>();
};

}  // namespace velx::agent::testing
