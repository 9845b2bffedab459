/*
 * Fills the agent's method table with handlers that forward to the engine, the volumes or small
 * free functions, and builds the published list of methods. Two constant arrays cover methods
 * whose parameters go through unchanged; lambdas cover those that fix arguments, drop the
 * parameters or wrap a call. Handlers that need the engine or the volumes reach them through a
 * captured Agent reference at the time of the call, so the Agent must outlive its handlers. The
 * two mount wrappers take their work as callbacks and keep one order: the operation first, its
 * bookkeeping second.
 */
#include "agent/core/local.h"

#include <utility>

#include "agent/core/agent.h"
#include "agent/core/passthrough.h"
#include "agent/core/ui.h"
#include "agent/diagnostics/known_names.h"

namespace velx::agent {
namespace {

using EngineHandler = base::OrderedJson (EngineServices::*)(const base::Context&,
                                                            const base::Json&);
using VolumesHandler = base::OrderedJson (VolumesServices::*)(const base::Context&,
                                                              const base::Json&);

// The methods that hand their parameters to the engine or the volumes as they are.
struct EngineRow {
  const char* method;
  EngineHandler handler;
};
// A member pointer names a method without an object, so the array can be constexpr; the
// registering loop supplies the engine when a call comes.
constexpr EngineRow kEngineMethods[] = {
    {"hw.status", &EngineServices::hwStatusMethod},
    {"vm.prepare", &EngineServices::vmPrepare},
    {"vm.move_dir", &EngineServices::vmMoveDir},
    {"vm.set_size", &EngineServices::vmSetSize},
    {"appliance.deploy", &EngineServices::applianceDeploy},
    {"appliance.move", &EngineServices::applianceMove},
    {"appliance.update", &EngineServices::applianceUpdate},
    {"appliance.stop", &EngineServices::applianceStop},
    {"appliance.remove", &EngineServices::applianceRemove},
    {"appliance.logs", &EngineServices::applianceLogs},
};

struct VolumesRow {
  const char* method;
  VolumesHandler handler;
};
constexpr VolumesRow kVolumesMethods[] = {
    {"volumes.free_space", &VolumesServices::volumesFreeSpace},
    {"appliance.restart", &VolumesServices::applianceRestart},
    {"volumes.resize", &VolumesServices::volumesResize},
    {"views.open", &VolumesServices::viewsOpen},
    {"volumes.iscsi.local", &VolumesServices::volumesIscsiLocal},
    {"volumes.remove", &VolumesServices::volumesRemove},
    {"appliance.orphans", &VolumesServices::applianceOrphans},
    {"views.close", &VolumesServices::viewsClose},
};

// engine.stop_safely remembers the stop unless `remember` is the JSON value false.
bool stopRemembered(const base::Json& params) {
  const base::Json& p = base::ObjectOrEmpty(params);
  auto it = p.find("remember");
  // Only a real false answers false: {"remember": 0}, {"remember": "false"} and {} all count as
  // remembered. The type test has to come before get<bool>, which fails on a value of another
  // type.
  return it == p.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

void addTableMethods(Agent& a) {
  auto add = [&a](const std::string& method, LocalHandler work) {
    a.addLocal(method, std::move(work));
  };

  // The local names are read when the call comes, not here, so methods registered after this one
  // are listed too.
  add("methods.list",
      [&a](const base::Context&, const base::Json&) { return methodsList(a.localNames()); });

  for (const EngineRow& row : kEngineMethods) {
    // The member pointer is copied out of the row, while the agent is held by reference and its
    // engine is looked up afresh on each call.
    add(row.method, [&a, fn = row.handler](const base::Context& ctx, const base::Json& params) {
      return ((*a.engine).*fn)(ctx, params);
    });
  }
  add("preflight.run", [&a](const base::Context&, const base::Json&) {
    return a.engine->preflightWindows(a.options);
  });
  add("vm.status",
      [&a](const base::Context& ctx, const base::Json&) { return a.engine->vmStatus(ctx); });
  add("vm.engine_dir", [&a](const base::Context&, const base::Json&) {
    return a.engine->engineDiskStatus(kEngineDirNeedBytes);
  });
  add("vm.start", [&a](const base::Context& ctx, const base::Json&) {
    // Runs the same engine method as vm.prepare, but with an empty object, so parameters sent to
    // vm.start have no effect.
    return a.engine->vmPrepare(ctx, base::Json::object());
  });
  add("vm.stop", [&a](const base::Context& ctx, const base::Json&) {
    // Shares vmStop with engine.stop_safely, which passes true as the second argument and lets
    // `remember` decide the third; here both are fixed.
    return a.engine->vmStop(ctx, false, true);
  });
  add("engine.stop_safely", [&a](const base::Context& ctx, const base::Json& params) {
    return a.engine->vmStop(ctx, true, stopRemembered(params));
  });
  add("appliance.image.check", [&a](const base::Context& ctx, const base::Json&) {
    return a.engine->applianceImageCheck(ctx);
  });
  add("appliance.list",
      [&a](const base::Context& ctx, const base::Json&) { return a.engine->applianceList(ctx); });

  add("agent.busy", [&a](const base::Context& ctx, const base::Json&) {
    // Both fields come from this one list, so they cannot disagree: an empty list answers busy
    // false and what [].
    const std::vector<std::string> what = a.busyWith(ctx);
    return base::OrderedJson{{"busy", !what.empty()}, {"what", what}};
  });

  for (const VolumesRow& row : kVolumesMethods) {
    add(row.method, [&a, fn = row.handler](const base::Context& ctx, const base::Json& params) {
      return ((*a.volumes).*fn)(ctx, params);
    });
  }
  add("mount.attach", [&a](const base::Context& ctx, const base::Json& params) {
    // The callbacks capture ctx and params by reference, which holds because attachRemembering
    // calls them before it returns and does not store them.
    return attachRemembering(
        params, [&] { return a.volumes->mountAttach(ctx, params); },
        [&](std::int64_t id, const std::string& name) { a.volumes->rememberMount(id, name); });
  });
  add("mount.detach", [&a](const base::Context& ctx, const base::Json& params) {
    return detachForgetting(
        params, [&] { return a.volumes->mountDetach(ctx, params); },
        [&](std::int64_t id, const std::string& name) { a.volumes->forgetMount(id, name); });
  });
  add("mount.state", [&a](const base::Context&, const base::Json&) {
    return base::OrderedJson(a.volumes->mountState());
  });

  add("ui.settings", [](const base::Context&, const base::Json& params) {
    return base::OrderedJson(uiSettingsMethod(params));
  });
  add("diagnostics.redact", [&a](const base::Context&, const base::Json& params) {
    return diagnosticsRedact(knownNames(a), params);
  });
}

base::OrderedJson methodsList(const std::vector<std::string>& localNames) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const RestRow& row : restRows()) {
    // Made as an array from the start: a default value that nothing is pushed to would stay null,
    // and the row `account` would publish null instead of [].
    base::OrderedJson params = base::OrderedJson::array();
    for (std::string_view p : row.params) params.push_back(p);
    list.push_back({{"name", row.name},
                    {"http", row.verb},
                    {"path", row.path},
                    {"params", std::move(params)},
                    {"admin", row.admin}});
  }
  // Names are not merged with the rows above, so account.close appears twice: once with its REST
  // fields and once with local true.
  for (const std::string& name : localNames) list.push_back({{"name", name}, {"local", true}});
  return list;
}

base::OrderedJson attachRemembering(
    const base::Json& params, const std::function<base::OrderedJson()>& attach,
    const std::function<void(std::int64_t volumeID, const std::string& name)>& remember) {
  // An exception from attach leaves the function here, before remember can run.
  base::OrderedJson result = attach();
  if (!base::JsonText(params, "view").empty()) return result;
  // The name stays empty when the result is not an object or has no `name`; remember is still
  // called then, with the volume's number and an empty name.
  std::string name;
  if (result.is_object()) {
    if (auto it = result.find("name"); it != result.end()) name = base::JsonText(base::Json(*it));
  }
  remember(base::JsonInt(params, "volume_id"), name);
  return result;
}

base::OrderedJson detachForgetting(
    const base::Json& params, const std::function<base::OrderedJson()>& detach,
    const std::function<void(std::int64_t volumeID, const std::string& name)>& forget) {
  // If detach throws, forget is not reached and the remembered mount stays. Unlike attaching, the
  // name comes from the parameters rather than the result, and `view` is not looked at.
  base::OrderedJson result = detach();
  forget(base::JsonInt(params, "volume_id"), base::JsonText(params, "name"));
  return result;
}

}  // namespace velx::agent
