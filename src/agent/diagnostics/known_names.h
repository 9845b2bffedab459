// The names a diagnostics report hides (the volumes, drives and appliances of this computer and
// its account) and the diagnostics.redact method that hides them in a text the page gives.
#pragma once

#include <string>
#include <vector>

#include "agent/host.h"
#include "base/json.h"

namespace velx::api {
class Client;
}

namespace velx::agent {

// The names a diagnostics report hides: knownNamesFrom the agent's mount state, its remembered
// mounts and, when signed in, the account's volumes. Never fails.
std::vector<std::string> knownNames(const Host& a);

// The names in this order: for each mount row its `name` and, when its `source` is a text with a
// "/" before its last character, the part after the last "/"; the name of each remembered mount;
// then, for each volume of the account's list (null when not signed in or the list could not be
// had), its `name`, `key_volume` and its appliance's `container`. Empty texts may be in the list;
// the name redactor drops them.
std::vector<std::string> knownNamesFrom(const base::Json& mounts,
                                        const std::vector<wantedMount>& wanted,
                                        const base::Json& volumes);

// GET /v1/volumes through the signed-in client, for knownNamesFrom: null when there is no client or
// the call fails in any way (a failure is not reported).
base::Json volumesForNames(const api::Client* signedIn);

// diagnostics.redact: the known names and the text items of a `names` list build one name redactor;
// `text` (in its default text form, "" when missing) goes through the report's fixed patterns, then
// that redactor. Answers {text}. Never fails.
base::OrderedJson diagnosticsRedact(std::vector<std::string> names, const base::Json& params);

}  // namespace velx::agent
