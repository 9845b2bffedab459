// Facts about this computer.
#pragma once

#include <string>

namespace velx::platform {

// The computer's host name as the kernel reports it. Throws base::Error when it cannot.
std::string Hostname();

}  // namespace velx::platform
