// Log levels (higher is more severe) and the dotted names of categories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace drosk {

enum class LogLevel : std::uint32_t {
  UNINITIALIZED = 0,
  NONE = 1,
  MIN_LEVEL = 1,
  DEBUG = 1000,
  DBG0 = 1999,
  INFO = 2000,
  WARN = 3000,
  WARNING = 3000,
  ERR = 4000,
  CRITICAL = 5000,
  DFATAL = 0x7FFFFFFE,
  FATAL = 0x7FFFFFFF,
  MAX_LEVEL = 0x7FFFFFFF,
};

constexpr bool operator<(LogLevel a, LogLevel b) noexcept { return std::uint32_t(a) < std::uint32_t(b); }
constexpr bool operator>=(LogLevel a, LogLevel b) noexcept { return !(a < b); }

// Case-insensitive names, "LogLevel::X" and "LogLevel(X)" forms, "dbgN" /
// "infoN" and plain numbers; std::range_error otherwise.
LogLevel stringToLogLevel(std::string_view text);
std::string logLevelToString(LogLevel level);
std::ostream& operator<<(std::ostream& os, LogLevel level);

// Category names: components separated by runs of '.', '/' or '\\'.
class LogName {
 public:
  static std::string canonicalize(std::string_view name);
  static std::size_t hash(std::string_view name) noexcept;
  static int cmp(std::string_view a, std::string_view b) noexcept;
  static std::string_view getParent(std::string_view name) noexcept;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view n) const noexcept { return hash(n); }
  };
  struct Equals {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return cmp(a, b) == 0; }
  };
};

}  // namespace drosk
