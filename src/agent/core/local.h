// The local method table: the 46 methods the agent answers itself, on this computer. Every other
// method name goes to the pass-through table (agent/core/passthrough.h); a local method hides a
// pass-through row of the same name (account.close is both).
//
// This file holds the small handlers that live in the table itself and registers the others, whose
// work the engine (EngineServices), the volumes (VolumesServices) and the agent itself (busyWith)
// carry out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server/rpc.h"
#include "agent/volumes/volumes_services.h"
#include "base/json.h"

namespace velx::api {
class Client;
}

namespace velx::agent {

class Agent;
class Host;

// Registers the table's methods but agent.version, auth.status and events.subscribe.
void addTableMethods(Agent& a);

// Refuses to let the agent start when one of the local method names has no handler among the
// registered names: std::logic_error "the agent cannot start: no handler for the local method
// <names>", the missing ones in table order.
void mustHandleEveryLocalMethod(const std::vector<std::string>& registered);

// methods.list: one object per pass-through row in table order, {name, http, path, params (the path
// parameters, [] when none), admin}, then {name, local: true} for each local method name.
base::OrderedJson methodsList(const std::vector<std::string>& localNames);

// The remembering around mount.attach: attach runs first and its failure is the answer; an attach
// of a view (a `view` whose text is not empty) is never remembered; otherwise remember gets the
// parameters' `volume_id` as a number and the result's `name` as text. Answers attach's result.
base::OrderedJson attachRemembering(
    const base::Json& params, const std::function<base::OrderedJson()>& attach,
    const std::function<void(std::int64_t volumeID, const std::string& name)>& remember);

// The forgetting after mount.detach: detach runs first and its failure is the answer; then forget
// gets the parameters' `volume_id` as a number and `name` as text. Answers detach's result.
base::OrderedJson detachForgetting(
    const base::Json& params, const std::function<base::OrderedJson()>& detach,
    const std::function<void(std::int64_t volumeID, const std::string& name)>& forget);

}  // namespace velx::agent
