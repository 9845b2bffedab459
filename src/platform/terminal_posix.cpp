/*
 * Answers no on isatty errors too, since they return 0.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace velx::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace velx::platform
