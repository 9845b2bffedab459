// libcurl's functions as the HTTP client uses them, resolved from a library loaded on first use.
// Linking libcurl would load it and its three dozen dependencies at every start of every program,
// commands that never make a request included; loading it when a request needs it keeps that cost
// off the rest. <curl/curl.h> is still included for the types and constants.
#pragma once

#include <curl/curl.h>

namespace velx::api {

struct CurlFunctions {
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;  // variadic, like the original
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_reset) easyReset;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_multi_init) multiInit;
  decltype(&::curl_multi_setopt) multiSetopt;  // variadic, like the original
  decltype(&::curl_multi_add_handle) multiAddHandle;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle;
  decltype(&::curl_multi_perform) multiPerform;
  decltype(&::curl_multi_poll) multiPoll;
  decltype(&::curl_multi_wakeup) multiWakeup;
  decltype(&::curl_multi_info_read) multiInfoRead;
  decltype(&::curl_multi_cleanup) multiCleanup;
};

// Loads libcurl.so.4 and runs curl_global_init the first time it is called, from any thread;
// later calls return the same table. Throws base::Error with the loader's text when the library
// or one of its functions cannot be loaded (and again on every later call).
const CurlFunctions& Curl();

}  // namespace velx::api
