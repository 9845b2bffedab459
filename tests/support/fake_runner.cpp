/*
 * Stands in for starting programs: Run turns the options into a RunCall, records it, and passes it
 * to the handler registered under the program's base name. The handler's result is then shaped by
 * the output options, first joining the streams and then cutting to the limit. mu guards the
 * handlers and the recorded calls, and is released before a handler runs. The query methods work
 * on copies of the record, so they can be used while runs go on.
 */
#include "support/fake_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/quote.h"

namespace velx::testing {
namespace {

constexpr std::string_view kRecorded[] = {"PATH", "LIMA_HOME", "LIMA_CACHE_DIR",
                                          "LIMA_SSH_PORT_FORWARDER"};

// The child's value of name: its change when the options make one, else this process's value
// unless the environment is cleared.
std::optional<std::string> childEnv(const platform::ProcessOptions& o, const std::string& name) {
  if (auto it = o.envChanges.find(name); it != o.envChanges.end()) return it->second;
  if (o.clearEnv) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

// Only a forward slash separates: /usr/bin/limactl gives limactl, and a bare name comes back
// whole.
std::string RunCall::name() const {
  const std::size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// Nothing is quoted, so the arguments "a b" and "c" give the same line as "a", "b" and "c";
// compare args where that matters.
std::string RunCall::line() const {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A variable set to nothing gives an empty string, which is distinct from nullopt.
std::optional<std::string> RunCall::Env(const std::string& n) const {
  auto it = env.find(n);
  return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void FakeRunner::Handle(const std::string& name, RunHandler handler) {
  std::lock_guard lock(mu);
  // A run that has already copied the earlier handler finishes with it; later runs get the new
  // one.
  handlers[name] = std::move(handler);
}

void FakeRunner::Missing(const std::string& name) {
  // The failure is itself a handler, so the attempt is recorded before it throws, and a later
  // Handle for the same name replaces it.
  Handle(name, [](const base::Context&, const RunCall& c) -> std::optional<platform::ProcessResult> {
    throw platform::ProgramNotFound(c.program, c.windowsPurpose);
  });
}

std::function<platform::ProcessResult(const base::Context&, const platform::ProcessOptions&)>
FakeRunner::runner() {
  return [this](const base::Context& ctx, const platform::ProcessOptions& o) { return Run(ctx, o); };
}

platform::ProcessResult FakeRunner::Run(const base::Context& ctx,
                                        const platform::ProcessOptions& options) {
  RunCall call;
  if (!options.argv.empty()) {
    call.program = options.argv[0];
    call.args.assign(options.argv.begin() + 1, options.argv.end());
    call.input = options.stdinData;
    call.combined = options.output == platform::ProcessOptions::Output::Combined;
    call.windowsPurpose = options.windowsPurpose;
  }
  for (std::string_view n : kRecorded) {
    if (auto v = childEnv(options, std::string(n))) call.env[std::string(n)] = *v;
  }
  // Copied under the lock and called after it is released, so a handler may block, or call Handle
  // and Calls on this runner, without a deadlock.
  RunHandler handler;
  {
    std::lock_guard lock(mu);
    // Recorded before the context is checked, so a run refused because its context had ended still
    // appears in Calls.
    calls.push_back(call);
    if (auto it = handlers.find(call.name()); it != handlers.end()) handler = it->second;
  }
  // As the real runner: an ended context starts nothing.
  ctx.Check();
  std::optional<platform::ProcessResult> result;
  if (handler) result = handler(ctx, call);
  // Reached with no handler for the name or when the handler answers nullopt. ADD_FAILURE does not
  // stop the test, so the code under test still needs a result, and gets a failed one.
  if (!result) {
    ADD_FAILURE() << "FakeRunner: no handler models this run: " << call.program << " "
                  << call.line();
    return Exit(127, "", "FakeRunner: command not modelled");
  }
  // As the real runner: both streams into out (standard output first here).
  if (options.output == platform::ProcessOptions::Output::Combined) {
    // Joined before the limit is applied, so the limit covers the combined text.
    result->out += result->err;
    result->err.clear();
  }
  // As the real runner: no more than the output limit is kept, standard output first here, and
  // a child that wrote more was ended.
  if (const std::size_t limit = options.outputLimit;
      limit > 0 && result->out.size() + result->err.size() > limit) {
    if (result->out.size() > limit) result->out.resize(limit);
    // With a limit of 10, 8 bytes of out and 5 of err keep 8 and 2; with 12 bytes of out they keep
    // 10 and 0. Cutting out first keeps the subtraction from going below zero.
    result->err.resize(std::min(result->err.size(), limit - result->out.size()));
    result->outputCut = true;
    // Replaces the exit code the handler gave, since a child ended for its output has no code of
    // its own.
    result->exitCode = -1;
    result->signal = SIGTERM;
  }
  return *result;
}

std::vector<RunCall> FakeRunner::Calls() const {
  std::lock_guard lock(mu);
  return calls;
}

std::vector<RunCall> FakeRunner::Calls(const std::string& name) const {
  std::vector<RunCall> out;
  // Calls() locks and returns a copy, so moving out of it leaves the record intact. Taking mu here
  // as well would lock it twice.
  for (RunCall& c : Calls()) {
    if (c.name() == name) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> FakeRunner::Lines(const std::string& name) const {
  std::vector<std::string> out;
  for (const RunCall& c : Calls(name)) out.push_back(c.line());
  return out;
}

platform::ProcessResult FakeRunner::Exit(int code, std::string out, std::string err) {
  platform::ProcessResult r;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

platform::ProcessResult FakeRunner::Killed() {
  platform::ProcessResult r;
  r.exitCode = -1;
  r.signal = 9;
  return r;
}

bool FakeRunner::Wait(const base::Context& ctx, std::chrono::milliseconds d) {
  // The largest duration is a marker for no time limit and is not passed on; the loop below waits
  // an hour at a time until SleepFor reports that the context ended.
  if (d != std::chrono::milliseconds::max()) return base::SleepFor(ctx, d);
  while (base::SleepFor(ctx, std::chrono::hours(1))) {
  }
  return false;
}

}  // namespace velx::testing
