#include "platform/self.h"

#include <system_error>

#include <errno.h>

#include "base/errors.h"

namespace velx::platform {

std::filesystem::path SelfPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw base::Error("cannot find the running program's path: " + ec.message());
  return path;
}

std::filesystem::path SelfDir() {
  try {
    return SelfPath().parent_path();
  } catch (const std::exception&) {
    return {};
  }
}

std::string InvocationPath() {
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

}  // namespace velx::platform
