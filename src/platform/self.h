// The running program's own file.
#pragma once

#include <filesystem>

namespace velx::platform {

// The absolute path of the running program, links resolved (/proc/self/exe). Throws
// base::Error when the system cannot tell it.
std::filesystem::path SelfPath();

}  // namespace velx::platform
