// How generated records hand out their fields: an optional field through
// its value and presence flag, an always-present field through its value.
// A view refers into its record and lives no longer than it.
#pragma once

#include <cstdint>
#include <utility>

#include <tarn/RpcAppError.h>

namespace tarn {

// The tag of the constructor that takes every field in declaration order.
struct AllFieldsConstructor {};

// An optional field reached through its value and its presence flag.
template <class T>
class optional_field_view {
 public:
  optional_field_view(T& value, bool& isset) noexcept : value_(value), isset_(isset) {}
  bool has_value() const noexcept { return isset_; }
  explicit operator bool() const noexcept { return isset_; }
  // The value; throws bad_optional_field_access when the field is unset.
  T& value() const {
    if (!isset_) detail::throw_on_bad_optional_field_access();
    return value_;
  }
  T& operator*() const { return value(); }
  T* operator->() const { return &value(); }
  T value_or(T other) const { return isset_ ? value_ : std::move(other); }
  // Marks the field present and returns its storage.
  T& ensure() noexcept {
    isset_ = true;
    return value_;
  }
  template <class U>
  optional_field_view& operator=(U&& v) {
    value_ = std::forward<U>(v);
    isset_ = true;
    return *this;
  }
  void reset() {
    value_ = T();
    isset_ = false;
  }

 private:
  T& value_;
  bool& isset_;
};

// An always-present field; the flag is set on assignment and by reads only.
template <class T>
class field_view {
 public:
  field_view(T& value, bool& isset) noexcept : value_(value), isset_(isset) {}
  T& value() const noexcept { return value_; }
  T& operator*() const noexcept { return value_; }
  T* operator->() const noexcept { return &value_; }
  bool is_set() const noexcept { return isset_; }
  template <class U>
  field_view& operator=(U&& v) {
    value_ = std::forward<U>(v);
    isset_ = true;
    return *this;
  }

 private:
  T& value_;
  bool& isset_;
};

// One member of a generated union: present when it is the active member.
// Reading another member's view throws bad_union_field_access; assigning
// through it makes the member active.
template <class Union, class T, typename Union::Type Member>
class union_field_view {
 public:
  explicit union_field_view(Union& u) noexcept : u_(u) {}
  bool has_value() const noexcept { return u_.getType() == Member; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() const {
    if (!has_value())
      detail::throw_on_bad_union_field_access(Union::__tarngen_get_class_name(), std::int16_t(Member),
                                              std::int16_t(u_.getType()));
    return u_.template __tarngen_member<Member>();
  }
  T& operator*() const { return value(); }
  T* operator->() const { return &value(); }
  template <class U>
  union_field_view& operator=(U&& v) {
    u_.template __tarngen_emplace<Member>(std::forward<U>(v));
    return *this;
  }
  // Makes the member active with its default value unless it already is.
  T& ensure() {
    if (!has_value()) u_.template __tarngen_emplace<Member>(T());
    return u_.template __tarngen_member<Member>();
  }

 private:
  Union& u_;
};

}  // namespace tarn
