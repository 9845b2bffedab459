/*
 * Forwards to the base version, so the wording has one source.
 */
#include "platform/errno_text.h"

#include "base/files.h"

namespace velx::platform {

std::string ErrnoText(int err) { return base::ErrnoText(err); }

}  // namespace velx::platform
