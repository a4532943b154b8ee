// Readable forms of mangled symbol and type names.
//
// The libiberty demanglers are tried first (Rust, then C++), then the C++
// runtime's; a name none of them accepts comes back unchanged. Names of
// 1025 characters or more are returned unchanged without demangling.
#pragma once

#include <cstddef>

#include "drosk/SsoString.h"

namespace drosk {

// The demangled form of `name` ("" for null). May throw std::bad_alloc.
sso_string demangle(const char* name);

// Writes the demangled form (or the name itself) into out[0, outSize),
// always NUL-terminated when outSize >= 1, and returns the full length of
// the result, which may exceed what fit (result >= outSize means cut).
// Allocates nothing of its own.
std::size_t demangle(const char* name, char* out, std::size_t outSize);

// True: the runtime's demangler is part of the build.
bool demangle_build_has_cxxabi() noexcept;
// True: the libiberty demanglers are part of the build.
bool demangle_build_has_liberty() noexcept;

}  // namespace drosk
