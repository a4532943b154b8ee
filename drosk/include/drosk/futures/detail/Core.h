// The shared state between one promise and one future: the result, the
// continuation, the executor the continuation runs on, the request context
// captured with it, and an interrupt channel from consumer to producer.
// Whichever of result and continuation arrives second runs the
// continuation, inline or through the executor. Every transition is a
// compare-and-swap on a one-byte state; there is no mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "drosk/ExceptionHolder.h"
#include "drosk/Function.h"
#include "drosk/Try.h"
#include "drosk/executors/Executor.h"
#include "drosk/io/async/RequestContext.h"

namespace drosk::futures::detail {

using KeepAlive = ExecutorKeepAlive<Executor>;

// Ends the process with std::logic_error "<op> unexpected state: <state>".
[[noreturn]] void terminate_unexpected_state(const char* op, long long state) noexcept;

class DeferredExecutor;

struct UniqueDeleter {
  void operator()(DeferredExecutor* e) const noexcept;
};
using DeferredWrapper = std::unique_ptr<DeferredExecutor, UniqueDeleter>;

// Holds at most one piece of work of a semi-future chain until an executor
// is named (setExecutor) or the chain is dropped (detach).
class DeferredExecutor {
 public:
  enum class State : std::int32_t { NoWork = 0, WorkWaiting = 1, ExecutorSet = 2, Detached = 3 };
  using Work = Function<void(KeepAlive&&)>;

  static DeferredWrapper create();
  void acquire() noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  DeferredWrapper copy() noexcept {
    acquire();
    return DeferredWrapper(this);
  }
  void release() noexcept;

  Executor* getExecutor() const noexcept { return executorToken_.get(); }
  State state() const noexcept { return state_.load(std::memory_order_acquire); }

  void addFrom(KeepAlive&& completing, Work work);
  void setExecutor(KeepAlive token, bool runInline);
  void setNestedExecutors(std::vector<DeferredWrapper> executors);
  void detach();

 private:
  DeferredExecutor() = default;
  ~DeferredExecutor() = default;
  void runOrHand(KeepAlive&& completing, Work work);

  std::atomic<State> state_{State::NoWork};
  Work work_;
  KeepAlive executorToken_;
  std::unique_ptr<std::vector<DeferredWrapper>> nested_;
  std::atomic<std::uint64_t> refCount_{1};
};

// A core's executor slot: a keep-alive token of a real executor, or an
// owning reference to a deferred executor (null: no executor).
class KeepAliveOrDeferred {
 public:
  enum class Kind : std::int32_t { Deferred = 0, Token = 1 };

  KeepAliveOrDeferred() noexcept : kind_(Kind::Deferred) { ::new (&deferred_) DeferredWrapper(); }
  explicit KeepAliveOrDeferred(KeepAlive&& ka) noexcept : kind_(Kind::Token) {
    ::new (&keepAlive_) KeepAlive(std::move(ka));
  }
  explicit KeepAliveOrDeferred(DeferredWrapper&& d) noexcept : kind_(Kind::Deferred) {
    ::new (&deferred_) DeferredWrapper(std::move(d));
  }
  KeepAliveOrDeferred(KeepAliveOrDeferred&& o) noexcept : kind_(o.kind_) { moveFrom(std::move(o)); }
  KeepAliveOrDeferred& operator=(KeepAliveOrDeferred&& o) noexcept {
    if (this != &o) {
      destroy();
      kind_ = o.kind_;
      moveFrom(std::move(o));
    }
    return *this;
  }
  ~KeepAliveOrDeferred() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  DeferredExecutor* getDeferredExecutor() const noexcept {
    return kind_ == Kind::Deferred ? deferred_.get() : nullptr;
  }
  Executor* getKeepAliveExecutor() const noexcept {
    return kind_ == Kind::Token ? keepAlive_.get() : nullptr;
  }
  KeepAlive stealKeepAlive() && noexcept {
    return kind_ == Kind::Token ? std::move(keepAlive_) : KeepAlive();
  }
  DeferredWrapper stealDeferred() && noexcept {
    return kind_ == Kind::Deferred ? std::move(deferred_) : DeferredWrapper();
  }
  KeepAliveOrDeferred copy() const;
  explicit operator bool() const noexcept {
    return kind_ == Kind::Token ? bool(keepAlive_) : bool(deferred_);
  }

 private:
  void moveFrom(KeepAliveOrDeferred&& o) noexcept {
    if (kind_ == Kind::Token) ::new (&keepAlive_) KeepAlive(std::move(o.keepAlive_));
    else ::new (&deferred_) DeferredWrapper(std::move(o.deferred_));
  }
  void destroy() noexcept {
    if (kind_ == Kind::Token) keepAlive_.~KeepAlive();
    else deferred_.~DeferredWrapper();
  }

  Kind kind_;
  union {
    DeferredWrapper deferred_;
    KeepAlive keepAlive_;
  };
};

enum class State : std::uint8_t {
  Start = 1,
  HasResult = 2,
  HasCallback = 4,
  HasCallbackInline = 8,
  Proxy = 16,
  Done = 32,
  Empty = 64,
};
constexpr std::uint8_t kHasResultMask = 0x22;
constexpr std::uint8_t kHasCallbackMask = 0x6C;

enum class InlineContinuation : std::uint8_t { permit = 0, forbid = 1 };

// Reference-counted receiver of a raised interrupt.
class InterruptHandler {
 public:
  virtual ~InterruptHandler() = default;
  virtual void handle(const exception_holder& e) = 0;
  void acquire() noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<std::uint64_t> refCount_{1};
};

class CoreBase {
 public:
  using Context = std::shared_ptr<RequestContext>;
  using Callback = Function<void(CoreBase&, KeepAlive&&, exception_holder*)>;

  // Holds one owner and one continuation holder of a core.
  class CoreAndCallbackReference {
   public:
    explicit CoreAndCallbackReference(CoreBase* core) noexcept : core_(core) {}
    CoreAndCallbackReference(CoreAndCallbackReference&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    CoreAndCallbackReference& operator=(CoreAndCallbackReference&&) = delete;
    ~CoreAndCallbackReference() { detach(); }
    void detach() noexcept {
      if (CoreBase* c = std::exchange(core_, nullptr)) {
        c->derefCallback();
        c->detachOne();
      }
    }
    CoreBase* getCore() const noexcept { return core_; }

   private:
    CoreBase* core_;
  };

  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;

  bool hasResult() const noexcept;
  bool hasCallback() const noexcept {
    return (static_cast<std::uint8_t>(state_.load(std::memory_order_acquire)) & kHasCallbackMask) != 0;
  }
  State state() const noexcept { return state_.load(std::memory_order_acquire); }
  std::uint8_t attachedCount() const noexcept { return attached_.load(std::memory_order_acquire); }

  void setCallback_(Callback&& callback, Context&& context, InlineContinuation allowInline);
  void setResult_(KeepAlive&& completingKA);
  void setProxy_(CoreBase* target);
  void detachOne() noexcept;
  void derefCallback() noexcept;
  DeferredWrapper stealDeferredExecutor() noexcept;

  void raise(exception_holder e);
  // Installs a handler (the core takes over the caller's reference). A
  // raise that came first is delivered to it at once.
  void setInterruptHandler(InterruptHandler* handler);
  void initCopyInterruptHandlerFrom(const CoreBase& other) noexcept;

  KeepAliveOrDeferred& executorSlot() noexcept { return executor_; }
  const KeepAliveOrDeferred& executorSlot() const noexcept { return executor_; }
  void setExecutor(KeepAliveOrDeferred&& slot) noexcept { executor_ = std::move(slot); }

 protected:
  CoreBase(State state, std::uint8_t attached) noexcept : state_(state), attached_(attached) {}
  virtual ~CoreBase();
  // True when the derived core holds a result to destroy.
  bool destroyDerived() noexcept;

 private:
  void doCallback(KeepAlive&& completingKA, State priorState);
  void proxyCallback(State priorState);

  static constexpr std::uintptr_t kTagMask = 3;

  Callback callback_;
  std::atomic<State> state_;
  std::atomic<std::uint8_t> attached_;
  std::atomic<std::uint8_t> callbackReferences_{0};
  KeepAliveOrDeferred executor_;
  Context context_;
  std::atomic<std::uintptr_t> interrupt_{0};
  CoreBase* proxy_ = nullptr;
};

template <class T>
class Core final : public CoreBase {
 public:
  static Core* make() { return new Core(); }

  Try<T>& getTry() noexcept { return result_; }

  void setResult(KeepAlive&& completingKA, Try<T>&& t) {
    ::new (&result_) Try<T>(std::move(t));
    setResult_(std::move(completingKA));
  }

  // F is called with (keep-alive, Try<T>&&) when the result and the
  // continuation have met.
  template <class F>
  void setCallback(F&& func, Context&& context, InlineContinuation allowInline) {
    Callback callback = [func = std::forward<F>(func)](CoreBase& coreBase, KeepAlive&& ka,
                                                       exception_holder* ew) mutable {
      auto& core = static_cast<Core&>(coreBase);
      if (ew) core.result_ = Try<T>(std::move(*ew));
      func(std::move(ka), std::move(core.result_));
    };
    setCallback_(std::move(callback), std::move(context), allowInline);
  }

 private:
  Core() noexcept : CoreBase(State::Start, 2) {}
  ~Core() override {
    if (destroyDerived()) result_.~Try<T>();
  }

  union {
    Try<T> result_;
  };
};

}  // namespace drosk::futures::detail
