/*
 * Captures the calling thread's stack as text for error reports, switched on by an environment
 * variable.
 */
#include "utils/backtrace.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qlix_lib::utils {

bool backtrace_enabled() {
  const char* value = std::getenv("QLIX_BACKTRACE");
  // Only an exact "0" disables it; "00" or "false" enables it.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string backtrace_section() {
  if (!backtrace_enabled()) return {};
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string out = "\nStack backtrace:\n";
  // Null without frames or when the symbol lookup fails; the loop then prints raw addresses, and
  // freeing null does nothing.
  char** names = count > 0 ? ::backtrace_symbols(frames, count) : nullptr;
  for (int i = 0; i < count; ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "%4d: ", i);
    out += index;
    if (names != nullptr) {
      out += names[i];
    } else {
      std::snprintf(index, sizeof index, "%p", frames[i]);
      out += index;
    }
    out += "\n";
  }
  std::free(names);  // NOLINT: one block from backtrace_symbols
  return out;
}

}  // namespace qlix_lib::utils
