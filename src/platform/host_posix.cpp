#include <errno.h>
#include <sys/utsname.h>

#include "base/errors.h"
#include "platform/errno_text.h"
#include "platform/host.h"

namespace velx::platform {

std::string Hostname() {
  // uname's nodename is never truncated, unlike gethostname into a short buffer.
  utsname u{};
  if (::uname(&u) != 0) throw base::Error("hostname: " + ErrnoText(errno));
  return u.nodename;
}

}  // namespace velx::platform
