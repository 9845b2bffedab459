// The operating system's text for an errno value in the lower-case form Go's errors print
// ("no such file or directory", "connection refused"), for messages written in Go's wording.
// The same as base::ErrnoText.
#pragma once

#include <string>

namespace velx::platform {

std::string ErrnoText(int err);

}  // namespace velx::platform
