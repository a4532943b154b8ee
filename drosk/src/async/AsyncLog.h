// Diagnostics of the asynchronous layer: one line per message on standard
// error, in the library's log-line shape, written with a single write(2).
#pragma once

#include <string_view>

#include "drosk/Conv.h"

namespace drosk::async_detail {

// severity: 'W', 'E' or 'F'; where: the reporting source, e.g. "drosk/Executor".
void logLine(char severity, std::string_view where, std::string_view text) noexcept;
[[noreturn]] void fatal(std::string_view where, std::string_view text) noexcept;

template <class... Args>
void log(char severity, std::string_view where, const Args&... args) noexcept {
  try {
    logLine(severity, where, to<std::string>(args...));
  } catch (...) {
  }
}

}  // namespace drosk::async_detail
