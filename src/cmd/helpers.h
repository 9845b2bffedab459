// Helpers that the command families share to print the control plane's loosely typed answers.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "output/output.h"

namespace velx::cmd {

// Appends key/value rows for value under prefix: an object's members in ascending key order
// under "prefix.key" (the key alone when prefix is empty), recursively; a list holding at least
// one object element by element under "prefix.index", counted from 0; any other list as one
// row of its elements' display texts joined by ","; any other value as one row. An empty
// object appends nothing. Never fails.
void flatten(std::string_view prefix, const base::Json& value, std::vector<output::Pair>& rows);

}  // namespace velx::cmd
