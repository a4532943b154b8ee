// A non-owning reference to something callable, for parameters that are
// called (or not) before the call that takes them returns.
//
// It holds a pointer to the callable and does not extend its lifetime: keep
// the callable alive while the reference is used. Copying copies the
// reference. Calling is as thread-safe as calling the callable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace drosk {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: converts implicitly, like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace drosk
