// Fixtures of the decoding tests: blockgen.py, our independent maker of stored and sealed
// blocks, key files and key checks, run with Debian's python3.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace velx::exports::testing {

// Runs blockgen.py over a list of jobs and gives its list of results (see blockgen.py).
base::Json Blockgen(const base::Json& jobs);

// The bytes of a hex text of blockgen's results; and hex of bytes for its jobs.
std::string Unhex(const base::Json& hex);
std::string ToHex(std::string_view bytes);

}  // namespace velx::exports::testing
