// libcurl's functions, loaded at the first transfer instead of linked: the library brings a dozen
// TLS and protocol libraries whose loading a start that makes no request need not pay.
// curl's headers still give the types, constants and each function's signature.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/text/result.hpp"

namespace zz::platform::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library's file name, as the loader looks it up.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Loads libcurl and runs its global set-up, once for the process, on the first call from any
// thread; every later call gives the same answer, a failure included. The error names the
// library and the loader's reason.
const Result<const CurlLibrary*, std::string>& curl_library();

// The loaded functions; only after curl_library() succeeded (a live handle means it did).
const CurlLibrary& curl();

}  // namespace zz::platform::http
