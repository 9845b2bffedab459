// A library whose initialiser keeps what the environment said of VELX_PROBE while it loaded.
#include <cstdlib>
#include <string>

namespace {
const std::string seen = [] {
  const char* value = std::getenv("VELX_PROBE");
  return value != nullptr ? std::string(value) : std::string("(not set)");
}();
}  // namespace

extern "C" const char* velx_probe_seen() { return seen.c_str(); }
