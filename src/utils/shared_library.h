// A shared library opened by its soname when first needed, for the rest of
// the process, and the functions resolved from it: the base of the loaders
// of the libraries only some commands use (lazy_curl, lazy_crypto, ...).
// Header-only, so that the telemetry library can use it too.
#pragma once

#include <dlfcn.h>

#include <string>

#include "utils/error.h"

namespace qlix_lib::utils {

class SharedLibrary {
 public:
  // `label` names the library in messages ("libcrypto").
  SharedLibrary(const char* soname, const char* label) : soname_(soname), label_(label) {}

  // Opens it (it is never closed). False, with `error` "cannot load {label}
  // ({why})", when it cannot be.
  bool open(std::string& error) {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return true;
    const char* why = dlerror();
    error = std::string("cannot load ") + label_ + " (" + (why != nullptr ? why : soname_) + ")";
    return false;
  }

  // Sets `slot` to the function `name`. False, with `error` "cannot load
  // {label}: {soname} has no {name}", when the library lacks it.
  template <typename F>
  bool resolve(const char* name, F& slot, std::string& error) const {
    void* symbol = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (symbol == nullptr) {
      error = std::string("cannot load ") + label_ + ": " + soname_ + " has no " + name;
      return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
  }

 private:
  const char* soname_;
  const char* label_;
  void* handle_ = nullptr;
};

// A library's function table, filled once: `error` stays empty when every
// function resolved (and the library's own set-up, if any, succeeded).
template <typename Api>
struct LoadedApi {
  Api api{};
  std::string error;

  [[nodiscard]] Expected<const Api*, std::string> get() const {
    if (!error.empty()) return unexpected(error);
    return &api;
  }
};

}  // namespace qlix_lib::utils
