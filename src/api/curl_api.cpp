#include "api/curl_api.h"

#include <mutex>
#include <string>
#include <type_traits>

#include "base/errors.h"
#include "platform/library.h"

namespace velx::api {
namespace {

struct Loaded {
  CurlFunctions functions{};
  std::string failure;  // empty when loaded
};

Loaded load() {
  Loaded l;
  // Lazy binding (see platform::LibraryFunction): binding every function of libcurl and its two
  // dozen libraries up front costs more than the whole request; the functions used are looked
  // up here, so a missing one still fails at once.
  constexpr const char* kCurl = "libcurl.so.4";
  auto resolve = [](const char* name, auto& out) {
    out = platform::LibraryFunction<std::remove_reference_t<decltype(out)>>(kCurl, name);
  };
  CurlFunctions& f = l.functions;
  decltype(&::curl_global_init) globalInit = nullptr;
  try {
    // The libraries libcurl brings along for RTMP and LDAP, protocols its requests here never
    // allow, load GnuTLS, which on loading parses its ASN.1 tables: about half a millisecond of
    // a short command. With GNUTLS_NO_IMPLICIT_INIT=1 it leaves that to the library that uses
    // it, which initialises it first (as a libcurl whose TLS is GnuTLS does in
    // curl_global_init).
    platform::LoadLibraryWith(kCurl, "GNUTLS_NO_IMPLICIT_INIT", "1");
    resolve("curl_global_init", globalInit);
    resolve("curl_easy_init", f.easyInit);
    resolve("curl_easy_setopt", f.easySetopt);
    resolve("curl_easy_getinfo", f.easyGetinfo);
    resolve("curl_easy_perform", f.easyPerform);
    resolve("curl_easy_cleanup", f.easyCleanup);
    resolve("curl_easy_reset", f.easyReset);
    resolve("curl_easy_strerror", f.easyStrerror);
    resolve("curl_slist_append", f.slistAppend);
    resolve("curl_slist_free_all", f.slistFreeAll);
    resolve("curl_multi_init", f.multiInit);
    resolve("curl_multi_setopt", f.multiSetopt);
    resolve("curl_multi_add_handle", f.multiAddHandle);
    resolve("curl_multi_remove_handle", f.multiRemoveHandle);
    resolve("curl_multi_perform", f.multiPerform);
    resolve("curl_multi_poll", f.multiPoll);
    resolve("curl_multi_wakeup", f.multiWakeup);
    resolve("curl_multi_info_read", f.multiInfoRead);
    resolve("curl_multi_cleanup", f.multiCleanup);
  } catch (const base::Error& e) {
    l.failure = e.what();
    return l;
  }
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
