// Shared libraries loaded by the first call of one of their functions instead of at the start,
// for the programs that start often and use a library on few of their paths.
#pragma once

namespace velx::platform {

// The address of the function named symbol of the shared library of that file name (a soname
// such as "libcrypto.so.3"), loading the library on the first call: kept loaded for the life of
// the process, its own dependencies resolved inside it. Throws base::Error "cannot load <name>:
// <the loader's reason>" when the library or the function cannot be found.
void* LibraryFunction(const char* library, const char* symbol);

// Loads the shared library of that file name as LibraryFunction does, with name=value in the
// environment that its initialisers, and those of the libraries it brings along, read while they
// load; nothing is added when name is set already. The process's environment is the same before
// and after, and a thread reading it meanwhile sees one whole array or the other. Throws as
// LibraryFunction does when the library cannot be loaded.
void LoadLibraryWith(const char* library, const char* name, const char* value);

// The same, as a pointer to the function's type.
template <class F>
F LibraryFunction(const char* library, const char* symbol) {
  return reinterpret_cast<F>(LibraryFunction(library, symbol));
}

}  // namespace velx::platform

// Defines the C function name, declared by the library's header, as a call of the library's own
// function of that name, looked up on the first call: callers use the header as if the library
// were linked. params are the parameters with names, args the same names in parentheses. A name
// that the header renames (ICU's version suffix) is looked up under the new name.
#define VELX_ON_USE(library, result, name, params, args)                                       \
  extern "C" result name params {                                                              \
    static const auto function =                                                               \
        ::velx::platform::LibraryFunction<decltype(&::name)>(library, VELX_ON_USE_TEXT(name)); \
    return function args;                                                                      \
  }
#define VELX_ON_USE_TEXT(name) VELX_ON_USE_QUOTE(name)
#define VELX_ON_USE_QUOTE(name) #name
