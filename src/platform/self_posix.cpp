#include <system_error>

#include "base/errors.h"
#include "platform/self.h"

namespace velx::platform {

std::filesystem::path SelfPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw base::Error("cannot find the running program's path: " + ec.message());
  return path;
}

}  // namespace velx::platform
