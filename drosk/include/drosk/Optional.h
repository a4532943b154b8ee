// A value that may be absent. Unlike std::optional, moving from an engaged
// Optional leaves the source empty, so a moved-from Optional never holds a
// moved-from value; reading an empty one throws OptionalValueMissing.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"

namespace drosk {

// Tag for the empty state. Its one constructor is explicit and takes an int, so neither {} nor a
// plain 0 turns into a None implicitly.
struct None {
  constexpr explicit None(int) noexcept {}
};
inline constexpr None none{0};

template <class T>
class Optional {
 public:
  using value_type = T;

  // value_ is left unconstructed here; engaged_ starts false through its member initializer.
  Optional() noexcept {}
  Optional(None) noexcept {}
  Optional(const T& value) { construct(value); }
  Optional(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) { construct(std::move(value)); }
  Optional(const Optional& other) {
    if (other.engaged_) construct(other.value_);
  }
  Optional(Optional&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    // The source is cleared only after construct returns, so if T's move constructor throws, other
    // still holds its value.
    if (other.engaged_) {
      construct(std::move(other.value_));
      other.clear();
    }
  }
  ~Optional() { clear(); }

  Optional& operator=(None) noexcept {
    clear();
    return *this;
  }
  Optional& operator=(const T& value) {
    assign(value);
    return *this;
  }
  Optional& operator=(T&& value) {
    assign(std::move(value));
    return *this;
  }
  Optional& operator=(const Optional& other) {
    if (this == &other) return *this;
    if (other.engaged_) assign(other.value_);
    else clear();
    return *this;
  }
  Optional& operator=(Optional&& other) noexcept(std::is_nothrow_move_assignable_v<T> &&
                                                  std::is_nothrow_move_constructible_v<T>) {
    // Without this check a self-move would assign the value to itself and then clear it, losing
    // it.
    if (this == &other) return *this;
    if (other.engaged_) {
      assign(std::move(other.value_));
      other.clear();
    } else {
      clear();
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    // The old value is destroyed before the new one is built, so args must not refer to it. If T's
    // constructor throws, the Optional stays empty.
    clear();
    construct(std::forward<Args>(args)...);
    return value_;
  }
  void clear() noexcept {
    if (engaged_) {
      value_.~T();
      engaged_ = false;
    }
  }
  void reset() noexcept { clear(); }

  bool hasValue() const noexcept { return engaged_; }
  bool has_value() const noexcept { return engaged_; }
  explicit operator bool() const noexcept { return engaged_; }

  const T& value() const& {
    require();
    return value_;
  }
  T& value() & {
    require();
    return value_;
  }
  // Hands out a reference into this object and leaves engaged_ true; only moving the Optional as a
  // whole empties it.
  T&& value() && {
    require();
    return std::move(value_);
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // Gives nullptr when empty, where operator-> throws.
  const T* get_pointer() const noexcept { return engaged_ ? std::addressof(value_) : nullptr; }
  T* get_pointer() noexcept { return engaged_ ? std::addressof(value_) : nullptr; }

  // Copies the held value, leaving this Optional engaged; fallback is converted to T only when
  // empty.
  template <class U>
  T value_or(U&& fallback) const& {
    return engaged_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

  void swap(Optional& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_swappable_v<T>) {
    if (engaged_ && other.engaged_) {
      using std::swap;
      swap(value_, other.value_);
    } else if (engaged_) {
      // One-sided case: move assignment fills the empty side and clears this one. With 3 here and
      // other empty, other ends up with 3 and this empty.
      other = std::move(*this);
    } else if (other.engaged_) {
      *this = std::move(other);
    }
  }

  // Both empty, or both engaged with equal values.
  friend bool operator==(const Optional& a, const Optional& b) {
    if (a.engaged_ != b.engaged_) return false;
    // Both flags are equal by now, so value_ is compared only when both sides are engaged.
    return !a.engaged_ || a.value_ == b.value_;
  }
  friend bool operator==(const Optional& a, None) noexcept { return !a.engaged_; }

 private:
  template <class... Args>
  void construct(Args&&... args) {
    ::new (static_cast<void*>(std::addressof(value_))) T(std::forward<Args>(args)...);
    // Set last: if T's constructor throws, the flag stays false and clear() never destroys a value
    // that was not built.
    engaged_ = true;
  }
  template <class U>
  void assign(U&& v) {
    // Assignment needs a live T, so an empty Optional constructs in place instead.
    if (engaged_) value_ = std::forward<U>(v);
    else construct(std::forward<U>(v));
  }
  void require() const {
    if (!engaged_) throw OptionalValueMissing();
  }

  // The anonymous union stops value_ from being constructed or destroyed automatically; construct
  // and clear do both by hand, with engaged_ recording whether a T exists.
  union {
    T value_;
  };
  bool engaged_ = false;
};

// Decay strips references and const, so an int lvalue gives Optional<int> holding a copy, while an
// rvalue is moved in.
template <class T>
Optional<std::decay_t<T>> make_optional(T&& v) {
  return Optional<std::decay_t<T>>(std::forward<T>(v));
}

}  // namespace drosk
