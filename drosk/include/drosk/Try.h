// drosk::Try<T>: a value, an exception (as an exception_holder), or
// nothing. Futures complete with one; the RPC transport hands results
// around as Try values and callers unwrap them, rethrowing the exception.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/Unit.h"

namespace drosk {

// Stores the value or the exception in the same union memory, with state_ as the sole record of
// which member is alive. Constructors and emplace functions build a member in place, destroy()
// ends its life, and the accessors check state_ before handing out a reference. Replacing the
// content therefore goes through destroy() first, then construction, then the new state.
template <class T>
class Try {
  static_assert(!std::is_reference_v<T>, "Try holds values, not references");

 public:
  enum class State : std::uint32_t { HAS_VALUE = 0, HAS_EXCEPTION = 1, NOTHING = 2 };
  using element_type = T;

  // Starts no union member; state_ keeps its NOTHING initializer, so destruction of an unset
  // object touches neither member.
  Try() noexcept {}
  explicit Try(const T& v) : state_(State::HAS_VALUE) { ::new (&value_) T(v); }
  explicit Try(T&& v) : state_(State::HAS_VALUE) { ::new (&value_) T(std::move(v)); }
  explicit Try(exception_holder e) noexcept : state_(State::HAS_EXCEPTION) {
    ::new (&e_) exception_holder(std::move(e));
  }
  Try(Try&& o) noexcept(std::is_nothrow_move_constructible_v<T>) { moveFrom(std::move(o)); }
  Try(const Try& o)
    requires std::is_copy_constructible_v<T>
  {
    if (o.state_ == State::HAS_VALUE) ::new (&value_) T(o.value_);
    else if (o.state_ == State::HAS_EXCEPTION) ::new (&e_) exception_holder(o.e_);
    state_ = o.state_;
  }
  // The source keeps its state with a moved-from member; self-assignment
  // does nothing.
  Try& operator=(Try&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &o) return *this;
    // From here until moveFrom() ends the state is NOTHING, so the old member cannot be destroyed
    // twice.
    destroy();
    moveFrom(std::move(o));
    return *this;
  }
  Try& operator=(const Try& o)
    requires std::is_copy_constructible_v<T>
  {
    if (this != &o) {
      // The copy is made before the target is touched: if copying T throws, the target still holds
      // its old content.
      Try copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  ~Try() { destroy(); }

  bool hasValue() const noexcept { return state_ == State::HAS_VALUE; }
  bool hasException() const noexcept { return state_ == State::HAS_EXCEPTION; }
  State state() const noexcept { return state_; }

  // Returns on a value; rethrows a held exception; UnsetTryAccess on nothing.
  void throwUnlessValue() const {
    switch (state_) {
      case State::HAS_VALUE: return;
      case State::HAS_EXCEPTION: e_.raise_exception();
      default: detail::raise_exception_<UnsetTryAccess>();
    }
  }
  void throwIfFailed() const { throwUnlessValue(); }

  T& value() & {
    throwUnlessValue();
    return value_;
  }
  const T& value() const& {
    throwUnlessValue();
    return value_;
  }
  // Only casts to an rvalue reference. The state stays HAS_VALUE, and value_ changes only if the
  // caller moves from the result.
  T&& value() && {
    throwUnlessValue();
    return std::move(value_);
  }
  const T&& value() const&& {
    throwUnlessValue();
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Inside the body *this is an lvalue, so value() selects the & overload and the result has to be
  // cast back to an rvalue.
  T&& operator*() && { return std::move(value()); }
  const T&& operator*() const&& { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The held exception; TryException otherwise.
  exception_holder& exception() & {
    requireException();
    return e_;
  }
  const exception_holder& exception() const& {
    requireException();
    return e_;
  }
  exception_holder&& exception() && {
    requireException();
    return std::move(e_);
  }
  const exception_holder&& exception() const&& {
    requireException();
    return std::move(e_);
  }

  // The held object as a std::exception, or null.
  std::exception* tryGetExceptionObject() noexcept {
    // Null covers three cases: a value, nothing, or a held exception that get_exception does not
    // give as a std::exception.
    return hasException() ? e_.template get_exception<std::exception>() : nullptr;
  }
  const std::exception* tryGetExceptionObject() const noexcept {
    return hasException() ? e_.template get_exception<std::exception>() : nullptr;
  }

  template <class... Args>
  exception_holder& emplaceException(Args&&... args) {
    destroy();
    ::new (&e_) exception_holder(std::forward<Args>(args)...);
    state_ = State::HAS_EXCEPTION;
    return e_;
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    // The old content dies before args are used, so args must not refer into this object. If T's
    // constructor throws, the state remains NOTHING.
    destroy();
    ::new (&value_) T(std::forward<Args>(args)...);
    state_ = State::HAS_VALUE;
    return value_;
  }

 private:
  void requireException() const {
    if (!hasException())
      detail::raise_exception_<TryException>("Try does not contain an exception");
  }
  // The state is NOTHING before the old member is destroyed.
  void destroy() noexcept {
    // Marking the object empty first means that code reached from the member's destructor sees
    // NOTHING and cannot destroy it again.
    const State s = std::exchange(state_, State::NOTHING);
    if (s == State::HAS_VALUE) value_.~T();
    else if (s == State::HAS_EXCEPTION) e_.~exception_holder();
  }
  // Requires that no member is alive here, since placement new would overwrite it without running
  // its destructor.
  void moveFrom(Try&& o) {
    if (o.state_ == State::HAS_VALUE) ::new (&value_) T(std::move(o.value_));
    else if (o.state_ == State::HAS_EXCEPTION) ::new (&e_) exception_holder(std::move(o.e_));
    // Set last, so a throwing move of T never leaves a state that claims an unbuilt member.
    state_ = o.state_;
  }

  State state_ = State::NOTHING;
  union {
    T value_;
    exception_holder e_;
  };
};

}  // namespace drosk
