/*
 * Publishes changes of the network warning and tests whether the control plane answers. netSet
 * stores the warning under the record's lock, then releases it before it logs, publishes and asks
 * the engine for its status. hostReaches and hostOf need no engine.
 */
#include "agent/netwatch.h"

#include "agent/agent.h"
#include "api/client.h"
#include "api/errors.h"
#include "base/format.h"
#include "base/url.h"

namespace velx::agent {

void Agent::netSet(const base::Context& ctx, const std::string& warning, bool announce) {
  {
    std::lock_guard lock(net.mu);
    // An unchanged warning ends here, so repeated checks publish nothing.
    if (net.warning == warning) return;
    net.warning = warning;
  }
  if (!warning.empty()) {
    log.Printf("network: %s", warning);
    Publish("vm.progress", {{"step", "network"}, {"message", warning}});
  } else if (std::shared_ptr<const Session> s = announce ? current() : nullptr) {
    Publish("vm.progress",
            {{"step", "network"},
             {"message", base::Sprintf("The engine reaches the Velx server at %s again.",
                                       hostOf(s->APIBase))}});
  }
  base::OrderedJson status;
  try {
    status = engine->vmStatus(ctx);
  } catch (const std::exception&) {
    // The warning stays stored and published; only the status event is left out.
    return;
  }
  Publish("vm.changed", status);
}

bool hostReaches(const Session* s) {
  if (s == nullptr || !s->Client) return false;
  try {
    s->Client->Get("/v1/version");
    return true;
  } catch (const std::exception& e) {
    // An api::Error means the server answered, if only to refuse; other failures count as
    // unreachable.
    return base::As<api::Error>(e) != nullptr;
  }
}

std::string hostOf(std::string_view address) {
  try {
    std::string host = base::ParseURL(address).Hostname();
    if (!host.empty()) return host;
  } catch (const base::Error&) {
  }
  return std::string(address);
}

// The engine's part of the agent renews the engine's network; until it is built, the stand-in
// says that the engine did not answer.
std::string EngineServices::engineNetRenew(const base::Context&) { return ""; }

}  // namespace velx::agent
