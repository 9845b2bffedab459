// The local method table as New fills it, and the handlers that live in the agent core.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "agent/core/agent.h"
#include "agent/core/local.h"
#include "agent/diagnostics/diagnostics.h"
#include "agent/update/update.h"
#include "agentsock/socket_path.h"
#include "base/build_info.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/constants.h"

namespace velx::agent {
namespace {

// The local methods, each of which needs a handler before the agent starts.
constexpr std::array<std::string_view, 46> kLocalMethods = {
    "agent.version",
    "methods.list",
    "auth.enroll",
    "auth.status",
    "auth.signout",
    "account.close",
    "events.subscribe",
    "preflight.run",
    "vm.status",
    "hw.status",
    "vm.prepare",
    "vm.engine_dir",
    "vm.move_dir",
    "vm.set_size",
    "vm.start",
    "vm.stop",
    "engine.stop_safely",
    "agent.busy",
    "appliance.deploy",
    "appliance.move",
    "key.status",
    "key.put",
    "appliance.image.check",
    "appliance.update",
    "volumes.free_space",
    "appliance.stop",
    "appliance.remove",
    "appliance.restart",
    "appliance.list",
    "appliance.logs",
    "mount.attach",
    "mount.detach",
    "volumes.resize",
    "views.open",
    "volumes.iscsi.local",
    "volumes.remove",
    "appliance.orphans",
    "views.close",
    "mount.state",
    "update.check",
    "update.download",
    "diagnostics.send",
    "diagnostics.settings",
    "ui.settings",
    "diagnostics.save",
    "diagnostics.redact",
};

base::OrderedJson agentVersion() {
  return {{"version", base::BuildVersion()},
          {"os", platform::PlatformOS()},
          {"arch", platform::PlatformArch()},
          {"socket", agentsock::SocketPath().string()}};
}

}  // namespace

// Registers the core handlers, then those of addTableMethods, and checks the names last. The check
// has to stay at the end, because it sees only what is registered by then. An exception from it
// leaves this function, so a name added to kLocalMethods without a handler shows up at start and
// not at the first call.
void addLocalMethods(Agent& a) {
  // Nothing in the answer changes while the agent runs, so it is made and written once.
  a.addFixedLocal("agent.version", agentVersion());
  a.addLocal("auth.enroll", [&a](const base::Context& ctx, const base::Json& params) {
    return a.enroll(ctx, params);
  });
  a.addLocal("auth.status",
             [&a](const base::Context&, const base::Json&) { return a.authStatus(); });
  a.addLocal("auth.signout",
             [&a](const base::Context& ctx, const base::Json&) { return a.signout(ctx); });
  a.addLocal("account.close", [&a](const base::Context& ctx, const base::Json& params) {
    return a.accountClose(ctx, params);
  });
  // Handle has added the connection to the subscribers before this runs.
  a.addLocal("events.subscribe", [](const base::Context&, const base::Json&) {
    return base::OrderedJson{{"subscribed", true}};
  });
  a.addLocal("key.status", [&a](const base::Context& ctx, const base::Json& params) {
    return a.volumes->keyStatus(ctx, params);
  });
  a.addLocal("key.put", [&a](const base::Context& ctx, const base::Json& params) {
    return a.volumes->keyPut(ctx, params);
  });
  a.addLocal("update.check",
             [&a](const base::Context& ctx, const base::Json&) { return updateCheck(a, ctx); });
  a.addLocal("update.download",
             [&a](const base::Context& ctx, const base::Json&) { return updateDownload(a, ctx); });
  a.addLocal("diagnostics.send", [&a](const base::Context&, const base::Json& params) {
    // The rings are read as an argument, so snapshotRings finishes before diagnosticsSend begins
    // and runs ahead of anything the sending itself records.
    return diagnosticsSend(a, snapshotRings(a.failures, a.calls, a.log), params);
  });
  a.addLocal("diagnostics.settings", [](const base::Context&, const base::Json& params) {
    return diagnosticsSettings(params);
  });
  a.addLocal("diagnostics.save", [&a](const base::Context&, const base::Json& params) {
    return diagnosticsSave(a, snapshotRings(a.failures, a.calls, a.log), params);
  });
  addTableMethods(a);
  mustHandleEveryLocalMethod(a.localNames());
}

// Checks one way only: each name in kLocalMethods must be registered, while a registered name that
// is absent from that array passes without notice. Repeats in the registered names make no
// difference.
void mustHandleEveryLocalMethod(const std::vector<std::string>& registered) {
  std::vector<std::string> missing;
  for (std::string_view method : kLocalMethods) {
    if (std::find(registered.begin(), registered.end(), method) == registered.end()) {
      // Collected rather than thrown at the first gap, so a single failed start names all the
      // gaps.
      missing.emplace_back(method);
    }
  }
  if (missing.empty()) return;
  // With key.put and views.close missing, the text ends in "local methods key.put, views.close";
  // with only key.put missing, it ends in "local method key.put".
  throw std::logic_error(
      base::Sprintf("the agent cannot start: no handler for the local method%s %s",
                    missing.size() == 1 ? "" : "s", base::Join(missing, ", ")));
}

base::OrderedJson Agent::authStatus() const {
  // The shared pointer is taken once and held to the end, so all session fields of an answer come
  // from the same session, which stays alive even if the agent drops it meanwhile.
  std::shared_ptr<const Session> s = current();
  // Signed out, the address comes from the agent's options; signed in, it is the session's own,
  // and the two can differ.
  if (!s) return {{"signed_in", false}, {"api", options.APIBase}};
  base::OrderedJson status = {{"signed_in", true},       {"email", s->Email},
                              {"tenant", s->Tenant},     {"is_admin", s->IsAdmin},
                              {"api", s->APIBase},       {"token_id", s->TokenID},
                              {"expires_at", s->Expires}};
  std::optional<reachState> r = unreachable();
  // An outage counts only when it concerns the address this session uses; one noted for another
  // address is left out. The control_plane field therefore appears only with reachable false, and
  // a reader must take its absence as "no known outage", since reachable true is not sent.
  if (r && r->API == s->APIBase) {
    status["control_plane"] = {{"api", r->API},
                               {"reachable", false},
                               {"since", base::FormatRFC3339(r->Since)},
                               {"cause", r->Cause},
                               {"message", unreachableMessage(r->API, r->Cause)}};
  }
  return status;
}

}  // namespace velx::agent
