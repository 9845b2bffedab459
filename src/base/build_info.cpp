/*
 * Hands out three preprocessor macros as string views, fixed at compile time.
 */
#include "base/build_info.h"

namespace velx::base {
std::string_view BuildVersion() { return VELX_VERSION; }
std::string_view BuildCommit() { return VELX_COMMIT; }
std::string_view BuildDate() { return VELX_DATE; }
}  // namespace velx::base
