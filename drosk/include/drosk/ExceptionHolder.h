// Carrying thrown objects by value, and reading the runtime's exception
// objects without rethrowing them.
//
// drosk::exception_holder holds one std::exception_ptr (null: empty). It can
// be copied (the thrown object is shared) and moved (the source becomes
// empty) on any thread. It renders the held object as text and dispatches
// on its type without a rethrow.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "drosk/Exception.h"
#include "drosk/SsoString.h"

namespace drosk {

// The exception being handled (std::current_exception()).
inline std::exception_ptr current_exception() noexcept { return std::current_exception(); }

namespace detail {

// The type of the thrown object; null for a null pointer.
const std::type_info* exception_ptr_get_type_(const std::exception_ptr& p) noexcept;
// The thrown object's address when `target` is null; otherwise the address
// adjusted to `target` when a handler of that type would catch the object,
// else null. Null for a null pointer.
void* exception_ptr_get_object_(const std::exception_ptr& p,
                                const std::type_info* target) noexcept;
// The runtime's reference count of the thrown object (0 for null, and 0 on
// a runtime whose exception header this build cannot read).
std::size_t exception_ptr_use_count_(const std::exception_ptr& p) noexcept;
// True: this build reads exception objects at run time.
bool exception_ptr_access_rt_() noexcept;
bool exception_ptr_access_rt_v_() noexcept;

// In-place construction record: the object's size and type, a function that
// constructs it at an address, and its destructor.
struct build_exception_ptr_arg_ {
  std::size_t size;
  const std::type_info* type;
  void (*construct)(void* object, void* context);
  void (*destroy)(void* object);
};
// A new exception pointer to an object made by `arg.construct`; when that
// throws, the pointer to what it threw. Never throws.
std::exception_ptr build_exception_ptr_(const build_exception_ptr_arg_& arg,
                                        void* context) noexcept;

}  // namespace detail

inline std::size_t exception_ptr_use_count(const std::exception_ptr& p) noexcept {
  return detail::exception_ptr_use_count_(p);
}
// True exactly when the thrown object has one owner.
inline bool exception_ptr_unique(const std::exception_ptr& p) noexcept {
  return exception_ptr_use_count(p) == 1;
}
inline const std::type_info& exception_ptr_exception_typeid(const std::exception& e) noexcept {
  return typeid(e);
}
// The thrown object as a T when a handler of T would catch it, else null.
template <class T>
T* exception_ptr_get_object(const std::exception_ptr& p) noexcept {
  static_assert(!std::is_reference_v<T>);
  return static_cast<T*>(detail::exception_ptr_get_object_(p, &typeid(T)));
}

// The runtime's per-thread exception globals, cached per thread.
void* cxa_get_globals() noexcept;
// The address of the calling thread's uncaught-exception counter.
unsigned int* uncaught_exceptions_ptr() noexcept;

// Makes exception pointers without throwing to the caller: make<E>(args...)
// constructs E; when that constructor throws, the result holds what it threw.
struct build_exception_ptr_fn {
  template <class E, class... Args>
  static std::exception_ptr make(Args&&... args) noexcept {
    struct Ctx {
      std::tuple<Args&&...> args;
    } ctx{std::forward_as_tuple(std::forward<Args>(args)...)};
    static constexpr detail::build_exception_ptr_arg_ arg{
        sizeof(E), &typeid(E),
        [](void* object, void* context) {
          std::apply([object](auto&&... a) { ::new (object) E(static_cast<decltype(a)&&>(a)...); },
                     static_cast<Ctx*>(context)->args);
        },
        [](void* object) { static_cast<E*>(object)->~E(); }};
    return detail::build_exception_ptr_(arg, &ctx);
  }
};
inline constexpr build_exception_ptr_fn build_exception_ptr{};

class exception_holder {
 public:
  exception_holder() noexcept = default;
  explicit exception_holder(std::exception_ptr p) noexcept : ptr_(std::move(p)) {}
  template <class E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>>
  explicit exception_holder(E&& e) : ptr_(std::make_exception_ptr(std::decay_t<E>(std::forward<E>(e)))) {}

  exception_holder(const exception_holder&) noexcept = default;
  exception_holder& operator=(const exception_holder&) noexcept = default;
  exception_holder(exception_holder&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  exception_holder& operator=(exception_holder&& o) noexcept {
    if (this != &o) ptr_ = std::exchange(o.ptr_, nullptr);
    return *this;
  }

  bool has_exception_ptr() const noexcept { return bool(ptr_); }
  explicit operator bool() const noexcept { return bool(ptr_); }
  const std::exception_ptr& exception_ptr() const noexcept { return ptr_; }
  std::exception_ptr to_exception_ptr() const noexcept { return ptr_; }
  const std::type_info* type() const noexcept { return detail::exception_ptr_get_type_(ptr_); }
  // The held object as a T (a public base included), or null.
  template <class T>
  T* get_exception() noexcept { return exception_ptr_get_object<T>(ptr_); }
  template <class T>
  const T* get_exception() const noexcept { return exception_ptr_get_object<const T>(ptr_); }
  template <class T>
  bool is_compatible_with() const noexcept { return get_exception<T>() != nullptr; }

  // The class name ("" when empty, "<unknown>" without type information),
  // then ": " and what() when the object is a std::exception.
  sso_string what() const;
  sso_string class_name() const;

  // Rethrows the held exception; on an empty holder ends the process.
  [[noreturn]] void raise_exception() const;

  // Runs the first handler (in the order given) whose parameter type catches
  // the held object; none matching does nothing. An empty holder ends the
  // process, naming `name` in the report.
  template <class... Handlers>
  void handle_(const char* name, Handlers&&... handlers) const {
    if (!ptr_) onNoExceptionError(name);
    (void)(tryHandler(handlers) || ...);
  }
  template <class... Handlers>
  void handle(Handlers&&... handlers) const {
    handle_("handle", std::forward<Handlers>(handlers)...);
  }

  [[noreturn]] static void onNoExceptionError(const char* name) noexcept;

  friend bool operator==(const exception_holder& a, const exception_holder& b) noexcept {
    return a.ptr_ == b.ptr_;
  }
  friend std::ostream& operator<<(std::ostream& os, const exception_holder& w);

 private:
  template <class Fn>
  struct ArgOf;
  template <class Fn>
    requires requires { &Fn::operator(); }
  struct ArgOf<Fn> : ArgOf<decltype(&Fn::operator())> {};
  template <class C, class R, class A>
  struct ArgOf<R (C::*)(A) const> { using type = A; };
  template <class C, class R, class A>
  struct ArgOf<R (C::*)(A)> { using type = A; };
  template <class R, class A>
  struct ArgOf<R (*)(A)> { using type = A; };

  template <class Fn>
  bool tryHandler(Fn& fn) const {
    using A = typename ArgOf<std::decay_t<Fn>>::type;
    static_assert(std::is_reference_v<A>, "exception handlers take their exception by reference");
    using T = std::remove_reference_t<A>;
    const std::type_info* held = type();
    T* obj = nullptr;
    if (held && *held == typeid(std::remove_cv_t<T>)) {
      obj = static_cast<T*>(detail::exception_ptr_get_object_(ptr_, nullptr));
    } else {
      obj = exception_ptr_get_object<T>(ptr_);
    }
    if (!obj) return false;
    fn(*obj);
    return true;
  }

  std::exception_ptr ptr_;
};

// "<type name>: <what()>".
sso_string describeException(const std::exception& e);
// As above for a std::exception; otherwise the thrown type's name, or
// "<unknown exception>" for a null pointer or one without a type.
sso_string describeException(const std::exception_ptr& p);
sso_string describeException(const exception_holder& w);

// An immutable message string for exception types: either a pointer to a
// static literal (nothing counted) or a reference-counted heap copy whose
// characters never change. Copies may be made and dropped on any thread.
class exception_message_text {
 public:
  // Heap state, 16 bytes before the characters.
  struct state {
    std::atomic<std::size_t> refs;  // owners beyond the first
    std::size_t length;
    static void ruin(state* s) noexcept;
    static std::size_t allocation_size(std::size_t n) noexcept { return 24 + (n & ~std::size_t(7)); }
  };
  using tagged_what_t = std::uintptr_t;
  static constexpr tagged_what_t kTag = tagged_what_t(1) << 63;

  // A static literal; nothing is allocated.
  static exception_message_text literal(const char* s) noexcept {
    exception_message_text t;
    t.what_ = reinterpret_cast<tagged_what_t>(s);
    return t;
  }

  exception_message_text() noexcept : what_(reinterpret_cast<tagged_what_t>("")) {}
  exception_message_text(const char* s, std::size_t n);
  exception_message_text(std::size_t n, void (*fill)(void* ctx, char* out, std::size_t n), void* ctx);
  exception_message_text(const exception_message_text& o) noexcept : what_(o.what_) {
    if (state* s = to_state(what_)) s->refs.fetch_add(1, std::memory_order_relaxed);
  }
  exception_message_text(exception_message_text&& o) noexcept : what_(o.what_) {
    o.what_ = reinterpret_cast<tagged_what_t>("");
  }
  exception_message_text& operator=(const exception_message_text& o) noexcept {
    if (this != &o) {
      ruin_state();
      what_ = o.what_;
      if (state* s = to_state(what_)) s->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return *this;
  }
  exception_message_text& operator=(exception_message_text&& o) noexcept {
    if (this != &o) {
      ruin_state();
      what_ = std::exchange(o.what_, reinterpret_cast<tagged_what_t>(""));
    }
    return *this;
  }
  ~exception_message_text() { ruin_state(); }

  const char* what() const noexcept { return reinterpret_cast<const char*>(what_ & ~kTag); }
  std::size_t size() const noexcept;
  bool is_shared_state() const noexcept { return (what_ & kTag) != 0; }

  static state* to_state(tagged_what_t w) noexcept {
    return (w & kTag) ? reinterpret_cast<state*>((w & ~kTag) - sizeof(state)) : nullptr;
  }
  static char* from_state(const state* s) noexcept {
    return s ? reinterpret_cast<char*>(const_cast<state*>(s) + 1) : nullptr;
  }

 private:
  void ruin_state() noexcept {
    if (state* s = to_state(what_)) state::ruin(s);
  }
  tagged_what_t what_;
};

}  // namespace drosk
