// The JSON encoding the command families use to turn a loose answer of the control plane into a
// typed record: they encode the decoded value and decode the bytes again into the record.
#pragma once

#include <string>

#include "base/json.h"

namespace velx::cmd {

// The compact encoding of value: no blanks, object members in ascending key order, and <, >
// and & written as \u003c, \u003e and \u0026. Decoded answers always encode, so this never
// fails.
std::string jsonMarshal(const base::Json& value);

}  // namespace velx::cmd
