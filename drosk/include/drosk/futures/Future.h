// One-shot asynchronous results over one shared core. A Promise produces;
// a BareFuture consumes lazily (its continuations wait on a deferred
// executor until `via` names a real one); a Future is bound to an executor
// and chains continuations with thenTryInline.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "drosk/Demangle.h"
#include "drosk/Exception.h"
#include "drosk/Try.h"
#include "drosk/Unit.h"
#include "drosk/futures/detail/Core.h"
#include "drosk/synchronization/AsyncTraceHooks.h"

namespace drosk {

// Errors come in two families, so a caller can catch FutureException apart from PromiseException.
// The split is not strictly by handle: Promise::getBareFuture raises FutureAlreadyContinued when
// it is called a second time.
class FutureException : public std::logic_error {
 public:
  FutureException() : std::logic_error("") {}
};
class FutureInvalid : public FutureException {
 public:
  const char* what() const noexcept override { return "Future invalid"; }
};
class FutureAlreadyContinued : public FutureException {
 public:
  const char* what() const noexcept override { return "Future already continued"; }
};
class FutureNoExecutor : public FutureException {
 public:
  const char* what() const noexcept override { return "No executor provided to via"; }
};
class PromiseException : public std::logic_error {
 public:
  PromiseException() : std::logic_error("") {}
};
class PromiseInvalid : public PromiseException {
 public:
  const char* what() const noexcept override { return "Promise invalid"; }
};
class PromiseAlreadySatisfied : public PromiseException {
 public:
  const char* what() const noexcept override { return "Promise already satisfied"; }
};
// Keeps the pointer it is given and copies no text, so the message must outlive every copy of the
// exception. brokenPromiseMessage meets this with a string of static storage duration.
class BrokenPromise : public PromiseException {
 public:
  explicit BrokenPromise(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

template <class V, class E>
class Expected;
class exception_holder;

namespace futures::detail {
// A demangled name as the messages spell it: the standard string as
// std::string and no blank between closing angle brackets.
std::string tidyTypeName(std::string name);
}  // namespace futures::detail

// The type name a broken promise of T quotes, built from the names of its
// parts: the library's own types, the standard string, pairs and owning
// pointers are spelled here; a type from elsewhere may specialise this, and
// any other type uses its demangled name, tidied as above.
template <class T>
struct FutureTypeName {
  // Fallback for types without a specialisation. Its spelling depends on what the compiler's type
  // name demangles to, so a type whose message must stay stable needs its own specialisation.
  static std::string name() {
    auto n = demangle(typeid(T).name());
    return futures::detail::tidyTypeName(std::string(n.data(), n.size()));
  }
};
template <>
struct FutureTypeName<Unit> {
  static std::string name() { return "drosk::Unit"; }
};
template <>
struct FutureTypeName<exception_holder> {
  static std::string name() { return "drosk::exception_holder"; }
};
template <>
struct FutureTypeName<std::string> {
  static std::string name() { return "std::string"; }
};
// Built recursively from the parts, so nested types keep their chosen spelling: a pair of
// std::string and Unit yields "std::pair<std::string, drosk::Unit>".
template <class A, class B>
struct FutureTypeName<std::pair<A, B>> {
  static std::string name() { return "std::pair<" + FutureTypeName<A>::name() + ", " + FutureTypeName<B>::name() + '>'; }
};
template <class V, class E>
struct FutureTypeName<Expected<V, E>> {
  static std::string name() {
    return "drosk::Expected<" + FutureTypeName<V>::name() + ", " + FutureTypeName<E>::name() + '>';
  }
};
template <class T>
struct FutureTypeName<std::unique_ptr<T>> {
  static std::string name() { return "std::unique_ptr<" + FutureTypeName<T>::name() + '>'; }
};

namespace futures::detail {
template <class T>
const char* brokenPromiseMessage();
// Made at load, before any thread exists: a forked child never finds it
// half-made by a thread it lacks.
template <class T>
inline const bool kBrokenPromiseMessageMadeAtLoad = (brokenPromiseMessage<T>(), true);
// Naming the variable template in the body is what instantiates it for this T; without that
// mention nothing would run the load-time call. The two do not recurse, because the mention does
// not evaluate the initializer again.
template <class T>
const char* brokenPromiseMessage() {
  (void)kBrokenPromiseMessageMadeAtLoad<T>;
  // One string per T, built on the first call and then shared, so the returned pointer stays good
  // after the call and BrokenPromise can hold it.
  static const std::string message = "Broken promise for type name `" + FutureTypeName<T>::name() + '`';
  return message.c_str();
}
}  // namespace futures::detail

template <class T>
class Promise;
struct PromiseTestPeer;
template <class T>
class BareFuture;
template <class T>
class Future;

namespace futures::detail {

template <class T>
struct LiftUnit {
  using type = T;
};
template <>
struct LiftUnit<void> {
  using type = Unit;
};
template <class T>
using LiftUnitT = typename LiftUnit<T>::type;

template <class T>
struct IsTry : std::false_type {};
template <class T>
struct IsTry<Try<T>> : std::true_type {};

// The value type a continuation returning R feeds to the next stage: a
// returned Try<X> is passed on as it is.
template <class R>
struct ContinuationValue {
  using type = LiftUnitT<R>;
};
// Peels one Try layer: a continuation returning Try<int> leads to a Future<int>, not a
// Future<Try<int>>, and an exception inside that Try becomes the next stage's exception.
template <class X>
struct ContinuationValue<Try<X>> {
  using type = X;
};

template <class R, class F, class FutureT>
class CoreCallbackState;

}  // namespace futures::detail

// Runs f(args...) and captures its result or exception in a Try; a void
// result becomes Unit.
template <class F, class... Args>
auto makeTryWith(F&& f, Args&&... args) {
  using R = std::invoke_result_t<F, Args...>;
  using T = futures::detail::LiftUnitT<R>;
  try {
    // A void call has no value to pass to the Try constructor, so it is made as a statement and
    // unit stands in for its result.
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(std::forward<Args>(args)...);
      return Try<T>(unit);
    } else {
      return Try<T>(std::forward<F>(f)(std::forward<Args>(args)...));
    }
  } catch (...) {
    return Try<T>(exception_holder(std::current_exception()));
  }
}

namespace futures::detail {

// The promise side's farewell: a core left without a result gets a
// BrokenPromise, so the consumer always receives something.
template <class T>
void coreDetachPromiseMaybeWithResult(Core<T>& core) {
  // The result must be stored before detachOne, while this side still holds its claim on the core.
  // After that call the core may be gone and must not be touched.
  if (!core.hasResult()) {
    exception_holder e;
    try {
      // Thrown and caught on the spot because the holder is built from std::current_exception,
      // which needs an exception being handled.
      throw BrokenPromise(brokenPromiseMessage<T>());
    } catch (...) {
      e = exception_holder(std::current_exception());
    }
    // The keep-alive is empty because no executor is completing this core; the promise was simply
    // dropped.
    core.setResult(KeepAlive(), Try<T>(std::move(e)));
  }
  core.detachOne();
}

template <class T>
struct FuturePromisePair;
template <class T>
FuturePromisePair<T> makePromiseContractForThen(CoreBase& from, Executor* executor);

// Shared base of both consumer handles. It owns one claim on the core but its destructor does not
// give that up: each derived class does so itself, since BareFuture must first release a deferred
// executor.
template <class T>
class FutureBase {
 public:
  using value_type = T;

  bool valid() const noexcept { return core_ != nullptr; }
  bool isReady() const {
    throwIfInvalid();
    return core_->hasResult();
  }
  // Returns a reference into the core, good only while the core lives. Nothing here waits for a
  // result, so check isReady() first.
  Try<T>& result() & {
    throwIfInvalid();
    return core_->getTry();
  }
  Core<T>* getCore() const noexcept { return core_; }

  void raise(exception_holder e) {
    throwIfInvalid();
    core_->raise(std::move(e));
  }

  // Attaches f(keep-alive, Try<T>&&) as the core's continuation.
  template <class F>
  void setCallback_(F&& func, InlineContinuation allowInline = InlineContinuation::permit) {
    // The request context is captured on the thread that attaches the continuation and travels
    // with it into the core.
    auto context = RequestContext::saveContext();
    // A null core is reported here as already continued, not as invalid. The future keeps its core
    // after attaching, so hasCallback is what catches a second attachment.
    if (!core_ || core_->hasCallback()) drosk::detail::raise_exception_<FutureAlreadyContinued>();
    core_->setCallback(std::forward<F>(func), std::move(context), allowInline);
  }

 protected:
  FutureBase() noexcept = default;
  explicit FutureBase(Core<T>* core) noexcept : core_(core) {}
  FutureBase(FutureBase&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
  ~FutureBase() = default;

  void throwIfInvalid() const {
    if (!core_) drosk::detail::raise_exception_<FutureInvalid>();
  }
  void detach() noexcept {
    // The pointer is cleared before the claim is given up, so a repeated detach does nothing.
    if (Core<T>* c = std::exchange(core_, nullptr)) c->detachOne();
  }

  template <class F>
  auto thenImplementation(F&& func, InlineContinuation allowInline);

  template <class>
  friend class futures::detail::FutureBase;
  template <class>
  friend class drosk::BareFuture;
  template <class>
  friend class drosk::Future;

  // Null in a future that was default-constructed, moved from or detached; otherwise this handle
  // owns exactly one claim on the core.
  Core<T>* core_ = nullptr;
};

}  // namespace futures::detail

// The producing handle. A fresh promise holds both claims on its core, its own and the consumer's,
// until getBareFuture hands the second one over.
template <class T>
class Promise {
 public:
  Promise() : core_(futures::detail::Core<T>::make()) {}
  Promise(Promise&& o) noexcept
      : futureTaken_(std::exchange(o.futureTaken_, false)), core_(std::exchange(o.core_, nullptr)) {}
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      // Letting go of the old core first means that a consumer still waiting on it receives
      // BrokenPromise.
      detach();
      futureTaken_ = std::exchange(o.futureTaken_, false);
      core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~Promise() { detach(); }

  static Promise makeEmpty() noexcept { return Promise(nullptr); }

  // The consumer handle, once.
  BareFuture<T> getBareFuture();

  void setTry(Try<T>&& t) {
    if (!core_) drosk::detail::raise_exception_<PromiseInvalid>();
    if (core_->hasResult()) drosk::detail::raise_exception_<PromiseAlreadySatisfied>();
    core_->setResult(futures::detail::KeepAlive(), std::move(t));
  }
  template <class U = T>
  void setValue(U&& v) {
    // The T is built before the core is touched, so if its constructor throws, the promise stays
    // unfulfilled and can still be given a result.
    setTry(Try<T>(T(std::forward<U>(v))));
  }
  void setValue()
    requires std::is_same_v<T, Unit>
  {
    setTry(Try<T>(unit));
  }
  void setException(exception_holder e) { setTry(Try<T>(std::move(e))); }

  bool valid() const noexcept { return core_ != nullptr; }
  // A promise without a core counts as fulfilled, since nothing can be set on it any more; valid()
  // tells the two cases apart.
  bool isFulfilled() const noexcept { return !core_ || core_->hasResult(); }

 private:
  template <class>
  friend class futures::detail::FutureBase;
  template <class>
  friend struct futures::detail::FuturePromisePair;
  friend struct PromiseTestPeer;
  template <class U>
  friend futures::detail::FuturePromisePair<U> futures::detail::makePromiseContractForThen(
      futures::detail::CoreBase&, Executor*);
  template <class, class, class>
  friend class futures::detail::CoreCallbackState;

  explicit Promise(std::nullptr_t) noexcept {}
  Promise(futures::detail::Core<T>* core, bool futureTaken) noexcept : futureTaken_(futureTaken), core_(core) {}

  // Gives up one claim or two. If getBareFuture was never called, the consumer's claim is still
  // here and goes first; the promise's own claim keeps the core alive for the helper, which stores
  // BrokenPromise if needed and then drops the last one.
  void detach() noexcept {
    futures::detail::Core<T>* c = std::exchange(core_, nullptr);
    if (!c) return;
    if (!futureTaken_) c->detachOne();
    futures::detail::coreDetachPromiseMaybeWithResult(*c);
  }

  // True once the consumer's claim belongs to a future. A wrong value would make detach drop a
  // claim twice or leave one behind.
  bool futureTaken_ = false;
  futures::detail::Core<T>* core_ = nullptr;
};

template <class T>
class BareFuture : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;

 public:
  BareFuture() noexcept = default;
  BareFuture(BareFuture&& o) noexcept : Base(std::move(o)) {}
  BareFuture& operator=(BareFuture&& o) noexcept {
    if (this != &o) {
      destroy();
      this->core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  ~BareFuture() { destroy(); }

  Future<T> via(futures::detail::KeepAlive executor) &&;
  Future<T> via(Executor* executor) && { return std::move(*this).via(getKeepAliveToken(executor)); }

  // f(Try<T>&&) runs once an executor is named; its result feeds the next.
  template <class F>
  auto defer(F&& func) &&;
  // f(T&&); an exception in the input skips f and travels on.
  template <class F>
  auto deferValue(F&& func) && {
    return std::move(*this).defer([f = std::forward<F>(func)](Try<T>&& t) mutable {
      // Both branches must return the same type. When f returns void, for example, this one gives
      // Try<Unit> and makeTryWith below gives Try<Unit> as well.
      if (t.hasException()) {
        using R = futures::detail::LiftUnitT<std::invoke_result_t<F, T&&>>;
        return Try<R>(std::move(t).exception());
      }
      return makeTryWith([&]() -> decltype(auto) { return f(std::move(t).value()); });
    });
  }

  static void releaseDeferredExecutor(futures::detail::Core<T>* core);

  // Adopts the consumer's ownership of core.
  explicit BareFuture(futures::detail::Core<T>* core) noexcept : Base(core) {}

 private:
  // The deferred executor is taken out while this handle still holds its claim on the core; after
  // detach the core may no longer exist.
  void destroy() noexcept {
    if (this->core_) {
      releaseDeferredExecutor(this->core_);
      this->detach();
    }
  }
};

template <class T>
class Future : public futures::detail::FutureBase<T> {
  using Base = futures::detail::FutureBase<T>;

 public:
  Future() noexcept = default;
  Future(Future&& o) noexcept : Base(std::move(o)) {}
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      this->detach();
      this->core_ = std::exchange(o.core_, nullptr);
    }
    return *this;
  }
  // Unlike BareFuture, this releases no deferred executor: via has put the named executor in the
  // core before the Future reaches its caller.
  ~Future() { this->detach(); }

  // f(keep-alive, Try<T>&&), allowed to run inline on the completing
  // executor when that is this future's executor.
  template <class F>
  auto thenTryInline(F&& func) && {
    return this->thenImplementation(std::forward<F>(func), futures::detail::InlineContinuation::permit);
  }
  Executor* getExecutor() const noexcept {
    return this->core_ ? this->core_->executorSlot().getKeepAliveExecutor() : nullptr;
  }

  // Adopts the consumer's ownership of core.
  explicit Future(futures::detail::Core<T>* core) noexcept : Base(core) {}
};

namespace futures::detail {

template <class T>
struct FuturePromisePair {
  Future<T> future;
  Promise<T> promise;
};

template <class T>
FuturePromisePair<T> makePromiseContractForThen(CoreBase& from, Executor* executor) {
  // The new core is set up completely before either handle exists, so no other thread can see it
  // half-configured.
  auto* core = Core<T>::make();
  core->initCopyInterruptHandlerFrom(from);
  core->setExecutor(KeepAliveOrDeferred(getKeepAliveToken(executor)));
  // Each handle adopts one of the core's two claims. Passing true for futureTaken stops the
  // promise from also giving up the claim that the Future now owns.
  return FuturePromisePair<T>{Future<T>(core), Promise<T>(core, true)};
}

// The continuation's state: the user's function and the next stage's
// promise. The function is kept only while that promise is unfulfilled.
template <class R, class F, class FutureT = void>
class CoreCallbackState {
 public:
  // The function lives in a union and is therefore constructed by hand. The promise is moved in
  // first, so if moving the function throws, the promise is destroyed with its member and breaks.
  CoreCallbackState(Promise<R>&& promise, F&& func) noexcept(std::is_nothrow_move_constructible_v<F>)
      : promise_(std::move(promise)) {
    ::new (&func_) F(std::move(func));
  }
  CoreCallbackState(CoreCallbackState&& o) noexcept(std::is_nothrow_move_constructible_v<F>) {
    // The function is moved before the promise, so a throwing move leaves the source whole.
    // stealPromise then destroys the source's function and empties its promise. A source already
    // past the barrier yields an object that holds neither.
    if (o.beforeBarrier()) {
      ::new (&func_) F(std::move(o.func_));
      promise_ = o.stealPromise();
    }
  }
  CoreCallbackState& operator=(CoreCallbackState&&) = delete;
  ~CoreCallbackState() {
    // The stolen promise is a temporary that dies at once. A continuation discarded without
    // running thus still delivers BrokenPromise to the next stage.
    if (beforeBarrier()) stealPromise();
  }

  template <class... Args>
  decltype(auto) invoke(Args&&... args) {
    return func_(std::forward<Args>(args)...);
  }

  void setTry(KeepAlive&& ka, Try<R>&& t) {
    // Destroys the user's function, with all it captured, before the result is published, so the
    // next stage never runs while those captures are alive. Call invoke before this, not after.
    Promise<R> p = stealPromise();
    if (!p.core_) drosk::detail::raise_exception_<PromiseInvalid>();
    if (p.core_->hasResult()) drosk::detail::raise_exception_<PromiseAlreadySatisfied>();
    p.core_->setResult(std::move(ka), std::move(t));
  }

 private:
  // The invariant of this class: func_ is alive exactly while this returns true. Moving,
  // destroying and stealing all rely on it to construct and destroy the function once.
  bool beforeBarrier() const noexcept { return promise_.core_ && !promise_.core_->hasResult(); }
  Promise<R> stealPromise() noexcept {
    func_.~F();
    return std::move(promise_);
  }

  // The union suppresses automatic construction and destruction of func_, leaving both to the
  // members above.
  union {
    F func_;
  };
  Promise<R> promise_ = Promise<R>::makeEmpty();
};

// The keep-alive handed on to the next stage.
inline KeepAlive propagationCopy(const KeepAlive& ka) noexcept {
  // An uncounted keep-alive has no count to raise, so its word is reused with the kAlias bit
  // cleared; a counted one needs a real copy.
  if (ka.isNotCounted()) return KeepAlive::fromWord(ka.word() & ~KeepAlive::kAlias);
  return ka.copy();
}

// Builds the next stage's core on the same executor, then attaches a callback that runs func and
// feeds its outcome to that core's promise. If attaching raises, the discarded callback and the
// local future release the new core between them.
template <class T>
template <class F>
auto FutureBase<T>::thenImplementation(F&& func, InlineContinuation allowInline) {
  using Fn = std::decay_t<F>;
  using Ret = std::invoke_result_t<Fn&, KeepAlive&&, Try<T>&&>;
  using R = typename ContinuationValue<Ret>::type;
  throwIfInvalid();
  Executor* e = core_->executorSlot().getKeepAliveExecutor();
  auto pair = makePromiseContractForThen<R>(*core_, e);
  Future<R> next = std::move(pair.future);
  setCallback_(
      [state = CoreCallbackState<R, Fn>(std::move(pair.promise), Fn(std::forward<F>(func)))](
          KeepAlive&& ka, Try<T>&& t) mutable {
        // Taken before the call because ka is moved into the user's function, yet the next stage
        // still needs a keep-alive when the result is set.
        KeepAlive propagate = propagationCopy(ka);
        if constexpr (IsTry<Ret>::value) {
          Try<R> r;
          try {
            r = state.invoke(std::move(ka), std::move(t));
          } catch (...) {
            // An exception thrown by the function and one returned inside its Try reach the next
            // stage in the same form.
            r = Try<R>(exception_holder(std::current_exception()));
          }
          state.setTry(std::move(propagate), std::move(r));
        } else {
          auto r = makeTryWith([&]() -> decltype(auto) { return state.invoke(std::move(ka), std::move(t)); });
          state.setTry(std::move(propagate), std::move(r));
        }
      },
      allowInline);
  return next;
}

}  // namespace futures::detail

template <class T>
BareFuture<T> Promise<T>::getBareFuture() {
  if (!core_) drosk::detail::raise_exception_<PromiseInvalid>();
  if (futureTaken_) drosk::detail::raise_exception_<FutureAlreadyContinued>();
  // No claim is added: the flag records that the promise's second claim now belongs to the
  // returned future.
  futureTaken_ = true;
  return BareFuture<T>(core_);
}

template <class T>
Future<T> BareFuture<T>::via(futures::detail::KeepAlive executor) && {
  this->throwIfInvalid();
  auto* core = this->core_;
  async_trace_hooks::logBareFutureVia(core->executorSlot().getKeepAliveExecutor(), executor.get());
  // Checked before core_ is given up, so after this error the future is still valid and via can be
  // tried again. The trace hook above has by then already seen the null executor.
  if (!executor) drosk::detail::raise_exception_<FutureNoExecutor>();
  // The deferred executor has to learn the real one now, because the setExecutor call below
  // replaces it in the core's slot. It gets a copy, as the original goes into the core.
  if (auto* deferred = core->executorSlot().getDeferredExecutor()) deferred->setExecutor(executor.copy(), false);
  Future<T> f(std::exchange(this->core_, nullptr));
  core->setExecutor(futures::detail::KeepAliveOrDeferred(std::move(executor)));
  return f;
}

template <class T>
template <class F>
auto BareFuture<T>::defer(F&& func) && {
  using namespace futures::detail;
  this->throwIfInvalid();
  DeferredWrapper deferred;
  // A chain shares one deferred executor. In defer(a).defer(b), the first call creates it and
  // stores it in both cores; the second finds it in the slot, so a single via releases both
  // continuations.
  if (auto* d = this->core_->executorSlot().getDeferredExecutor()) {
    deferred = d->copy();
  } else {
    auto created = DeferredExecutor::create();
    deferred = created->copy();
    this->core_->setExecutor(KeepAliveOrDeferred(std::move(created)));
  }
  using Fn = std::decay_t<F>;
  auto next = this->thenImplementation(
      [f = Fn(std::forward<F>(func))](KeepAlive&&, Try<T>&& t) mutable { return f(std::move(t)); },
      InlineContinuation::permit);
  using N = typename decltype(next)::value_type;
  if (!next.core_) drosk::detail::raise_exception_<FutureInvalid>();
  // Takes the claim out of the temporary Future, whose destructor would otherwise give it up as
  // well as the BareFuture returned below.
  Core<N>* core = std::exchange(next.core_, nullptr);
  // Empties the slot that makePromiseContractForThen filled before the deferred executor goes in.
  core->setExecutor(KeepAliveOrDeferred());
  core->setExecutor(KeepAliveOrDeferred(std::move(deferred)));
  return BareFuture<N>(core);
}

template <class T>
void BareFuture<T>::releaseDeferredExecutor(futures::detail::Core<T>* core) {
  using futures::detail::State;
  if (!core) return;
  const State s = core->state();
  // In any other state the slot is left as it is and no discard is logged.
  if (s != State::Start && s != State::HasResult && s != State::Proxy) return;
  // Stealing empties the slot, so the executor is detached once. The hook is told whether there
  // was one, since a BareFuture that never used defer may have none.
  auto deferred = core->stealDeferredExecutor();
  async_trace_hooks::logBareFutureDiscard(static_cast<bool>(deferred));
  if (deferred) deferred->detach();
}

}  // namespace drosk
