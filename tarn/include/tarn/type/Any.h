// Values whose C++ type is erased.
//
// Ref and ConstRef point at a value and at a runtime record of its type
// (the Type descriptor, then the C++ type identity); bit 0 of the record
// pointer marks a reference through which nothing may be written.
//
// AnyValue owns type-erased data (an IAnyData held by drosk::Poly) with its
// Type; the constant and mutable Any references refer to such data without
// owning it.
#pragma once

#include <cstdint>
#include <any>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <drosk/ExceptionHolder.h>
#include <drosk/Poly.h>

#include <tarn/type/Type.h>

namespace tarn::type {

namespace detail {

// The runtime type record of a referenced value.
struct TypeRecord {
  Type type;
  const std::type_info& cppType;
};

template <class Tag, class T>
const TypeRecord& typeRecordOf();
// Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
template <class Tag, class T>
inline const bool kTypeRecordMadeAtLoad = (typeRecordOf<Tag, T>(), true);
template <class Tag, class T>
const TypeRecord& typeRecordOf() {
  (void)kTypeRecordMadeAtLoad<Tag, T>;
  static const TypeRecord* const kRecord = new TypeRecord{Type::get<Tag>(), typeid(T)};
  return *kRecord;
}

template <bool Const>
class RefBase {
 public:
  RefBase() noexcept = default;
  RefBase(const TypeRecord& record, const void* value, bool readOnly) noexcept
      : record_(reinterpret_cast<std::uintptr_t>(&record) | (readOnly ? 1u : 0u)), value_(const_cast<void*>(value)) {}

  const TypeRecord* record() const noexcept { return reinterpret_cast<const TypeRecord*>(record_ & ~std::uintptr_t(3)); }
  const Type& type() const noexcept { return record()->type; }
  const std::type_info& cppType() const noexcept { return record()->cppType; }
  bool isConst() const noexcept { return (record_ & 1u) != 0; }
  void* value() const noexcept { return value_; }
  // The referenced T when the reference holds one, else std::bad_any_cast.
  template <class T>
  T& as() const {
    if (value_ == nullptr || record_ == 0 || cppType() != typeid(T)) throw std::bad_any_cast();
    return *static_cast<T*>(value_);
  }

 private:
  std::uintptr_t record_ = 0;
  void* value_ = nullptr;
};

}  // namespace detail

class Ref : public detail::RefBase<false> {
 public:
  using RefBase::RefBase;
  template <class Tag, class T>
  static Ref to(T& value) {
    return Ref(detail::typeRecordOf<Tag, std::remove_const_t<T>>(), &value, std::is_const_v<T>);
  }
};
class ConstRef : public detail::RefBase<true> {
 public:
  using RefBase::RefBase;
  template <class Tag, class T>
  static ConstRef to(const T& value) {
    return ConstRef(detail::typeRecordOf<Tag, T>(), &value, true);
  }
};

namespace detail {

// Type-erased data: whether it holds its empty value, clearing it, and
// bitwise identity with other data of exactly the same kind.
struct IAnyData {
  struct Thunks {
    bool (*empty)(const void*);
    void (*clear)(void*);
    bool (*identical)(const void*, const drosk::detail::poly::PolyRoot<IAnyData>&);
    drosk::exception_holder (*asExceptionHolder)(const void*);
  };

  template <class T, bool Mutable>
  static constexpr Thunks thunks() {
    return Thunks{[](const void* p) { return static_cast<const T*>(p)->empty(); },
                  Mutable ? +[](void* p) { static_cast<T*>(p)->clear(); } : nullptr,
                  [](const void* p, const drosk::detail::poly::PolyRoot<IAnyData>& other) {
                    return static_cast<const T*>(p)->identical(*other.polyTarget<T>());
                  },
                  [](const void* p) { return static_cast<const T*>(p)->asExceptionHolder(); }};
  }

  template <class Self>
  struct Interface {
    bool empty() const { return drosk::poly_call(self(), &Thunks::empty); }
    void clear() { drosk::poly_call(self(), &Thunks::clear); }
    bool identical(const drosk::detail::poly::PolyRoot<IAnyData>& other) const {
      return drosk::poly_call(self(), &Thunks::identical, other);
    }
    drosk::exception_holder asExceptionHolder() const { return drosk::poly_call(self(), &Thunks::asExceptionHolder); }

   private:
    const Self& self() const { return static_cast<const Self&>(*this); }
  };
};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    const T zero{};
    return std::memcmp(&v, &zero, sizeof v) == 0;  // +0.0 only
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.__tarngen_is_empty(); }) {
    return v.__tarngen_is_empty();
  } else {
    return v == T{};
  }
}
template <class T>
bool sameRepresentation(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) return std::memcmp(&a, &b, sizeof a) == 0;
  else return a == b;
}

// The data of one tag. Storage is T (held by value), T& or const T&
// (referring to a T stored elsewhere).
template <class Tag, class Storage, bool Unused = false>
class AnyData {
 public:
  using T = std::remove_cvref_t<Storage>;
  AnyData() = default;
  explicit AnyData(Storage v) : v_(std::forward<Storage>(v)) {}

  bool empty() const { return isEmptyValue(v_); }
  void clear() {
    if constexpr (!std::is_const_v<std::remove_reference_t<Storage>>) {
      if constexpr (std::is_same_v<T, std::string>) std::string().swap(v_);
      else if constexpr (requires { v_.__tarngen_clear(); }) v_.__tarngen_clear();
      else v_ = T{};
    }
  }
  bool identical(const AnyData& o) const { return sameRepresentation<T>(v_, o.v_); }
  // A copy of the value when it is an exception (a generated exception type
  // loaded from a response); empty for every other kind of data.
  drosk::exception_holder asExceptionHolder() const {
    if constexpr (std::is_base_of_v<std::exception, T> && std::is_copy_constructible_v<T>) {
      return drosk::exception_holder(T(v_));
    } else {
      return {};
    }
  }

  const T& get() const noexcept { return v_; }
  std::remove_reference_t<Storage>& get() noexcept { return v_; }

 private:
  Storage v_{};
};

// The data of no type.
template <bool Unused>
class AnyData<void_t, void, Unused> {
 public:
  bool empty() const noexcept { return true; }
  void clear() noexcept {}
  bool identical(const AnyData&) const noexcept { return true; }
  drosk::exception_holder asExceptionHolder() const { return {}; }
};

// An owning Any: a Type and type-erased data.
template <class I>
class AnyBase {
 public:
  // The empty type holding void data.
  AnyBase() : data_(AnyData<void_t, void, false>()) {}
  // The tag's type holding a value-initialised (default) T.
  template <class Tag>
  explicit AnyBase(Tag) : type_(Tag{}), data_(AnyData<Tag, NativeTypeT<Tag>, false>()) {}
  AnyBase(Type type, drosk::Poly<I> data) : type_(std::move(type)), data_(std::move(data)) {}

  const Type& type() const noexcept { return type_; }
  const drosk::Poly<I>& data() const noexcept { return data_; }
  drosk::Poly<I>& data() noexcept { return data_; }

  template <class Tag>
  const NativeTypeT<Tag>& as() const {
    return data_.template polyTarget<AnyData<Tag, NativeTypeT<Tag>, false>>()->get();
  }
  template <class Tag>
  NativeTypeT<Tag>& as() {
    return data_.template polyTarget<AnyData<Tag, NativeTypeT<Tag>, false>>()->get();
  }

 private:
  Type type_;
  drosk::Poly<I> data_;
};

template <class DataRef>
struct AnyRefWrapper {
  Type type;
  drosk::Poly<DataRef> data;
};

template <bool Const>
class AnyRefBase;

// The constant Any reference.
template <>
class AnyRefBase<true> {
 public:
  using Variant = std::variant<AnyRefWrapper<const IAnyData&>, const AnyBase<IAnyData>*, AnyRefWrapper<IAnyData&>>;
  explicit AnyRefBase(Variant v) : v_(std::move(v)) {}
  AnyRefBase(const AnyBase<IAnyData>& any) : v_(&any) {}  // NOLINT: refers to it

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  const Type& type() const {
    switch (v_.index()) {
      case 0: return std::get<0>(v_).type;
      case 1: return std::get<1>(v_)->type();
      case 2: return std::get<2>(v_).type;
      default: throw std::bad_variant_access();
    }
  }
  template <class Tag>
  const NativeTypeT<Tag>& as() const {
    using T = NativeTypeT<Tag>;
    switch (v_.index()) {
      case 0: return std::get<0>(v_).data.template polyTarget<AnyData<Tag, const T&, false>>()->get();
      case 1: return std::get<1>(v_)->template as<Tag>();
      case 2: return std::get<2>(v_).data.template polyTarget<AnyData<Tag, T&, false>>()->get();
      default: throw std::bad_variant_access();
    }
  }

 private:
  Variant v_;
};

// The mutable Any reference.
template <>
class AnyRefBase<false> {
 public:
  using Variant = std::variant<AnyRefWrapper<IAnyData&>, AnyBase<IAnyData>*>;
  explicit AnyRefBase(Variant v) : v_(std::move(v)) {}
  AnyRefBase(AnyBase<IAnyData>& any) : v_(&any) {}  // NOLINT: refers to it

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  const Type& type() const {
    switch (v_.index()) {
      case 0: return std::get<0>(v_).type;
      case 1: return std::get<1>(v_)->type();
      default: throw std::bad_variant_access();
    }
  }
  template <class Tag>
  NativeTypeT<Tag>& as() const {
    using T = NativeTypeT<Tag>;
    switch (v_.index()) {
      case 0: return std::get<0>(v_).data.template polyTarget<AnyData<Tag, T&, false>>()->get();
      case 1: return std::get<1>(v_)->template as<Tag>();
      default: throw std::bad_variant_access();
    }
  }

 private:
  Variant v_;
};

}  // namespace detail

class AnyValue : public detail::AnyBase<detail::IAnyData> {
 public:
  using AnyBase::AnyBase;
  AnyValue() = default;
  AnyValue(AnyBase&& base) noexcept : AnyBase(std::move(base)) {}  // NOLINT
};

using AnyConstRef = detail::AnyRefBase<true>;
using AnyMutableRef = detail::AnyRefBase<false>;

}  // namespace tarn::type
