// A stand-in for the engine subsystem's appliance list and removal: lists the rows the test put
// in appliances and records each removal. Everything else is the engine's stand-in.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/engine_services.h"
#include "agent/local.h"

namespace velx::agent::testing {

class FakeEngineServices : public EngineServices {
 public:
  base::OrderedJson vmStop(const base::Context&, bool, bool) override { throw unbuiltError(); }
  void ForwardPorts(const base::Context&) override { throw unbuiltError(); }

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
};

}  // namespace velx::agent::testing
