// Loading libcurl with dlopen and binding its functions with dlsym.
#include "platform/http/curl_library.hpp"

#include <dlfcn.h>

#include <cassert>

namespace zz::platform::http {

namespace {

using Loaded = Result<const CurlLibrary*, std::string>;

template <class F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    error = std::string(kCurlLibraryName) + " has no " + name + ": " + (why ? why : "no symbol");
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return err(std::string("cannot load ") + kCurlLibraryName + ": " + (why ? why : "not found"));
  }
  auto* lib = new CurlLibrary{};
  std::string error;
  // The field's name is the function's without "curl_", so a field cannot get another's symbol.
#define ZZ_BIND(field) bind(handle, "curl_" #field, lib->field, error)
  const bool bound = ZZ_BIND(global_init) && ZZ_BIND(easy_init) && ZZ_BIND(easy_cleanup) &&
                     ZZ_BIND(easy_setopt) && ZZ_BIND(easy_getinfo) && ZZ_BIND(easy_strerror) &&
                     ZZ_BIND(multi_init) && ZZ_BIND(multi_cleanup) && ZZ_BIND(multi_add_handle) &&
                     ZZ_BIND(multi_remove_handle) && ZZ_BIND(multi_perform) &&
                     ZZ_BIND(multi_poll) && ZZ_BIND(multi_wakeup) && ZZ_BIND(multi_info_read) &&
                     ZZ_BIND(multi_strerror) && ZZ_BIND(slist_append) && ZZ_BIND(slist_free_all);
#undef ZZ_BIND
  if (!bound) {
    delete lib;
    ::dlclose(handle);  // nothing of it ran yet
    return err(std::move(error));
  }
  // Runs while other threads may already exist: the set-up of the libcurl this is built for
  // (7.84 and later) is thread-safe, and call sites reach it only through the one load.
  if (CURLcode code = lib->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    error = std::string(kCurlLibraryName) + " failed to set up: " + lib->easy_strerror(code);
    delete lib;
    return err(std::move(error));
  }
  return lib;
}

// Never destroyed, and neither is the library unloaded: a client in a static may still clean up
// its handles at exit, after this would have gone.
const Loaded& loaded() {
  static const Loaded* const once = new Loaded(load());
  return *once;
}

}  // namespace

const Result<const CurlLibrary*, std::string>& curl_library() { return loaded(); }

const CurlLibrary& curl() {
  const Loaded& l = loaded();
  assert(l.ok());
  return *l.value();
}

}  // namespace zz::platform::http
