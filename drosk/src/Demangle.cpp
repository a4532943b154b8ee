#include "drosk/Demangle.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "drosk/String.h"

// libiberty's demangler entry points; its demangle.h is not C++20-clean, so
// the two callbacks are declared here with their C signatures.
extern "C" {
typedef void (*demangle_callbackref)(const char*, std::size_t, void*);
int cplus_demangle_v3_callback(const char* mangled, int options, demangle_callbackref callback,
                               void* opaque);
int rust_demangle_callback(const char* mangled, int options, demangle_callbackref callback,
                           void* opaque);
}

namespace drosk {

namespace {

// Print parameters and qualifiers, accept type encodings, no recursion limit.
constexpr int kDemangleOptions = 0x40013;
constexpr std::size_t kMaxMangledLength = 1024;

using Demangler = int (*)(const char*, int, demangle_callbackref, void*);

int call_rust_demangle_callback(const char* mangled, int options, demangle_callbackref cb,
                                void* opaque) {
  return rust_demangle_callback(mangled, options, cb, opaque);
}

constexpr Demangler kDemanglers[] = {call_rust_demangle_callback, cplus_demangle_v3_callback};

void demangleStringCallback(const char* text, std::size_t length, void* p) {
  static_cast<sso_string*>(p)->append(text, length);
}

struct DemangleBuf {
  char* dest;
  std::size_t remaining;
  std::size_t total;
};

void demangleBufCallback(const char* text, std::size_t length, void* p) {
  auto* buf = static_cast<DemangleBuf*>(p);
  const std::size_t n = std::min(length, buf->remaining);
  if (n) std::memcpy(buf->dest, text, n);
  buf->dest += n;
  buf->remaining -= n;
  buf->total += length;
}

}  // namespace

bool demangle_build_has_cxxabi() noexcept { return true; }
bool demangle_build_has_liberty() noexcept { return true; }

sso_string demangle(const char* name) {
  if (!name) return sso_string();
  if (std::strlen(name) > kMaxMangledLength) return sso_string(name);
  for (Demangler d : kDemanglers) {
    sso_string out;
    if (d(name, kDemangleOptions, demangleStringCallback, &out) && !out.empty()) return out;
  }
  std::size_t length = 0;
  int status = 0;
  char* result = abi::__cxa_demangle(name, nullptr, &length, &status);
  if (status != 0) {
    std::free(result);
    return sso_string(name);
  }
  const std::size_t size = std::strlen(result);
  if (size == 0) {
    std::free(result);
    return sso_string();
  }
  // The runtime's buffer becomes the string's storage.
  return sso_string::adoptMalloced(result, size, std::max(length, size + 1) - 1);
}

std::size_t demangle(const char* name, char* out, std::size_t outSize) {
  if (!name) name = "";
  const std::size_t nameLength = std::strlen(name);
  if (nameLength <= kMaxMangledLength) {
    for (Demangler d : kDemanglers) {
      DemangleBuf buf{out, outSize ? outSize - 1 : 0, 0};
      if (d(name, kDemangleOptions, demangleBufCallback, &buf)) {
        if (outSize) *buf.dest = '\0';
        return buf.total;
      }
    }
  }
  return strlcpy(out, name, outSize);
}

}  // namespace drosk
