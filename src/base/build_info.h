// What this build is: set at configure time, "unknown" when not given.
#pragma once

#include <string_view>

namespace velx::base {
std::string_view BuildVersion();
std::string_view BuildCommit();
std::string_view BuildDate();
}  // namespace velx::base
