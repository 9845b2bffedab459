// Dispatch of one request: the local method table first, then the pass-through rows, with the
// call and failure records and the record that the control plane is unreachable.
#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <execinfo.h>

#include "agent/core/agent.h"
#include "agent/core/passthrough.h"
#include "api/errors.h"
#include "base/format.h"

namespace velx::agent {
namespace {

// Failures of these two are the user's own report going wrong: they reach neither the failure
// ring nor an automatic report.
bool reportsItself(std::string_view method) {
  return method == "diagnostics.send" || method == "diagnostics.save";
}

// The stack of the task at this point, one frame a line.
std::string backtraceText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "(no backtrace)";
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    text += symbols[i];
  }
  std::free(symbols);
  return text;
}

// The fault being handled, as text: a std::exception's message, else its type.
std::string faultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = std::string("exception of type ") + (status == 0 ? name : type->name());
  std::free(name);
  return text;
}

}  // namespace

Response Agent::Handle(const base::Context& stop, const std::shared_ptr<subscriber>& sub,
                       Request req) {
  Response r;
  r.id = std::move(req.id);
  if (req.jsonrpc != "2.0" || req.method.empty()) {
    r.error = RPCError(kCodeInvalidRequest, "jsonrpc 2.0 with a method, please");
    return r;
  }
  const std::string& method = req.method;

  if (auto it = locals.find(method); it != locals.end()) {
    // Before the handler runs, so the subscription holds even when the handler fails.
    if (method == "events.subscribe") subscribe(sub);
    const auto start = clock.Steady();
    std::exception_ptr err;
    try {
      callLocal(stop, method, it->second, req.params, r);
    } catch (...) {
      err = std::current_exception();
    }
    calls.add(method, clock.Steady() - start, err);
    if (err) {
      // A failure's reply carries no answer, also one put in place before the failure.
      r.result = nullptr;
      r.resultText.clear();
      r.error = toRPCError(err);
    }
    return r;
  }

  if (const RestRow* row = findRestRow(method)) {
    std::shared_ptr<const Session> s = current();
    if (!s) {
      r.error = RPCError(kCodeNotSignedIn, "this computer is not signed in (auth.enroll first)");
      return r;
    }
    if (row->admin && !s->IsAdmin) {
      r.error = RPCError(kCodeUnknownMethod, "operator commands are not available to this account");
      return r;
    }
    const auto start = clock.Steady();
    std::exception_ptr err;
    try {
      r.resultText = callREST(*s->Client, *row, std::move(req.params));
    } catch (...) {
      err = std::current_exception();
    }
    calls.add(method, clock.Steady() - start, err);
    noteReach(*s, err);
    if (err) {
      failures.add(method, err);
      r.resultText.clear();
      r.error = toRPCError(err);
    }
    return r;
  }

  r.error = RPCError(kCodeUnknownMethod, "unknown method " + method);
  return r;
}

void Agent::callLocal(const base::Context& ctx, const std::string& method, const localMethod& local,
                      const base::Json& params, Response& r) {
  struct busy {
    BusyOps& ops;
    const std::string& method;
    ~busy() { ops.end(method); }
  };
  ops->begin(method);
  busy counted{*ops, method};
  try {
    if (local.answer) {
      r.resultText = *local.answer;
    } else {
      r.result = local.handler(ctx, params);
    }
  } catch (const base::Error&) {
    if (!reportsItself(method)) {
      std::exception_ptr err = std::current_exception();
      failures.add(method, err);
      reports->autoReport(ctx, method, err, "");
    }
    throw;
  } catch (...) {
    throw recoverReport(ctx, method);
  }
  counts.clear(method);
}

base::Error Agent::recoverReport(const base::Context& ctx, const std::string& method) {
  // C++ keeps no stack with an exception: this is the stack of the task that caught the fault.
  const std::string stack = backtraceText();
  const std::string fault = faultText();
  base::Error err(base::Sprintf("internal error in %s: %s", method, fault));
  log.Printf("panic in %s: %s\n%s", method, fault, stack);
  reports->autoReport(ctx, method, std::make_exception_ptr(err), stack);
  return err;
}

void Agent::noteReach(const Session& s, const std::exception_ptr& outcome) {
  bool before = false;
  bool after = false;
  {
    std::lock_guard lock(mu);
    before = unreach.has_value();
    if (const auto* c = base::As<api::ConnectError>(outcome)) {
      std::string cause = base::Message(c->Err());
      if (unreach && unreach->API == s.APIBase) {
        unreach->Cause = std::move(cause);
      } else {
        unreach = reachState{s.APIBase, clock.Now(), std::move(cause)};
      }
    } else if (!outcome || !api::IsTransport(outcome)) {
      unreach.reset();
    }
    after = unreach.has_value();
  }
  if (before != after) Publish("auth.changed", authStatus());
}

}  // namespace velx::agent
