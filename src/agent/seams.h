// Work that the agent core hands to other parts of the agent, reached through small interfaces
// so that tests can replace it. The parts that do the work derive from them. The few methods a
// test's fake leaves alone have do-nothing default bodies, all in seams.cpp; the others are pure.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velx::agent {

// The background loops, run on a task of their own until ctx ends. New makes the real ones
// (NewBackground, agent.h) unless the environment gives others.
class BackgroundLoops {
 public:
  virtual ~BackgroundLoops() = default;
  virtual void Background(const base::Context& ctx) = 0;
};

// Ending programs for the installer, before it removes the files. New's default is the real
// one, SystemProgramEnder (agent/update/end_programs.h).
class ProgramEnder {
 public:
  virtual ~ProgramEnder() = default;
  // This installation's desktop app and resident agent of this user; the number ended.
  virtual int EndPrograms(const base::Context& ctx) = 0;
  // The engine's programs that outlived its stop; the number ended.
  virtual int EndEnginePrograms(const base::Context& ctx) = 0;
};

// Automatic error reports. New's default is the real one (NewReporter,
// agent/diagnostics/diagnostics.h).
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Considers a report of a failed call (where: the method name). When one is due, copies the
  // error, where, trace and the diagnostics records on the calling task and returns; the
  // collection and the sending run on a task of the report's own, so the failing call's reply
  // never waits for them. trace leads the report's trace.
  virtual void autoReport(const base::Context& ctx, std::string_view where,
                          const std::exception_ptr& err, std::string_view trace) = 0;
  // Waits until no report task runs, or bound has passed. The default has none to wait for.
  virtual void Wait(std::chrono::milliseconds bound);
};

// The busy-operation counts: a long-running local method counts while it runs. New's default is
// the real one, busyOps (agent/engine/engine_reach.h).
class BusyOps {
 public:
  virtual ~BusyOps() = default;
  // Called around every local method, also when it fails; only the methods of the busy set are
  // counted.
  virtual void begin(std::string_view method) = 0;
  virtual void end(std::string_view method) = 0;
  // The busy methods running now, sorted, each once. The default counts none.
  virtual std::vector<std::string> names();
};

}  // namespace velx::agent
