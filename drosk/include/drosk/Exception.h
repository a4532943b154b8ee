// How the library throws, and its own exception types.
//
// Every throw site calls drosk::detail::raise_exception_<E>(args...) on its
// unlikely path: the call and its arguments are all the site carries, and E
// (often holding a string) is built out of line. drosk::raise_exception
// throws an already built exception object. terminate_raising_ ends the
// process through std::terminate with E as the current exception, so the
// terminate handler can report it.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace drosk {

// Throws `e` (moved). Never returns.
template <class E>
[[noreturn, gnu::noinline, gnu::cold]] void raise_exception(E&& e) {
  throw std::forward<E>(e);
}

namespace detail {

// Builds E from `args` and throws it. Never returns.
template <class E, class... Args>
[[noreturn, gnu::noinline, gnu::cold]] void raise_exception_(Args... args) {
  raise_exception(E(static_cast<Args&&>(args)...));
}

[[noreturn]] void terminate_with_(const std::exception_ptr& e) noexcept;

// Builds E from `args` and ends the process through std::terminate with E
// as the current exception. Never returns.
template <class E, class... Args>
[[noreturn, gnu::noinline, gnu::cold]] void terminate_raising_(Args&&... args) noexcept {
  try {
    throw E(std::forward<Args>(args)...);
  } catch (...) {
    terminate_with_(std::current_exception());
  }
}

}  // namespace detail

// An interface value without an object was used.
class PolyEmptyAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "PolyEmptyAccess"; }
};

// An interface value was asked for its object as another type.
class PolyCastError : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "PolyCastError"; }
};

// An empty optional was read.
class OptionalValueMissing : public std::runtime_error {
 public:
  OptionalValueMissing() : std::runtime_error("Empty Optional cannot be unwrapped") {}
};

// Misuse of a Try: what() is the message given.
class TryException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The value of a Try that holds nothing was read.
class UnsetTryAccess : public TryException {
 public:
  UnsetTryAccess() : TryException("") {}
  const char* what() const noexcept override { return "Using uninitialized try"; }
};

template <class E>
class ExpectedValueMissing;

// The value of an Expected that holds neither value nor error was read.
template <>
class ExpectedValueMissing<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

// The value of an Expected that holds an error was read; carries the error.
template <class E>
class ExpectedValueMissing : public ExpectedValueMissing<void> {
 public:
  explicit ExpectedValueMissing(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// Base of the conversion errors of text and arithmetic conversions.
class CheckedCastErrorBase : public std::range_error {
 public:
  using std::range_error::range_error;
};

// A format string or a replacement field that does not fit its argument.
class FormatSpecError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A keyed format field whose key has no argument.
class FormatKeyMissing : public std::out_of_range {
 public:
  explicit FormatKeyMissing(const std::string& key)
      : std::out_of_range("format key not found: " + key) {}
};

}  // namespace drosk
