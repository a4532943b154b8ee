// drosk::Expected<V, E>: a value of V, an error of E, or (transiently)
// nothing.
//
// Reading the value of one that holds an error throws
// ExpectedValueMissing<E> carrying a copy of the error; of one that holds
// nothing, ExpectedValueMissing<void> ("bad expected access"). The parse
// primitives of the conversion layer return Expected<T, CheckedCastCode> and
// chain such results with then() and thenOrThrow().
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"
#include "drosk/Unit.h"

namespace drosk {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> makeUnexpected(E&& e) {
  return {std::forward<E>(e)};
}

namespace expected_detail {

// How an Expected stores its members: side by side (struct), sharing the
// storage without lifetimes (plain union) or with explicit lifetimes.
enum class StorageType : std::uint8_t { ePODStruct = 0, ePODUnion = 1, eUnion = 2 };
enum class Which : std::uint8_t { eEmpty = 0, eValue = 1, eError = 2 };

template <class V, class E>
constexpr StorageType storageTypeOf() {
  if constexpr (std::is_trivially_copyable_v<V> && std::is_trivially_copyable_v<E>) {
    return sizeof(V) <= sizeof(void*) && sizeof(E) <= sizeof(void*) ? StorageType::ePODStruct
                                                                     : StorageType::ePODUnion;
  } else {
    return StorageType::eUnion;
  }
}

template <class V, class E, StorageType = storageTypeOf<V, E>()>
struct Storage;

// Members of the two forms whose types are trivially copyable: nothing is
// constructed or destroyed explicitly.
template <class S, class V, class E>
struct PodAccess {
  V& value() noexcept { return self().value_; }
  const V& value() const noexcept { return self().value_; }
  E& error() noexcept { return self().error_; }
  const E& error() const noexcept { return self().error_; }
  template <class... A>
  void assignValue(A&&... a) {
    self().value_ = V(std::forward<A>(a)...);
    self().which_ = Which::eValue;
  }
  template <class... A>
  void assignError(A&&... a) {
    self().error_ = E(std::forward<A>(a)...);
    self().which_ = Which::eError;
  }
  void clear() noexcept { self().which_ = Which::eEmpty; }

 private:
  S& self() noexcept { return static_cast<S&>(*this); }
  const S& self() const noexcept { return static_cast<const S&>(*this); }
};

template <class V, class E>
struct Storage<V, E, StorageType::ePODStruct>
    : PodAccess<Storage<V, E, StorageType::ePODStruct>, V, E> {
  Which which_ = Which::eEmpty;
  E error_{};
  V value_{};
};

template <class V, class E>
struct Storage<V, E, StorageType::ePODUnion>
    : PodAccess<Storage<V, E, StorageType::ePODUnion>, V, E> {
  union {
    V value_;
    E error_;
  };
  Which which_ = Which::eEmpty;
  Storage() noexcept : value_() {}
};

template <class V, class E>
struct Storage<V, E, StorageType::eUnion> {
  union {
    V value_;
    E error_;
  };
  Which which_ = Which::eEmpty;

  Storage() noexcept {}
  Storage(const Storage& o) {
    if (o.which_ == Which::eValue) assignValue(o.value_);
    else if (o.which_ == Which::eError) assignError(o.error_);
  }
  Storage(Storage&& o) noexcept(std::is_nothrow_move_constructible_v<V> &&
                                std::is_nothrow_move_constructible_v<E>) {
    if (o.which_ == Which::eValue) assignValue(std::move(o.value_));
    else if (o.which_ == Which::eError) assignError(std::move(o.error_));
  }
  Storage& operator=(const Storage& o) {
    if (this == &o) return *this;
    if (o.which_ == Which::eValue) assignValue(o.value_);
    else if (o.which_ == Which::eError) assignError(o.error_);
    else clear();
    return *this;
  }
  Storage& operator=(Storage&& o) {
    if (this == &o) return *this;
    if (o.which_ == Which::eValue) assignValue(std::move(o.value_));
    else if (o.which_ == Which::eError) assignError(std::move(o.error_));
    else clear();
    return *this;
  }
  ~Storage() { clear(); }

  V& value() noexcept { return value_; }
  const V& value() const noexcept { return value_; }
  E& error() noexcept { return error_; }
  const E& error() const noexcept { return error_; }

  // The kind becomes empty before the new member is built, so a throwing
  // constructor leaves the storage empty.
  template <class... A>
  void assignValue(A&&... a) {
    if (which_ == Which::eValue) {
      value_ = V(std::forward<A>(a)...);
      return;
    }
    clear();
    ::new (static_cast<void*>(std::addressof(value_))) V(std::forward<A>(a)...);
    which_ = Which::eValue;
  }
  template <class... A>
  void assignError(A&&... a) {
    if (which_ == Which::eError) {
      error_ = E(std::forward<A>(a)...);
      return;
    }
    clear();
    ::new (static_cast<void*>(std::addressof(error_))) E(std::forward<A>(a)...);
    which_ = Which::eError;
  }
  void clear() noexcept {
    if (which_ == Which::eValue) value_.~V();
    else if (which_ == Which::eError) error_.~E();
    which_ = Which::eEmpty;
  }
};

}  // namespace expected_detail

template <class V, class E>
class Expected {
 public:
  using value_type = V;
  using error_type = E;
  static constexpr expected_detail::StorageType kStorageType =
      expected_detail::storageTypeOf<V, E>();

  Expected() noexcept = default;
  template <class U = V>
    requires(std::is_constructible_v<V, U &&> &&
             !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& v) {  // NOLINT: implicit, as a result value
    s_.assignValue(std::forward<U>(v));
  }
  Expected(Unexpected<E> u) { s_.assignError(std::move(u.error)); }

  bool hasValue() const noexcept { return s_.which_ == expected_detail::Which::eValue; }
  bool hasError() const noexcept { return s_.which_ == expected_detail::Which::eError; }
  bool isEmpty() const noexcept { return s_.which_ == expected_detail::Which::eEmpty; }
  explicit operator bool() const noexcept { return hasValue(); }

  // Throws ExpectedValueMissing<E> (error) or ExpectedValueMissing<void>.
  void requireValue() const {
    if (hasValue()) [[likely]]
      return;
    if (hasError()) detail::raise_exception_<ExpectedValueMissing<E>>(s_.error());
    detail::raise_exception_<ExpectedValueMissing<void>>();
  }
  V& value() & {
    requireValue();
    return s_.value();
  }
  const V& value() const& {
    requireValue();
    return s_.value();
  }
  V&& value() && {
    requireValue();
    return std::move(s_.value());
  }
  V& operator*() & { return value(); }
  const V& operator*() const& { return value(); }
  V* operator->() { return &value(); }
  const V* operator->() const { return &value(); }
  const E& error() const& {
    if (!hasError()) detail::raise_exception_<ExpectedValueMissing<void>>();
    return s_.error();
  }

  void clear() noexcept { s_.clear(); }

  // Applies the functions in turn while values flow: f(value) returns the
  // next Expected; an error is passed on unchanged.
  template <class F, class... Fs>
  auto then(F&& f, Fs&&... fs) const {
    using R = std::invoke_result_t<F, const V&>;
    R r = hasValue() ? std::forward<F>(f)(s_.value())
          : hasError() ? R(makeUnexpected(s_.error()))
                       : R();
    if constexpr (sizeof...(Fs) == 0) {
      return r;
    } else {
      return r.then(std::forward<Fs>(fs)...);
    }
  }
  // f(value) on a value; otherwise onError(error), which must throw.
  template <class F, class OnError>
  auto thenOrThrow(F&& f, OnError&& onError) const {
    if (!hasValue()) {
      if (hasError()) std::forward<OnError>(onError)(s_.error());
      detail::raise_exception_<ExpectedValueMissing<void>>();
    }
    return std::forward<F>(f)(s_.value());
  }

 private:
  expected_detail::Storage<V, E> s_;
};

}  // namespace drosk
