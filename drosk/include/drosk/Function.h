// drosk::Function<R(Args...)> and drosk::Function<R(Args...) const>: an
// owning, move-only, type-erased callable.
//
// 64 bytes: 48 bytes of storage (16-aligned), a call thunk and a manager.
// A callable of at most 48 bytes, alignment at most 16 and a non-throwing
// move is stored in place; any other is stored in one heap allocation of
// its own size. Trivially copyable in-place callables move by a fixed-size
// byte copy. Calling an empty Function throws std::bad_function_call. Not
// synchronised: one thread at a time may call, move or destroy one.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "drosk/Exception.h"

namespace drosk {

// Type erasure rests on two function pointers kept beside a raw buffer: one thunk calls the stored
// object, the other moves, destroys or measures it. Storing a callable picks both for its decayed
// type, and from then on only those pointers know that type. An empty object has a null manager
// and a call thunk that throws, so a call needs no test of its own. The shared base holds the
// state and its transitions, while the macro at the end stamps out the public class for plain and
// const signatures.
template <class FunctionType>
class Function;

namespace detail::function {

// A pointer taken by value: comparing a function's own address with null
// there is not a comparison the compiler can prove false.
template <class P>
[[gnu::noinline]] bool isNullPointer(P p) noexcept {
  return p == nullptr;
}

// Manager operations.
enum class Op : int { Move = 0, Destroy = 1, HeapQuery = 2 };

// Both members start at the same address. Which one is live depends on the callable's type alone,
// so no flag is stored: the manager and call thunk were instantiated for that type and already
// know.
union alignas(16) Data {
  void* big;
  unsigned char tiny[48];
};

// (op, source, destination) -> the callable's heap footprint.
using Exec = std::size_t (*)(Op, Data*, Data*) noexcept;

// A non-throwing move is required because moving a Function is noexcept and has to move an
// in-place callable. A capture of 48 bytes fits, one of 56 goes to the heap, and so does an 8-byte
// callable whose move may throw.
template <class F>
inline constexpr bool kIsInSitu = sizeof(F) <= sizeof(Data) && alignof(F) <= alignof(Data) &&
                                  std::is_nothrow_move_constructible_v<F>;

[[noreturn]] void invalidOp() noexcept;

struct InlineDispatch {
  template <class F>
  static std::size_t exec(Op op, Data* src, Data* dst) noexcept {
    switch (op) {
      case Op::Move:
        ::new (static_cast<void*>(&dst->tiny)) F(std::move(*reinterpret_cast<F*>(&src->tiny)));
        // Moving ends the source's lifetime as well, so the caller must mark the source empty and
        // must not send Destroy for it afterwards.
        [[fallthrough]];
      case Op::Destroy: reinterpret_cast<F*>(&src->tiny)->~F(); break;
      case Op::HeapQuery: break;
      default: invalidOp();
    }
    return 0;
  }
};

// Shared by every trivially copyable in-place callable of up to Size bytes.
struct InlineTrivialDispatch {
  template <std::size_t Size>
  static std::size_t exec_(Op op, Data* src, Data* dst) noexcept {
    switch (op) {
      // Size is the rounded size, not sizeof(F), so trailing bytes that belong to no object may be
      // copied too. It is at most 48 and so stays inside Data.
      case Op::Move: std::memcpy(static_cast<void*>(dst), static_cast<void*>(src), Size); break;
      case Op::Destroy:
      case Op::HeapQuery: break;
      default: invalidOp();
    }
    return 0;
  }
  // Rounding lets callables of different types share one instantiation: sizes 1 to 16 use 16, a
  // 20-byte callable uses 32 and a 40-byte one uses 48.
  template <class F>
  static constexpr std::size_t kSize = sizeof(F) <= 16 ? 16 : sizeof(F) <= 32 ? 32 : 48;
};

struct HeapDispatch {
  template <class F>
  static std::size_t exec(Op op, Data* src, Data* dst) noexcept {
    switch (op) {
      // Only the pointer changes hands; the callable stays where it is and its move constructor is
      // not run. That is why a callable with a throwing move can still be held here.
      case Op::Move:
        dst->big = src->big;
        src->big = nullptr;
        break;
      case Op::Destroy: delete static_cast<F*>(src->big); break;
      case Op::HeapQuery: break;
      default: invalidOp();
    }
    // The size is returned for every operation, but only heapAllocatedMemory() reads it.
    return sizeof(F);
  }
};

// This must agree with store() and callableOf(), which test the same kIsInSitu. If they differed,
// a manager would treat in-place bytes as a heap pointer or the reverse.
template <class F>
constexpr Exec execFor() noexcept {
  if constexpr (!kIsInSitu<F>) {
    return &HeapDispatch::exec<F>;
  } else if constexpr (std::is_trivially_copyable_v<F>) {
    return &InlineTrivialDispatch::exec_<InlineTrivialDispatch::kSize<F>>;
  } else {
    return &InlineDispatch::exec<F>;
  }
}

// F must be exactly the decayed type that store() used, as nothing here checks it. The launder is
// needed because the object was created by placement new inside a byte array.
template <class F>
F& callableOf(Data& d) noexcept {
  if constexpr (kIsInSitu<F>) return *std::launder(reinterpret_cast<F*>(&d.tiny));
  else return *static_cast<F*>(d.big);
}

// The state is empty exactly when exec_ is null, and call_ then points to uninitCall. Const
// affects only how callThunk presents the callable.
template <bool Const, class R, class... Args>
class FunctionBase {
 public:
  using Call = R (*)(Args&&..., Data&);

  FunctionBase() noexcept = default;
  FunctionBase(const FunctionBase&) = delete;
  FunctionBase& operator=(const FunctionBase&) = delete;
  ~FunctionBase() { reset(); }

  explicit operator bool() const noexcept { return exec_ != nullptr; }
  // Bytes the held callable occupies on the heap (0 in place or empty).
  std::size_t heapAllocatedMemory() const noexcept {
    return exec_ ? exec_(Op::HeapQuery, const_cast<Data*>(&data_), nullptr) : 0;
  }

 protected:
  template <class F>
  void store(F&& f) {
    using D = std::decay_t<F>;
    // Empty before anything that may throw.
    if constexpr (kIsInSitu<D>) {
      ::new (static_cast<void*>(&data_.tiny)) D(std::forward<F>(f));
    } else {
      data_.big = new D(std::forward<F>(f));
    }
    // These are set last. If the construction or allocation above throws, exec_ is still null and
    // the destructor does not touch the half-used buffer. The object must be empty on entry, since
    // an earlier callable would be overwritten without being destroyed.
    call_ = &callThunk<D>;
    exec_ = execFor<D>();
  }

  // The destination must be empty and distinct from o; move assignment ensures both by its
  // self-check and reset(). An empty o leaves the destination as it is, hence empty.
  void moveFrom(FunctionBase& o) noexcept {
    if (o.exec_) {
      o.exec_(Op::Move, &o.data_, &data_);
      call_ = o.call_;
      exec_ = o.exec_;
      o.call_ = &uninitCall;
      o.exec_ = nullptr;
    }
  }

  void reset() noexcept {
    if (exec_) exec_(Op::Destroy, &data_, nullptr);
    exec_ = nullptr;
    call_ = &uninitCall;
  }

  // The const_cast lets one thunk type serve both signatures. For const signatures callThunk adds
  // the const back before calling.
  R invoke(Args&&... args) const {
    return call_(std::forward<Args>(args)..., const_cast<Data&>(data_));
  }

  static R uninitCall(Args&&..., Data&) { detail::raise_exception_<std::bad_function_call>(); }

  // Arguments arrive as references to the parameters of operator(), so by-value ones are not
  // copied again on the way. The cast to R also allows R to be void, discarding whatever the
  // callable returns.
  template <class D>
  static R callThunk(Args&&... args, Data& d) {
    if constexpr (Const) {
      return static_cast<R>(std::invoke(static_cast<const D&>(callableOf<D>(d)),
                                        std::forward<Args>(args)...));
    } else {
      return static_cast<R>(std::invoke(callableOf<D>(d), std::forward<Args>(args)...));
    }
  }

  // Left uninitialised while empty; it is read only through a manager or thunk that store() or
  // moveFrom() installed.
  Data data_;
  Call call_ = &uninitCall;
  Exec exec_ = nullptr;
};

}  // namespace detail::function

// Tag of the converting constructor from a Function of another signature.
struct CoerceTag {};

// kCallable excludes Function itself, so a move never wraps the object in another layer. A null
// function or member pointer yields an empty Function instead of one that fails when called.
// Assigning a callable builds a temporary first, so the old target survives if that construction
// throws. The CoerceTag constructor stores the other Function as an ordinary callable: at 64 bytes
// it exceeds the 48 in place, so it goes to the heap and heapAllocatedMemory() reports 64, without
// counting what the inner one allocated.
#define DROSK_DETAIL_FUNCTION(CONST, IS_CONST)                                                   \
  template <class R, class... Args>                                                            \
  class Function<R(Args...) CONST>                                                             \
      : private detail::function::FunctionBase<IS_CONST, R, Args...> {                         \
    using Base = detail::function::FunctionBase<IS_CONST, R, Args...>;                         \
    template <class F>                                                                         \
    static constexpr bool kCallable =                                                          \
        !std::is_same_v<std::decay_t<F>, Function> &&                                          \
        std::is_invocable_r_v<R, std::decay_t<F> CONST&, Args...>;                             \
                                                                                               \
   public:                                                                                     \
    using result_type = R;                                                                     \
    Function() noexcept = default;                                                             \
    Function(std::nullptr_t) noexcept {}                                                       \
    template <class F>                                                                         \
      requires kCallable<F>                                                                    \
    Function(F&& f) { /* NOLINT: implicit like std::function */                                \
      if constexpr (std::is_pointer_v<std::decay_t<F>> ||                                      \
                    std::is_member_pointer_v<std::decay_t<F>>) {                               \
        if (detail::function::isNullPointer(f)) return;                                       \
      }                                                                                        \
      this->store(std::forward<F>(f));                                                         \
    }                                                                                          \
    /* From a Function of another signature: an empty one gives an empty one. */              \
    template <class Other>                                                                     \
      requires(!std::is_same_v<Other, R(Args...) CONST>)                                       \
    Function(CoerceTag, Function<Other>&& other) {                                             \
      if (other) this->store(std::move(other));                                                \
    }                                                                                          \
    Function(Function&& o) noexcept { this->moveFrom(o); }                                     \
    /* Moving a Function onto itself changes nothing. */                                       \
    Function& operator=(Function&& o) noexcept {                                               \
      if (this != &o) {                                                                        \
        this->reset();                                                                         \
        this->moveFrom(o);                                                                     \
      }                                                                                        \
      return *this;                                                                            \
    }                                                                                          \
    Function& operator=(std::nullptr_t) noexcept {                                             \
      this->reset();                                                                           \
      return *this;                                                                            \
    }                                                                                          \
    template <class F>                                                                         \
      requires kCallable<F>                                                                    \
    Function& operator=(F&& f) {                                                               \
      Function tmp(std::forward<F>(f));                                                        \
      return *this = std::move(tmp);                                                           \
    }                                                                                          \
    R operator()(Args... args) CONST { return this->invoke(std::forward<Args>(args)...); }     \
    using Base::operator bool;                                                                 \
    using Base::heapAllocatedMemory;                                                           \
    friend bool operator==(const Function& f, std::nullptr_t) noexcept { return !f; }          \
  };

// The first expansion passes an empty CONST. With const, the callable must be invocable as a const
// object, so a mutable lambda is accepted by R(Args...) but rejected by R(Args...) const.
DROSK_DETAIL_FUNCTION(, false)
DROSK_DETAIL_FUNCTION(const, true)
#undef DROSK_DETAIL_FUNCTION

}  // namespace drosk
