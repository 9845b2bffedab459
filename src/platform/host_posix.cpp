#include "platform/host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>

#include "base/errors.h"
#include "platform/errno_text.h"
#include "platform/fd.h"

namespace velx::platform {

namespace {

constexpr const char* kKVM = "/dev/kvm";

}  // namespace

std::string Hostname() {
  // uname's nodename is never truncated, unlike gethostname into a short buffer.
  utsname u{};
  if (::uname(&u) != 0) throw base::Error("hostname: " + ErrnoText(errno));
  return u.nodename;
}

std::optional<WindowsVersion> windowsVersion() { return std::nullopt; }

Hypervisor hypervisorPresent() {
  Fd kvm(::open(kKVM, O_RDWR | O_CLOEXEC));
  if (!kvm) return {false, std::string(kKVM) + ": " + ErrnoText(errno)};
  return {true, ""};
}

}  // namespace velx::platform
