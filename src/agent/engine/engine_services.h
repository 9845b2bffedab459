// What the agent core uses of the engine (the virtual machine that runs the appliances). The engine
// (agent/engine/engine.h) implements it. The default bodies, all in engine_services.cpp, are for
// the tests' fakes, which override only what they use: they see nothing and do nothing, and what
// must answer something fails, never with an invented success.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/options.h"
#include "agent/engine/qemu_fwd.h"
#include "agent/server/rpc.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

namespace velx::agent {

// A run of the engine tool that failed. It keeps what the run printed on standard output, which
// some callers read all the same; its text is its cause's and it maps to the cause's code.
class LimactlFailed : public base::Error {
 public:
  LimactlFailed(std::string output, std::exception_ptr cause)
      : base::Error(base::Message(cause), cause), Output(std::move(output)) {}
  std::string Output;
};

// The appliance containers in the engine (names beginning "velx-"), in the engine's listing
// order, split by the edition they serve.
struct ApplianceNames {
  std::vector<std::string> mine;    // this edition's, and those that cannot be inspected
  std::vector<std::string> others;  // the other edition's
};

// The idle clock of the engine's idle stop: unset, or the moment the running engine was first
// seen without an appliance on this computer. It lives in memory only. Each operation takes the
// clock's own lock alone and for that operation only.
class IdleClock {
 public:
  explicit IdleClock(const base::Clock& clock) : m_clock(clock) {}

  // Sets the clock to now when it is unset; a set clock keeps its moment. A removal or sweep
  // that leaves the engine without appliances arms it too.
  void arm();
  void clear();
  // The time since the clock was set; nullopt while it is unset.
  std::optional<std::chrono::steady_clock::duration> read() const;

 private:
  const base::Clock& m_clock;
  mutable std::mutex m_mu;  // guards m_since; held alone
  std::optional<std::chrono::steady_clock::time_point> m_since;
};

// The free room vm.engine_dir and a finished move measure the engine folder against: what a new
// engine needs.
inline constexpr std::int64_t kEngineDirNeedBytes = std::int64_t{20} << 30;

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // Stops the engine and answers its status record. Safely: every mount is taken away and each
  // of this edition's appliances stopped patiently first. Remember: the next agent start leaves
  // the engine off. An engine that is not running gives its status and no error.
  virtual base::OrderedJson vmStop(const base::Context& ctx, bool safely, bool remember) = 0;

  // Has the engine forward every host port that this computer's appliances publish; no monitor
  // socket means no work and no error.
  virtual void ForwardPorts(const base::Context& ctx) = 0;
  // Adds the wanted forwards that QEMU does not have yet (only loopback ones, each once). Throws
  // the first refusal ("<key>: <QEMU's answer>") or the monitor's failure; a refusal is logged
  // once until that forward succeeds.
  virtual void forwardThese(const base::Context& ctx, const std::vector<hostFwd>& wanted);
  // forwardThese of the forwards of one host port given as decimal text; any other text, and
  // every failure, is passed over: the caller waits for the port itself.
  virtual void forwardPort(const base::Context& ctx, const std::string& port);

  // Runs the engine tool (the configured limactl) with args, tied to ctx, and answers what it
  // printed on standard output. A failed run throws LimactlFailed.
  virtual std::string limactl(const base::Context& ctx, const std::vector<std::string>& args);
  // limactl for a look (a status, listing, inspect, log or file read): within the engine's look
  // limit, whose end is a failure that names it.
  virtual std::string look(const base::Context& ctx, const std::vector<std::string>& args);
  // The appliances in the engine: running ones, or with includeStopped also stopped ones. Both
  // lists are empty when the engine cannot be asked.
  virtual ApplianceNames engineAppliances(const base::Context& ctx, bool includeStopped);
  // The failure sentence of an appliance container that fails outright or in a loop; nullopt
  // when it does not, or cannot be asked.
  virtual std::optional<localError> applianceFailure(const base::Context& ctx,
                                                     const std::string& container);
  // Renews the network connection inside the engine: "renewed", "no-tool", "no-interface", or
  // "" when the engine did not answer.
  virtual std::string engineNetRenew(const base::Context& ctx);

  // The appliance containers here that did not move away, recorded as the appliances here;
  // nullopt when the engine cannot be asked. The default cannot ask.
  virtual std::optional<std::vector<std::string>> appliancesHere(const base::Context& ctx);
  // When the container's volume moved to another computer; nullopt when it has not (the
  // default's answer).
  virtual std::optional<std::string> applianceRetired(const base::Context& ctx,
                                                      const std::string& container);
  // Refuses a container that is not the signed-in account's; the default refuses every one.
  virtual void mustOwn(const base::Context& ctx, const std::string& container);

  // The local methods that the engine and its appliances answer; parameters and results are the
  // local method table's. Their defaults fail: the engine is not part of this agent.
  virtual base::OrderedJson vmStatus(const base::Context& ctx);
  // Creates the engine when it is missing (a `yaml` parameter replaces the configured
  // definition), starts it and answers its status record.
  virtual base::OrderedJson vmPrepare(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson vmSetSize(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson vmMoveDir(const base::Context& ctx, const base::Json& params);
  // The engine folder's disk record, measured against needBytes.
  virtual base::OrderedJson engineDiskStatus(std::int64_t needBytes);
  virtual base::OrderedJson hwStatusMethod(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson preflightWindows(const Options& options);
  virtual base::OrderedJson applianceDeploy(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceMove(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceImageCheck(const base::Context& ctx);
  virtual base::OrderedJson applianceUpdate(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceStop(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceRemove(const base::Context& ctx, const base::Json& params);
  virtual base::OrderedJson applianceList(const base::Context& ctx);
  virtual base::OrderedJson applianceLogs(const base::Context& ctx, const base::Json& params);

  // The engine's part of the background task. The defaults do nothing, so the background task
  // runs as if there were nothing to do.
  //
  // On every network tick: starts a network check (or one with repair) on a task of its own
  // when one is due, and returns at once; answers whether it started one, so that the
  // reachability watchdog checks only on the other ticks. The engine's network watch does it;
  // another EngineServices starts nothing.
  virtual bool netWatchTick(const base::Context& ctx);
  // On the network ticks on which netWatchTick started nothing: whether a check of the
  // reachability watchdog (agent/engine/engine_reach.h) is due at now. When it is, the background
  // task runs reachCheck on a task of its own.
  virtual bool reachDue(base::TimePoint now);
  // One check of the reachability watchdog. Never throws.
  virtual void reachCheck(const base::Context& ctx);
  // On every main tick: stops the engine once it has run without an appliance for long enough.
  virtual void idleWatch(const base::Context& ctx);
  // Arms the idle stop's clock (IdleClock::arm), for a removal or sweep that leaves the engine
  // without appliances.
  virtual void armIdle();
  // At agent start: starts a stopped engine when this computer's appliances call for it,
  // retrying a few times; ctx ends the waits.
  virtual void autoStartEngine(const base::Context& ctx);
  // At agent start: starts remounting the wanted drives on a task of its own tied to ctx,
  // unless one runs already; returns at once.
  virtual void remountLater(const base::Context& ctx);
  // At agent start: when signed in, checks the appliances' images once and logs how many run
  // an older one.
  virtual void appliancesCheckAtStart(const base::Context& ctx);

  // Waits for the tasks the engine started of its own (a network check); the agent calls it
  // before it goes.
  virtual void Wait();
};

}  // namespace velx::agent
