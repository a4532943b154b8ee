#include "drosk/fibers/FiberScheduler.h"

#include <signal.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>

#include "../async/AsyncLog.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/system/ThreadId.h"

#if defined(__SANITIZE_ADDRESS__)
#define DROSK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROSK_FIBER_ASAN 1
#endif
#endif
#ifdef DROSK_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace drosk::fibers {

namespace ctx = boost::context::detail;

// The address sanitizer is told about every switch, so it knows which
// stack is live (otherwise an exception thrown on a fiber looks like a
// stack overflow to it).
namespace {
#ifdef DROSK_FIBER_ASAN
inline void startSwitch(void** fakeSave, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(fakeSave, bottom, size);
}
inline void finishSwitch(void* fake, const void** oldBottom, std::size_t* oldSize) {
  __sanitizer_finish_switch_fiber(fake, oldBottom, oldSize);
}
#else
inline void startSwitch(void**, const void*, std::size_t) {}
inline void finishSwitch(void*, const void**, std::size_t*) {}
#endif
}  // namespace

namespace {
thread_local FiberScheduler* tCurrent = nullptr;

// The thread's alternate signal stack, so the overflow handler has a
// stack to run on; removed at thread exit when this installed it.
struct AlternateSignalStack {
  static constexpr std::size_t kSize = 0x20000;
  void* memory = nullptr;
  AlternateSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    memory = std::malloc(kSize);
    if (!memory) return;
    stack_t s{};
    s.ss_sp = memory;
    s.ss_size = kSize;
    if (::sigaltstack(&s, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
    }
  }
  ~AlternateSignalStack() {
    if (!memory) return;
    stack_t s{};
    s.ss_flags = SS_DISABLE;
    ::sigaltstack(&s, nullptr);
    std::free(memory);
  }
};
}  // namespace

// ---- loop controller ----

void SimpleLoopController::scheduleThreadSafe() {
  {
    std::lock_guard g(m_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool SimpleLoopController::isInLoopThread() const {
  return loopThread_.load(std::memory_order_acquire) == getOSThreadID();
}

void SimpleLoopController::loop() {
  loopThread_.store(getOSThreadID(), std::memory_order_release);
  for (;;) {
    manager_->loopUntilNoReady();
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return pending_ || stop_; });
    if (stop_ && !pending_) break;
    pending_ = false;
  }
  loopThread_.store(0, std::memory_order_release);
}

void SimpleLoopController::stop() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  cv_.notify_one();
}

// ---- fibers ----

struct FiberAccess {
  // The first entry into a fiber's stack: remember who jumped here.
  static void entry(ctx::transfer_t t) {
    auto* f = static_cast<Fiber*>(t.data);
    finishSwitch(nullptr, &f->callerStackBottom_, &f->callerStackSize_);
    f->caller_ = t.fctx;
    f->fiberFunc();
  }
};

Fiber::Fiber(FiberScheduler& manager)
    : manager_(manager),
      stackSize_(manager.options_.stackSize),
      stackLimit_(manager.stackAllocator_.allocate(stackSize_)) {
  context_ = ctx::make_fcontext(stackLimit_ + stackSize_, stackSize_, &FiberAccess::entry);
}

Fiber::~Fiber() { manager_.stackAllocator_.deallocate(stackLimit_, stackSize_); }

void Fiber::activate() {
  void* fake = nullptr;
  startSwitch(&fake, stackLimit_, stackSize_);
  ctx::transfer_t t = ctx::jump_fcontext(context_, this);
  finishSwitch(fake, nullptr, nullptr);
  context_ = t.fctx;
}

void Fiber::deactivate() {
  startSwitch(&fakeStack_, callerStackBottom_, callerStackSize_);
  ctx::transfer_t t = ctx::jump_fcontext(caller_, nullptr);
  finishSwitch(fakeStack_, &callerStackBottom_, &callerStackSize_);
  caller_ = t.fctx;
}

void Fiber::fiberFunc() {
  for (;;) {
    state_ = State::Running;
    try {
      func_();
    } catch (...) {
      manager_.exceptionCallback_(std::current_exception(), "running Fiber func_/resultFunc_");
    }
    func_ = nullptr;
    state_ = State::Vacant;
    manager_.running_ = nullptr;
    deactivate();
  }
}

void Fiber::preempt(State state) {
  state_ = state;
  manager_.running_ = nullptr;
  deactivate();
  state_ = State::Running;
}

void Fiber::resume() {
  state_ = State::Ready;
  if (manager_.controller_->isInLoopThread()) manager_.readyInsert(this);
  else manager_.remoteReadyInsert(this);
}

// ---- the manager ----

FiberScheduler::FiberScheduler(std::unique_ptr<LoopController> controller)
    : FiberScheduler(std::move(controller), Options()) {}

FiberScheduler::FiberScheduler(std::unique_ptr<LoopController> controller, Options options)
    : controller_(std::move(controller)), options_(options), stackAllocator_(options.guardPages) {
  options_.stackSize *= options_.stackScale;
  options_.stackScale = 1;
  exceptionCallback_ = &FiberScheduler::defaultExceptionCallback;
  acquireGuardPageSignalHandler();
  controller_->setFiberScheduler(this);
}

FiberScheduler::~FiberScheduler() {
  for (Fiber* f : pool_) delete f;
  for (Fiber* f : ready_) delete f;
  for (RemoteTask* t = remoteTasks_.exchange(nullptr); t;) {
    RemoteTask* next = t->next;
    delete t;
    t = next;
  }
  controller_.reset();
  releaseGuardPageSignalHandler();
}

FiberScheduler* FiberScheduler::getCurrentFiberScheduler() noexcept { return tCurrent; }

void FiberScheduler::defaultExceptionCallback(std::exception_ptr e, std::string_view context) {
  const auto text = describeException(e);
  async_detail::log('E', "drosk/fibers/FiberScheduler", "Exception thrown in FiberScheduler with context '",
                    context, "': ", std::string_view(text.data(), text.size()));
}

void FiberScheduler::maybeRegisterAlternateSignalStack() { thread_local AlternateSignalStack stack; }

Fiber* FiberScheduler::getFiber() {
  Fiber* f;
  if (!pool_.empty()) {
    f = pool_.back();
    pool_.pop_back();
  } else {
    f = new Fiber(*this);
    ++allocated_;
  }
  active_.fetch_add(1, std::memory_order_relaxed);
  return f;
}

void FiberScheduler::addTask(Func f) {
  Fiber* fiber = getFiber();
  fiber->func_ = std::move(f);
  fiber->requestContext_ = RequestContext::saveContext();
  fiber->state_ = Fiber::State::Ready;
  readyInsert(fiber);
}

void FiberScheduler::addTaskRemote(Func f) {
  auto* task = new RemoteTask{std::move(f), RequestContext::saveContext(), nullptr};
  RemoteTask* head = remoteTasks_.load(std::memory_order_acquire);
  do {
    task->next = head;
  } while (!remoteTasks_.compare_exchange_weak(head, task, std::memory_order_acq_rel, std::memory_order_acquire));
  if (!head) controller_->scheduleThreadSafe();
}

void FiberScheduler::readyInsert(Fiber* fiber) {
  ready_.push_back(fiber);
  if (!loopPending_) {
    loopPending_ = true;
    controller_->schedule();
  }
}

void FiberScheduler::remoteReadyInsert(Fiber* fiber) {
  Fiber* head = remoteReady_.load(std::memory_order_acquire);
  do {
    fiber->remoteNext_ = head;
  } while (!remoteReady_.compare_exchange_weak(head, fiber, std::memory_order_acq_rel, std::memory_order_acquire));
  if (!head) controller_->scheduleThreadSafe();
}

bool FiberScheduler::hasTasks() const noexcept {
  return active_.load(std::memory_order_acquire) > 0 || remoteReady_.load(std::memory_order_acquire) ||
         remoteTasks_.load(std::memory_order_acquire);
}

bool FiberScheduler::awaitOnFiber(Baton& baton) {
  FiberScheduler* m = tCurrent;
  if (!m || !m->running_) return false;
  struct FiberWaiter : Baton::Waiter {
    Fiber* fiber = nullptr;
    void post() override { fiber->resume(); }
  } waiter;
  m->afterSuspend_ = [&](Fiber& f) {
    waiter.fiber = &f;
    baton.setWaiter(waiter);
  };
  m->running_->preempt(Fiber::State::Waiting);
  return true;
}

void FiberScheduler::runOnManagerStack(Function<void()> fn) {
  onManagerStack_ = std::move(fn);
  running_->preempt(Fiber::State::WaitingImmediate);
}

void FiberScheduler::runReadyFiber(Fiber* fiber) {
  for (;;) {
    running_ = fiber;
    fiber->state_ = Fiber::State::Running;
    {
      ExecutionObserverScopeGuard guard(&observers_, fiber, ExecutionObserver::CallbackType::Loop);
      auto outer = RequestContext::setContext(std::move(fiber->requestContext_));
      fiber->activate();
      fiber->requestContext_ = RequestContext::setContext(std::move(outer));
    }
    running_ = nullptr;
    switch (fiber->state_) {
      case Fiber::State::Vacant:
        active_.fetch_sub(1, std::memory_order_relaxed);
        fiber->requestContext_.reset();
        if (pool_.size() < options_.poolLimit) {
          pool_.push_back(fiber);
        } else {
          delete fiber;
          --allocated_;
        }
        return;
      case Fiber::State::Waiting:
        if (afterSuspend_) {
          auto fn = std::move(afterSuspend_);
          afterSuspend_ = nullptr;
          fn(*fiber);
        }
        return;
      case Fiber::State::WaitingImmediate: {
        auto fn = std::move(onManagerStack_);
        onManagerStack_ = nullptr;
        fn();
        continue;  // straight back into the fiber
      }
      default: return;
    }
  }
}

void FiberScheduler::loopUntilNoReady() {
  FiberScheduler* outerManager = std::exchange(tCurrent, this);
  auto outerHook = std::exchange(detail::fiberAwaitHook(), &FiberScheduler::awaitOnFiber);
  maybeRegisterAlternateSignalStack();
  loopPending_ = false;
  for (;;) {
    for (Fiber* f = remoteReady_.exchange(nullptr, std::memory_order_acq_rel); f;) {
      Fiber* next = f->remoteNext_;
      ready_.push_back(f);
      f = next;
    }
    RemoteTask* tasks = remoteTasks_.exchange(nullptr, std::memory_order_acq_rel);
    // The stack holds the newest first; run them in arrival order.
    RemoteTask* ordered = nullptr;
    while (tasks) {
      RemoteTask* next = tasks->next;
      tasks->next = ordered;
      ordered = tasks;
      tasks = next;
    }
    while (ordered) {
      std::unique_ptr<RemoteTask> t(ordered);
      ordered = ordered->next;
      Fiber* fiber = getFiber();
      fiber->func_ = std::move(t->func);
      fiber->requestContext_ = std::move(t->context);
      fiber->state_ = Fiber::State::Ready;
      ready_.push_back(fiber);
    }
    if (ready_.empty()) break;
    while (!ready_.empty()) {
      Fiber* f = ready_.front();
      ready_.pop_front();
      runReadyFiber(f);
    }
  }
  detail::fiberAwaitHook() = outerHook;
  tCurrent = outerManager;
}

}  // namespace drosk::fibers
