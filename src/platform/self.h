// The running program's own file.
#pragma once

#include <filesystem>
#include <string>

namespace velx::platform {

// The absolute path of the running program, links resolved (/proc/self/exe). Throws
// base::Error when the system cannot tell it.
std::filesystem::path SelfPath();

// The folder of SelfPath(); empty when the system cannot tell it.
std::filesystem::path SelfDir();

// The program path the process was started with (its first argument) as it was given, links
// not resolved; empty when there was none.
std::string InvocationPath();

}  // namespace velx::platform
