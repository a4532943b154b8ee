// std::system_error builders: the code is an errno value in the system
// category; the description is the arguments' texts joined (by the
// library's value-to-text conversion), ": ", and the system's text for the
// error (the message alone for error 0).
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "drosk/Conv.h"

namespace drosk {

namespace detail {
std::system_error makeSystemErrorWithMessage(int err, const std::string& message);
}  // namespace detail

template <class... Args>
std::system_error makeSystemErrorExplicit(int err, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) return detail::makeSystemErrorWithMessage(err, "");
  else return detail::makeSystemErrorWithMessage(err, to<std::string>(args...));
}

// Throws makeSystemErrorExplicit(err, args...). Never returns.
template <class... Args>
[[noreturn, gnu::noinline, gnu::cold]] void throwSystemErrorExplicit(int err, const Args&... args) {
  raise_exception(makeSystemErrorExplicit(err, args...));
}

// The same with the calling thread's errno, read at entry.
template <class... Args>
[[noreturn, gnu::noinline, gnu::cold]] void throwSystemError(const Args&... args) {
  const int err = errno;
  throwSystemErrorExplicit(err, args...);
}

}  // namespace drosk
