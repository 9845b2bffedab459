// Terminal detection: a terminal is what isatty says; /dev/null, files and pipes are not.
#pragma once

namespace velx::platform {

bool IsTerminal(int fd);

}  // namespace velx::platform
