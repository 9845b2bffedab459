#include "platform/library.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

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

// The library's handle, loading it on the first call. Lazy: the library's own functions are bound
// when first called, not all at the first load. Local: what the library brings along stays out of
// the program's own symbol lookups. A library loaded before (by another on-use function, or as a
// dependency of one loaded with dlopen) is found again, so the process holds one copy of it.
void* open(const char* library) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) fail(library, "not found");
  return handle;
}

}  // namespace

void LoadLibraryWith(const char* library, const char* name, const char* value) {
  if (::getenv(name) != nullptr) {
    open(library);
    return;
  }
  // setenv could move the array while another thread walks it, and would leave the entry to the
  // programs started later. So a copy with the entry in front is put in place for the load and
  // the process's own array put back after. The copy stays allocated for good: a thread may
  // still be walking it.
  struct Environment {
    std::string entry;
    std::vector<char*> array;
  };
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Environment>>();
  std::lock_guard lock(mu);
  auto& copy = *kept->emplace_back(std::make_unique<Environment>());
  copy.entry = std::string(name) + "=" + value;
  copy.array.push_back(copy.entry.data());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) copy.array.push_back(*e);
  copy.array.push_back(nullptr);
  char** const own = environ;
  environ = copy.array.data();
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  // A setenv meanwhile made an array of its own from the copy; that one stays.
  if (environ == copy.array.data()) environ = own;
  if (handle == nullptr) fail(library, "not found");
}

void* LibraryFunction(const char* library, const char* symbol) {
  void* handle = open(library);
  ::dlerror();  // clear an older failure, so that none is taken for this lookup's
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) fail(library, std::string(symbol) + " is missing");
  return address;
}

}  // namespace velx::platform
