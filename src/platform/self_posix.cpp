/*
 * Finds the program through its /proc link or the first argument glibc saved, and ends the process
 * by flushing output before _exit.
 */
#include "platform/self.h"

#include <cstdio>
#include <iostream>
#include <system_error>

#include <errno.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELX_LEAK_CHECK 1
#endif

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

void EndProcess(int code) {
  // The C++ streams go first, since they may hand their bytes to stdio's buffers, which
  // fflush(nullptr) then empties; _exit itself flushes nothing.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
#ifdef VELX_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace velx::platform
