// Work that the agent core hands to other parts of the agent, reached through small interfaces
// so that tests can replace it. Each base class here does nothing, so the core behaves as if that
// work had nothing to do; the parts that do the work derive from it, and tests use a base where
// that work does not matter.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velx::agent {

// The background loops, run on a task of their own until ctx ends. New makes the real ones
// (NewBackground, agent.h) unless the environment gives others; this base does nothing.
class BackgroundLoops {
 public:
  virtual ~BackgroundLoops() = default;
  virtual void Background(const base::Context& ctx) { (void)ctx; }
};

// Ending programs for the installer, before it removes the files. New's default is the real
// one, programEnder (agent/update/end_programs.h); this base ends nothing.
class ProgramEnder {
 public:
  virtual ~ProgramEnder() = default;
  // This installation's desktop app and resident agent of this user; the number ended.
  virtual int EndPrograms(const base::Context& ctx) {
    (void)ctx;
    return 0;
  }
  // The engine's programs that outlived its stop; the number ended.
  virtual int EndEnginePrograms(const base::Context& ctx) {
    (void)ctx;
    return 0;
  }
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
                          const std::exception_ptr& err, std::string_view trace) {
    (void)ctx, (void)where, (void)err, (void)trace;
  }
  // Waits until no report task runs, or bound has passed.
  virtual void Wait(std::chrono::milliseconds bound) { (void)bound; }
};

// The busy-operation counts: a long-running local method counts while it runs. New's default is
// the real one, busyOps (agent/engine/engine_reach.h); this base counts nothing.
class BusyOps {
 public:
  virtual ~BusyOps() = default;
  // Called around every local method, also when it fails; only the methods of the busy set are
  // counted.
  virtual void begin(std::string_view method) { (void)method; }
  virtual void end(std::string_view method) { (void)method; }
  // The busy methods running now, sorted, each once.
  virtual std::vector<std::string> names() { return {}; }
};

}  // namespace velx::agent
