// A fake of the engine subsystem: lists the rows the test put in appliances and records each
// removal; records the background task's calls in log; answers the scripted status, appliance
// names, engine-tool output, network renewal and reach schedule, recording each run of the tool
// and each renewal. Everything else is EngineServices' default (engine_services.cpp).
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/engine/engine_services.h"
#include "agent/server/rpc.h"
#include "call_log.h"

namespace velx::agent::testing {

class FakeEngineServices : public EngineServices {
 public:
  base::OrderedJson vmStop(const base::Context&, bool, bool) override {
    throw localError("the engine is not part of this agent");
  }
  void ForwardPorts(const base::Context& ctx) override {
    log->add("ForwardPorts", ctx);
    throw localError("the engine is not part of this agent");
  }
  // The status the test set, else the default's failure.
  base::OrderedJson vmStatus(const base::Context& ctx) override {
    log->add("vmStatus", ctx);
    std::lock_guard lock(mu);
    if (!status) return EngineServices::vmStatus(ctx);
    return *status;
  }
  // Answers netWatchStarts: whether the tick started a network check of its own.
  bool netWatchTick(const base::Context& ctx) override {
    log->add("netWatchTick", ctx);
    std::lock_guard lock(mu);
    return netWatchStarts;
  }
  // Answers the next of reachDues, false once they are used up.
  bool reachDue(base::TimePoint) override {
    log->add("reachDue");
    std::lock_guard lock(mu);
    if (reachDues.empty()) return false;
    const bool due = reachDues.front();
    reachDues.pop_front();
    return due;
  }
  void reachCheck(const base::Context& ctx) override { log->add("reachCheck", ctx); }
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

  // Answers the next output of outputs, else output; a failing run throws LimactlFailed with it.
  std::string limactl(const base::Context&, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    runs.push_back(args);
    std::string out = output;
    if (!outputs.empty()) {
      out = outputs.front();
      outputs.pop_front();
    }
    if (runFails) {
      throw LimactlFailed(out, std::make_exception_ptr(localError("limactl shell: exit status 1")));
    }
    return out;
  }
  ApplianceNames engineAppliances(const base::Context&, bool) override {
    std::lock_guard lock(mu);
    return names;
  }
  std::string engineNetRenew(const base::Context&) override {
    std::lock_guard lock(mu);
    ++renewals;
    return renewAnswer;
  }

  std::mutex mu;  // guards the fields below
  ApplianceNames names;
  std::string output;
  std::deque<std::string> outputs;
  bool runFails = false;
  std::vector<std::vector<std::string>> runs;  // the arguments of each limactl run
  std::string renewAnswer = "renewed";
  int renewals = 0;
  base::OrderedJson appliances = base::OrderedJson::array();
  std::set<std::string> removeFails;
  std::vector<base::Json> removed;  // the params of each applianceRemove
  std::optional<base::OrderedJson> status;
  bool netWatchStarts = false;
  std::deque<bool> reachDues;

  // Shared with the fake volumes when a test wants one order of both.
  std::shared_ptr<callLog> log = std::make_shared<callLog>();
};

}  // namespace velx::agent::testing
