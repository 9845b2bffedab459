#include "api/curl_api.h"

#include <mutex>
#include <string>

#include <dlfcn.h>

#include "base/errors.h"

namespace velx::api {
namespace {

struct Loaded {
  CurlFunctions functions{};
  std::string failure;  // empty when loaded
};

// The loader's text for the last failure, or a fallback when it has none.
std::string loaderError(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

template <class F>
bool resolve(void* library, const char* name, F& out, std::string& failure) {
  dlerror();  // clear an older failure, so that one of this lookup is not mistaken for it
  void* symbol = dlsym(library, name);
  if (!symbol) {
    failure = "cannot load libcurl: " + loaderError(name);
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded l;
  // Local: libcurl's own dependencies are not wanted in the program's symbol lookups. Lazy:
  // binding every function of libcurl and its two dozen libraries up front costs more than the
  // whole request; the functions used are looked up below, so a missing one still fails here.
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    l.failure = "cannot load libcurl: " + loaderError("libcurl.so.4 not found");
    return l;
  }
  decltype(&::curl_global_init) globalInit = nullptr;
  CurlFunctions& f = l.functions;
  const bool all = resolve(library, "curl_global_init", globalInit, l.failure) &&
                   resolve(library, "curl_easy_init", f.easyInit, l.failure) &&
                   resolve(library, "curl_easy_setopt", f.easySetopt, l.failure) &&
                   resolve(library, "curl_easy_getinfo", f.easyGetinfo, l.failure) &&
                   resolve(library, "curl_easy_perform", f.easyPerform, l.failure) &&
                   resolve(library, "curl_easy_cleanup", f.easyCleanup, l.failure) &&
                   resolve(library, "curl_easy_reset", f.easyReset, l.failure) &&
                   resolve(library, "curl_easy_strerror", f.easyStrerror, l.failure) &&
                   resolve(library, "curl_slist_append", f.slistAppend, l.failure) &&
                   resolve(library, "curl_slist_free_all", f.slistFreeAll, l.failure) &&
                   resolve(library, "curl_multi_init", f.multiInit, l.failure) &&
                   resolve(library, "curl_multi_setopt", f.multiSetopt, l.failure) &&
                   resolve(library, "curl_multi_add_handle", f.multiAddHandle, l.failure) &&
                   resolve(library, "curl_multi_remove_handle", f.multiRemoveHandle, l.failure) &&
                   resolve(library, "curl_multi_perform", f.multiPerform, l.failure) &&
                   resolve(library, "curl_multi_poll", f.multiPoll, l.failure) &&
                   resolve(library, "curl_multi_wakeup", f.multiWakeup, l.failure) &&
                   resolve(library, "curl_multi_info_read", f.multiInfoRead, l.failure) &&
                   resolve(library, "curl_multi_cleanup", f.multiCleanup, l.failure);
  if (!all) return l;
  // Other threads may be running by now; libcurl 7.84 and newer initialise thread-safely.
  if (const CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    l.failure = "cannot initialise libcurl: error " + std::to_string(static_cast<int>(rc));
  }
  return l;
}

}  // namespace

const CurlFunctions& Curl() {
  static std::once_flag once;
  static Loaded loaded;
  // The loading never throws inside call_once: a failure is kept and thrown to every caller.
  std::call_once(once, [] { loaded = load(); });
  if (!loaded.failure.empty()) throw base::Error(loaded.failure);
  return loaded.functions;
}

}  // namespace velx::api
