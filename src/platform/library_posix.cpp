#include "platform/library.h"

#include <string>
#include <string_view>

#include <dlfcn.h>

#include "base/errors.h"

namespace velx::platform {
namespace {

// "cannot load <library>: <the loader's reason>", the reason without the library's name in front,
// which the loader puts there for a file it cannot open.
[[noreturn]] void fail(std::string_view library, std::string_view fallback) {
  const char* text = ::dlerror();
  std::string_view reason = text != nullptr ? std::string_view(text) : fallback;
  if (reason.starts_with(library) && reason.substr(library.size()).starts_with(": ")) {
    reason.remove_prefix(library.size() + 2);
  }
  throw base::Error("cannot load " + std::string(library) + ": " + std::string(reason));
}

}  // namespace

void* LibraryFunction(const char* library, const char* symbol) {
  // Lazy: the library's own functions are bound when first called, not all at the first load.
  // Local: what the library brings along stays out of the program's own symbol lookups. A
  // library loaded before (by another on-use function, or as a dependency of one loaded with
  // dlopen) is found again, so the process holds one copy of it.
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) fail(library, "not found");
  ::dlerror();  // clear an older failure, so that none is taken for this lookup's
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) fail(library, std::string(symbol) + " is missing");
  return address;
}

}  // namespace velx::platform
