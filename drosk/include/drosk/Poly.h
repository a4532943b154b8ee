// drosk::Poly<I>: a value of any type that implements the interface I,
// called through a table of thunks (no virtual functions), with value
// semantics; Poly<I&>, Poly<const I&> and Poly<I&&> only point at an object.
//
// Storage is 16 bytes: a type of at most 16 bytes, alignment at most 8 and
// a non-throwing move is held in place, any other on the heap. A member
// call or an address request on an empty Poly throws PolyEmptyAccess; asking
// for the object as another type throws PolyCastError. Type checks compare
// type-information name pointers. Not synchronised.
//
// An interface is a struct with
//   struct Thunks { R (*member)(const void* or void* object, args...); ... };
//   template <class T, bool Mutable> static constexpr Thunks thunks();
//     (mutable members are null when !Mutable: the const-reference table)
//   template <class Self> struct Interface { ... poly_call(self, &Thunks::member, args) ... };
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "drosk/Exception.h"

namespace drosk {

template <class I>
class Poly;

namespace detail::poly {

enum class Op : int { Destroy = 0, Move = 1, Copy = 2, Type = 3, Addr = 4, RefTable = 5 };
enum class State : int { Empty = 0, InSitu = 1, OnHeap = 2 };
enum class RefKind : int { RValue = 0, LValue = 1, ConstLValue = 2 };

union alignas(8) Data {
  void* pobj;
  unsigned char buf[16];
};

// (op, data, argument) -> pointer.
using Exec = void* (*)(Op, Data*, void*);

template <class I>
struct VTable {
  typename I::Thunks thunks;
  State state;
  Exec exec;
};

template <class T>
inline constexpr bool kInSitu = sizeof(T) <= sizeof(Data) && alignof(T) <= alignof(Data) &&
                                std::is_nothrow_move_constructible_v<T>;

inline bool sameType(const std::type_info* a, const std::type_info& b) noexcept {
  return a->name() == b.name();
}

template <class I, class T, RefKind K>
struct RefVTable;

template <class I, class T>
const VTable<I>* refTable(void* kind) noexcept {
  switch (static_cast<RefKind>(reinterpret_cast<std::intptr_t>(kind))) {
    case RefKind::RValue: return &RefVTable<I, T, RefKind::RValue>::value;
    case RefKind::LValue: return &RefVTable<I, T, RefKind::LValue>::value;
    case RefKind::ConstLValue: return &RefVTable<I, T, RefKind::ConstLValue>::value;
  }
  return nullptr;
}

template <class I, class T>
void* execInSitu(Op op, Data* from, void* to) {
  T* obj = std::launder(reinterpret_cast<T*>(from->buf));
  switch (op) {
    case Op::Destroy: obj->~T(); return nullptr;
    case Op::Move:
      ::new (static_cast<Data*>(to)->buf) T(std::move(*obj));
      obj->~T();
      return nullptr;
    case Op::Copy: ::new (static_cast<Data*>(to)->buf) T(*obj); return nullptr;
    case Op::Type: return const_cast<std::type_info*>(&typeid(T));
    case Op::Addr:
      if (!sameType(static_cast<const std::type_info*>(to), typeid(T)))
        detail::raise_exception_<PolyCastError>();
      return obj;
    case Op::RefTable: return const_cast<VTable<I>*>(refTable<I, T>(to));
  }
  return nullptr;
}

template <class I, class T>
void* execOnHeap(Op op, Data* from, void* to) {
  switch (op) {
    case Op::Destroy: delete static_cast<T*>(from->pobj); return nullptr;
    case Op::Move:
      static_cast<Data*>(to)->pobj = std::exchange(from->pobj, nullptr);
      return nullptr;
    case Op::Copy: static_cast<Data*>(to)->pobj = new T(*static_cast<T*>(from->pobj)); return nullptr;
    case Op::Type: return const_cast<std::type_info*>(&typeid(T));
    case Op::Addr:
      if (!sameType(static_cast<const std::type_info*>(to), typeid(T)))
        detail::raise_exception_<PolyCastError>();
      return from->pobj;
    case Op::RefTable: return const_cast<VTable<I>*>(refTable<I, T>(to));
  }
  return nullptr;
}

// Reference forms: the data holds the referred object's address.
template <class I, class T>
void* execRef(Op op, Data* from, void* to) {
  switch (op) {
    case Op::Destroy: return nullptr;
    case Op::Move:
    case Op::Copy: static_cast<Data*>(to)->pobj = from->pobj; return nullptr;
    default: return execOnHeap<I, T>(op, from, to);
  }
}

template <class I, class T, RefKind K>
struct RefVTable {
  static constexpr VTable<I> value{I::template thunks<T, K != RefKind::ConstLValue>(),
                                   State::OnHeap, &execRef<I, T>};
};

inline void* noopExec(Op op, Data*, void*) {
  if (op == Op::Addr) detail::raise_exception_<PolyEmptyAccess>();
  return const_cast<std::type_info*>(&typeid(void));
}

template <class I>
inline constexpr VTable<I> kEmptyVTable{typename I::Thunks{}, State::Empty, &noopExec};

template <class I, class T>
inline constexpr VTable<I> kValueVTable{I::template thunks<T, true>(),
                                        kInSitu<T> ? State::InSitu : State::OnHeap,
                                        kInSitu<T> ? &execInSitu<I, T> : &execOnHeap<I, T>};

// Storage and table of every form.
template <class I>
class PolyRoot {
 public:
  const VTable<I>* polyVtable() const noexcept { return vptr_; }
  bool polyEmpty() const noexcept { return vptr_->state == State::Empty; }
  // The held object, for the thunks; PolyEmptyAccess when empty.
  void* polyObject() const {
    if (polyEmpty()) detail::raise_exception_<PolyEmptyAccess>();
    return vptr_->state == State::InSitu ? const_cast<unsigned char*>(data_.buf) : data_.pobj;
  }
  const std::type_info& polyType() const noexcept {
    return *static_cast<const std::type_info*>(vptr_->exec(Op::Type, const_cast<Data*>(&data_), nullptr));
  }
  // The object as a T (exact type); PolyCastError otherwise.
  template <class T>
  T* polyTarget() const {
    return static_cast<T*>(vptr_->exec(Op::Addr, const_cast<Data*>(&data_),
                                       const_cast<std::type_info*>(&typeid(T))));
  }
  // The table of a reference form of the held type (null for kinds > 2).
  const VTable<I>* polyRefTable(int kind) const noexcept {
    return static_cast<const VTable<I>*>(vptr_->exec(
        Op::RefTable, const_cast<Data*>(&data_), reinterpret_cast<void*>(std::intptr_t(kind))));
  }

 protected:
  Data data_{};
  const VTable<I>* vptr_ = &kEmptyVTable<I>;
};

}  // namespace detail::poly

// Calls the member `m` of the held object with `args`.
template <class Self, class Fn, class... Args>
decltype(auto) poly_call(const Self& self, Fn I_Thunks_member, Args&&... args) {
  auto* thunk = self.polyVtable()->thunks.*I_Thunks_member;
  void* obj = self.polyObject();
  if (!thunk) detail::raise_exception_<std::logic_error>("member not callable through a const reference");
  return thunk(obj, std::forward<Args>(args)...);
}

// A value of any type implementing I.
template <class I>
class Poly : public detail::poly::PolyRoot<I>, public I::template Interface<Poly<I>> {
  using Root = detail::poly::PolyRoot<I>;

 public:
  Poly() noexcept = default;
  template <class T>
    requires(!std::is_base_of_v<detail::poly::PolyRoot<I>, std::decay_t<T>>)
  Poly(T&& v) {  // NOLINT: implicit, as a value of the interface
    using D = std::decay_t<T>;
    if constexpr (detail::poly::kInSitu<D>) ::new (this->data_.buf) D(std::forward<T>(v));
    else this->data_.pobj = new D(std::forward<T>(v));
    this->vptr_ = &detail::poly::kValueVTable<I, D>;
  }
  Poly(const Poly& o) {
    o.vptr_->exec(detail::poly::Op::Copy, const_cast<detail::poly::Data*>(&o.data_), &this->data_);
    this->vptr_ = o.vptr_;
  }
  // The source is left empty.
  Poly(Poly&& o) noexcept {
    o.vptr_->exec(detail::poly::Op::Move, &o.data_, &this->data_);
    this->vptr_ = std::exchange(o.vptr_, &detail::poly::kEmptyVTable<I>);
  }
  Poly& operator=(Poly o) noexcept {
    reset();
    o.vptr_->exec(detail::poly::Op::Move, &o.data_, &this->data_);
    this->vptr_ = std::exchange(o.vptr_, &detail::poly::kEmptyVTable<I>);
    return *this;
  }
  ~Poly() { reset(); }

  bool hasObject() const noexcept { return !this->polyEmpty(); }

 private:
  void reset() noexcept {
    this->vptr_->exec(detail::poly::Op::Destroy, &this->data_, nullptr);
    this->vptr_ = &detail::poly::kEmptyVTable<I>;
  }
};

namespace detail::poly {

// A reference form: points at an object (or at the object of a value
// Poly) and never owns it.
template <class I, RefKind K>
class PolyRef : public PolyRoot<I>, public I::template Interface<PolyRef<I, K>> {
 public:
  template <class T>
    requires(!std::is_base_of_v<PolyRoot<I>, std::decay_t<T>>)
  explicit PolyRef(T& obj) noexcept {
    this->data_.pobj = const_cast<std::remove_const_t<T>*>(&obj);
    this->vptr_ = &RefVTable<I, std::remove_const_t<T>, K>::value;
  }
  template <class J>
  explicit PolyRef(const Poly<J>& p) {
    this->data_.pobj = p.polyObject();
    this->vptr_ = p.polyRefTable(static_cast<int>(K));
  }
};

}  // namespace detail::poly

template <class I>
class Poly<I&> : public detail::poly::PolyRef<I, detail::poly::RefKind::LValue> {
  using detail::poly::PolyRef<I, detail::poly::RefKind::LValue>::PolyRef;
};
template <class I>
class Poly<const I&> : public detail::poly::PolyRef<I, detail::poly::RefKind::ConstLValue> {
  using detail::poly::PolyRef<I, detail::poly::RefKind::ConstLValue>::PolyRef;
};
template <class I>
class Poly<I&&> : public detail::poly::PolyRef<I, detail::poly::RefKind::RValue> {
  using detail::poly::PolyRef<I, detail::poly::RefKind::RValue>::PolyRef;
};

// The held object as a T (exact type); PolyCastError for another type,
// PolyEmptyAccess when empty.
template <class T, class P>
T& poly_cast(P& p) {
  return *p.template polyTarget<std::remove_const_t<T>>();
}
template <class P>
const std::type_info& poly_type(const P& p) noexcept {
  return p.polyType();
}
template <class P>
bool poly_empty(const P& p) noexcept {
  return p.polyEmpty();
}

}  // namespace drosk
