// libcurl, loaded when the first HTTP call needs it.
//
// Linking libcurl pulls a few dozen shared libraries into every start of the
// program (its TLS, name resolution and protocol libraries), although most
// commands never open a connection. So the programs do not link it: the HTTP
// clients reach it through `load()`, which opens the library by its soname
// on the first call and resolves the functions they use.
//
// Header-only, so that the telemetry library (which stands apart from
// qlix_lib) shares the one loaded copy: the inline function's static is one
// object in the whole program.
#pragma once

#include <curl/curl.h>

#include <string>

#include "utils/error.h"
#include "utils/shared_library.h"

namespace qlix_lib::utils::lazy_curl {

// The soname the program was built against.
inline constexpr const char* kLibrary = "libcurl.so.4";

// The libcurl functions the program uses, under their names without the
// `curl_` prefix, with the types the library's header declares. `easy_setopt`
// and `easy_getinfo` keep their variadic form, so their arguments follow the
// library's rules (a `long` for a long option, `curl_off_t` for an off_t one).
struct Api {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_free) free;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
};

namespace detail {

inline LoadedApi<Api> open_library() {
  LoadedApi<Api> out;
  SharedLibrary library(kLibrary, "libcurl");
  if (!library.open(out.error)) return out;
  Api& a = out.api;
  std::string& e = out.error;
  const bool ok = library.resolve("curl_global_init", a.global_init, e) &&
                  library.resolve("curl_easy_init", a.easy_init, e) &&
                  library.resolve("curl_easy_setopt", a.easy_setopt, e) &&
                  library.resolve("curl_easy_perform", a.easy_perform, e) &&
                  library.resolve("curl_easy_getinfo", a.easy_getinfo, e) &&
                  library.resolve("curl_easy_cleanup", a.easy_cleanup, e) &&
                  library.resolve("curl_easy_strerror", a.easy_strerror, e) &&
                  library.resolve("curl_slist_append", a.slist_append, e) &&
                  library.resolve("curl_slist_free_all", a.slist_free_all, e) &&
                  library.resolve("curl_free", a.free, e) && library.resolve("curl_url", a.url, e) &&
                  library.resolve("curl_url_set", a.url_set, e) && library.resolve("curl_url_get", a.url_get, e) &&
                  library.resolve("curl_url_cleanup", a.url_cleanup, e);
  if (!ok) return out;
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = "failed to initialise libcurl";
  return out;
}

}  // namespace detail

// The library's functions, with the library's global initialisation done.
// The first call loads it (safe from several threads at once); later calls
// return the same table or the same error. The error names the library and
// why it could not be used ("cannot load libcurl (libcurl.so.4: cannot open
// shared object file: ...)", "failed to initialise libcurl").
[[nodiscard]] inline Expected<const Api*, std::string> load() {
  static const LoadedApi<Api> loaded = detail::open_library();
  return loaded.get();
}

}  // namespace qlix_lib::utils::lazy_curl
