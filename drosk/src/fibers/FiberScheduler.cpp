#include "drosk/fibers/FiberScheduler.h"

#include <signal.h>

#include <boost/context/detail/fcontext.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../async/AsyncLog.h"
#include "drosk/ExceptionHolder.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"

#if defined(__SANITIZE_ADDRESS__)
#define DROSK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROSK_FIBER_ASAN 1
#endif
#endif
#ifdef DROSK_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace drosk::fibers {

namespace ctx = boost::context::detail;

namespace {

// Stack use is measured by filling a stack with this word once and later
// counting how much of the fill, from the lowest address up, is intact.
constexpr std::uint64_t kStackPattern = 0x5A17C0DE5A17C0DEull;
// The address sanitizer keeps poisoned red zones around the frames on a
// fiber stack, including frames of the fiber's suspended entry, and
// reports the fill as a bad write; so under it stacks are not filled and
// stack use comes only from the positions fibers suspend at.
#ifdef DROSK_FIBER_ASAN
constexpr bool kFillStacks = false;
#else
constexpr bool kFillStacks = true;
#endif

using Clock = std::chrono::steady_clock;

// The switch path's own calls of the address-sanitizer hooks: nothing at
// all outside a sanitizer build.
#ifdef DROSK_FIBER_ASAN
inline void startSwitch(void** saveFakeStack, const void* stackBottom, std::size_t stackSize) noexcept {
  __sanitizer_start_switch_fiber(saveFakeStack, stackBottom, stackSize);
}
inline void finishSwitch(void* fakeStack, const void** saveStackBottom, std::size_t* saveStackSize) noexcept {
  __sanitizer_finish_switch_fiber(fakeStack, saveStackBottom, saveStackSize);
}
#else
inline void startSwitch(void**, const void*, std::size_t) noexcept {}
inline void finishSwitch(void*, const void**, std::size_t*) noexcept {}
#endif

// The 64-bit ABI only: under x32 the stored resume point is 4 bytes.
#if defined(__x86_64__) && !defined(__ILP32__) && defined(__ELF__)
#define DROSK_FIBER_PUSHED_RETURN 1
// Registers the compiler may keep values in only when AVX-512 is enabled:
// jump_fcontext saves none of them, so the switch clobbers them too.
#if defined(__AVX512F__)
#define DROSK_FIBER_AVX512_CLOBBERS                                                                              \
  , "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",  \
      "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#else
#define DROSK_FIBER_AVX512_CLOBBERS
#endif
// A jump to another context through jump_fcontext, entered with the point
// to come back to pushed by hand rather than by a call. jump_fcontext
// comes back with a jump, never a return, so a call would leave an entry
// on the processor's return-address predictor that nothing takes off: the
// first return on the other side of every switch would then be predicted
// wrong. Entered this way, each side's calls and returns stay paired.
// With `resumePoint`, the address the jump comes back to is stored there
// before the switch. The red zone below the stack pointer is stepped over
// first (by 128 bytes, which keeps the stack's alignment), so the pushed
// address leaves jump_fcontext the stack as a call would.
template <bool kStoreResumePoint>
[[gnu::always_inline]] inline ctx::transfer_t jumpWithPushedReturn(ctx::fcontext_t to, void* data,
                                                                     void** resumePoint) noexcept {
  void* from;
  void* received;
  asm volatile(
      "subq $128, %%rsp\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      ".if %c[store]\n\t"
      "movq %%rax, (%%rcx)\n\t"
      ".endif\n\t"
      "pushq %%rax\n\t"
      "jmp jump_fcontext@PLT\n"
      "1:\n\t"
      "addq $128, %%rsp\n\t"
      : "+D"(to), "+S"(data), "=a"(from), "=d"(received), "+c"(resumePoint)
      : [store] "i"(kStoreResumePoint ? 1 : 0)
      : "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
        "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)",
        "st(4)", "st(5)", "st(6)", "st(7)" DROSK_FIBER_AVX512_CLOBBERS);
  return ctx::transfer_t{from, received};
}
#endif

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

// Small and on every switch: inline here, where all their callers are.
inline void Fiber::raiseStackUse(std::size_t used) noexcept {
  peakStackUse_ = std::max(peakStackUse_, used);
  manager_.highWatermark_ = std::max(manager_.highWatermark_, used);
}

inline void Fiber::linkResumerFrame() noexcept {
  if (!entryFrame_) return;
  entryFrame_[0] = resumerFramePointer_;
  entryFrame_[1] = resumerReturnAddress_;
}

struct FiberAccess {
  // The first entry into a fiber's stack: remember who jumped here.
  static void entry(ctx::transfer_t t) {
    auto* f = static_cast<Fiber*>(t.data);
    finishSwitch(nullptr, &f->callerStackBottom_, &f->callerStackSize_);
    f->caller_ = t.fctx;
    // This frame never returns (the fiber's life loop below does not end),
    // so its own frame record can carry the link to the resumer instead.
    f->entryFrame_ = static_cast<void**>(__builtin_frame_address(0));
    f->linkResumerFrame();
    f->fiberFunc();
  }
};

Fiber::Fiber(FiberScheduler& manager)
    : manager_(manager),
      stackSize_(manager.options_.stackSize),
      stackLimit_(manager.stackAllocator_.allocate(stackSize_)) {
  context_ = ctx::make_fcontext(stackLimit_ + stackSize_, stackSize_, &FiberAccess::entry);
}

Fiber::~Fiber() {
  if (fakeStack_) FiberScheduler::freeFakeStack(fakeStack_);
  FiberScheduler::unpoisonFiberStack(this);
  manager_.stackAllocator_.deallocate(stackLimit_, stackSize_);
}

void Fiber::init(bool recordStackUsed) {
  measureStack_ = recordStackUsed;
  if (!recordStackUsed || stackPatterned_ || !kFillStacks) return;
  if (reinterpret_cast<std::intptr_t>(stackLimit_) % sizeof(std::uint64_t) != 0u)
    async_detail::fatal("drosk/fibers/Fiber",
                        "Check failed: reinterpret_cast<intptr_t>(fiberStackLimit_) % sizeof(uint64_t) == 0u");
  if (stackSize_ % sizeof(std::uint64_t) != 0u)
    async_detail::fatal("drosk/fibers/Fiber", "Check failed: fiberStackSize_ % sizeof(uint64_t) == 0u");
  auto* words = reinterpret_cast<std::uint64_t*>(stackLimit_);
  std::fill(words, words + stackSize_ / sizeof(std::uint64_t), kStackPattern);
  stackPatterned_ = true;
  // The fill overwrote the prepared context (and the frames a pooled fiber
  // left behind): the fiber starts afresh from its entry.
  entryFrame_ = nullptr;
  context_ = ctx::make_fcontext(stackLimit_ + stackSize_, stackSize_, &FiberAccess::entry);
}

void Fiber::measureStackUse() {
  const auto* words = reinterpret_cast<const std::uint64_t*>(stackLimit_);
  const std::size_t n = stackSize_ / sizeof(std::uint64_t);
  std::size_t intact = 0;
  while (intact < n && words[intact] == kStackPattern) ++intact;
  raiseStackUse(stackSize_ - intact * sizeof(std::uint64_t));
  DROSK_VLOG(3) << "Max stack usage: " << manager_.highWatermark_;
  if (!(manager_.highWatermark_ < manager_.options_.stackSize - 64))
    async_detail::fatal("drosk/fibers/Fiber",
                        "Check failed: newHighWatermark < fiberManager_.options_.stackSize - 64 Fiber stack overflow");
}

namespace {
// The line itself, away from the switch path.
[[gnu::cold, gnu::noinline]] void logStackUse(std::size_t used) { DROSK_VLOG(4) << "Stack usage: " << used; }
}  // namespace

void Fiber::recordStackPosition() {
  // The frame address, not a local's: under the address sanitizer locals
  // may live on a heap-allocated fake stack.
  const auto* here = static_cast<const unsigned char*>(__builtin_frame_address(0));
  const auto used = static_cast<std::size_t>(stackLimit_ + stackSize_ - here);
  raiseStackUse(used);
  // The same level test as the line's own, made here so that the line
  // costs nothing while verbose level 4 is off.
  static LogSiteLevelInfo<true> level;
  if (level.check(logging::verboseLevel(4), __FILE__, false, nullptr)) [[unlikely]]
    logStackUse(used);
}

std::optional<Clock::duration> Fiber::getRunningTime() const {
  if (!trackRunTime_) return std::nullopt;
  auto total = runTotal_;
  if (state_ == State::Running &&
      (FiberScheduler::getCurrentFiberScheduler() == &manager_ || manager_.controller_->isInLoopThread()))
    total += Clock::now() - runStart_;
  return total;
}

Fiber::LocalData& Fiber::LocalData::operator=(const LocalData& other) {
  if (this == &other) return *this;
  reset();
  if (!other.data_) return *this;
  data_ = other.copy_(other.data_, buffer_);
  dataSize_ = other.dataSize_;
  dataType_ = other.dataType_;
  copy_ = other.copy_;
  destroy_ = other.destroy_;
  return *this;
}

void Fiber::LocalData::reset() noexcept {
  if (!data_) return;
  destroy_(data_);
  data_ = nullptr;
  dataSize_ = 0;
  dataType_ = nullptr;
}

#ifdef DROSK_FIBER_PUSHED_RETURN
// Inline in the manager's run loop, whose frame spans no switch: the
// record a walk from the fiber goes on to is that loop's frame with the
// point the switch comes back to.
[[gnu::always_inline]] inline void Fiber::activate() {
  resumerFramePointer_ = __builtin_frame_address(0);
  void* fake = nullptr;
  startSwitch(&fake, stackLimit_, stackSize_);
  ctx::transfer_t t = jumpWithPushedReturn<true>(context_, this, &resumerReturnAddress_);
  finishSwitch(fake, nullptr, nullptr);
  context_ = t.fctx;
}
#else
// Kept out of line so that its frame record is that of the code resuming
// the fiber.
[[gnu::noinline]] void Fiber::activate() {
  auto* frame = static_cast<void**>(__builtin_frame_address(0));
  resumerFramePointer_ = frame[0];
  resumerReturnAddress_ = __builtin_return_address(0);
  void* fake = nullptr;
  startSwitch(&fake, stackLimit_, stackSize_);
  ctx::transfer_t t = ctx::jump_fcontext(context_, this);
  finishSwitch(fake, nullptr, nullptr);
  context_ = t.fctx;
}
#endif

// A switch out of a fiber and the switch back in later: inline, so that no
// extra frames lie between the suspending code and the stack switch.
inline void Fiber::deactivate() {
  startSwitch(&fakeStack_, callerStackBottom_, callerStackSize_);
#ifdef DROSK_FIBER_PUSHED_RETURN
  ctx::transfer_t t = jumpWithPushedReturn<false>(caller_, nullptr, nullptr);
#else
  ctx::transfer_t t = ctx::jump_fcontext(caller_, nullptr);
#endif
  finishSwitch(fakeStack_, &callerStackBottom_, &callerStackSize_);
  caller_ = t.fctx;
  linkResumerFrame();
}

void Fiber::fiberFunc() {
  for (;;) {
    if (trackRunTime_) {
      runTotal_ = Clock::duration::zero();
      runStart_ = Clock::now();
    }
    state_ = State::Running;
    try {
      func_();
    } catch (...) {
      manager_.exceptionCallback_(std::current_exception(), "running Fiber func_/resultFunc_");
    }
    if (measureStack_ && stackPatterned_) measureStackUse();
    func_ = nullptr;
    state_ = State::Vacant;
    manager_.running_ = nullptr;
    deactivate();
  }
}

inline void Fiber::preemptNow(State state) {
  // The thread's caught-exception stack and unwinding count are not
  // switched with the fiber: suspending while handling or unwinding an
  // exception would hand them to whatever runs next.
  if (state != State::WaitingImmediate) {
    if (manager_.currentException_ != std::current_exception())
      async_detail::fatal("drosk/fibers/Fiber", "Check failed: fiberManager_.currentException_ == current_exception() ");
    if (manager_.numUncaughtExceptions_ != std::uncaught_exceptions())
      async_detail::fatal("drosk/fibers/Fiber",
                          "Check failed: fiberManager_.numUncaughtExceptions_ == uncaught_exceptions()");
  }
  if (trackRunTime_) {
    const auto now = Clock::now();
    runTotal_ += now - runStart_;
    runStart_ = now;
  }
  state_ = state;
  recordStackPosition();
  manager_.running_ = nullptr;
  deactivate();
  if (trackRunTime_) runStart_ = Clock::now();
  state_ = State::Running;
}

// A suspension through the manager's switch runner: rare, and kept off
// the direct path so that path builds no function object.
[[gnu::noinline, gnu::cold]] void Fiber::preemptThroughRunner(State state) {
  manager_.switchRunner_->run([this, state] { preemptNow(state); });
}

inline void Fiber::preempt(State state) {
  if (manager_.switchRunner_) [[unlikely]] {
    preemptThroughRunner(state);
  } else {
    preemptNow(state);
  }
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
    : FiberScheduler(typeid(void), std::move(controller), options) {}

FiberScheduler::FiberScheduler(const std::type_info& localType, std::unique_ptr<LoopController> controller,
                               Options options)
    : controller_(std::move(controller)),
      options_(options),
      stackAllocator_(options.guardPages),
      localType_(&localType) {
  options_.stackSize *= options_.stackScale;
  options_.stackScale = 1;
  exceptionCallback_ = &FiberScheduler::defaultExceptionCallback;
  ForkHooks::registerHandler(
      this, [] { return true; }, [] {}, [this] { dropLostDriversRun(); });
  acquireGuardPageSignalHandler();
  controller_->setFiberScheduler(this);
}

FiberScheduler::~FiberScheduler() {
  ForkHooks::unregisterHandler(this);
  // Off the controller's timer before the controller (and its timer) goes.
  resizer_.cancelTimeout();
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

bool FiberScheduler::fillsStacksToMeasure() noexcept { return kFillStacks; }

void FiberScheduler::defaultExceptionCallback(std::exception_ptr e, std::string_view context) {
  const auto text = describeException(e);
  async_detail::log('E', "drosk/fibers/FiberScheduler", "Exception thrown in FiberScheduler with context '",
                    context, "': ", std::string_view(text.data(), text.size()));
}

#ifdef DROSK_FIBER_ASAN
void FiberScheduler::registerStartSwitchStackWithAsan(void** saveFakeStack, const void* stackBottom,
                                                      std::size_t stackSize) noexcept {
  __sanitizer_start_switch_fiber(saveFakeStack, stackBottom, stackSize);
}

void FiberScheduler::registerFinishSwitchStackWithAsan(void* fakeStack, const void** saveStackBottom,
                                                       std::size_t* saveStackSize) noexcept {
  __sanitizer_finish_switch_fiber(fakeStack, saveStackBottom, saveStackSize);
}

void FiberScheduler::freeFakeStack(void* fakeStack) noexcept {
  // A fake stack goes only when a switch leaves it for good: adopt it as
  // if switching to its fiber, leave it with no place to save it, and
  // come back to this stack's own.
  void* ownFakeStack = nullptr;
  const void* bottom = nullptr;
  std::size_t size = 0;
  registerStartSwitchStackWithAsan(&ownFakeStack, nullptr, 0);
  registerFinishSwitchStackWithAsan(fakeStack, &bottom, &size);
  registerStartSwitchStackWithAsan(nullptr, bottom, size);
  registerFinishSwitchStackWithAsan(ownFakeStack, nullptr, nullptr);
}

void FiberScheduler::unpoisonFiberStack(const Fiber* fiber) noexcept {
  ASAN_UNPOISON_MEMORY_REGION(fiber->stackLimit_, fiber->stackSize_);
}
#else
void FiberScheduler::registerStartSwitchStackWithAsan(void**, const void*, std::size_t) noexcept {}
void FiberScheduler::registerFinishSwitchStackWithAsan(void*, const void**, std::size_t*) noexcept {}
void FiberScheduler::freeFakeStack(void*) noexcept {}
void FiberScheduler::unpoisonFiberStack(const Fiber*) noexcept {}
#endif

void FiberScheduler::maybeRegisterAlternateSignalStack() {
  struct AlternateSignalStackTag {};
  PerThreadSingleton<AlternateSignalStack, AlternateSignalStackTag>::get();
}

Fiber* FiberScheduler::getFiber() {
  if (options_.poolTrimPeriodMs != 0 && !resizerScheduled_) {
    resizer_.run();
    resizerScheduled_ = true;
  }
  Fiber* f;
  if (!pool_.empty()) {
    f = pool_.back();
    pool_.pop_back();
  } else {
    f = new Fiber(*this);
    ++allocated_;
  }
  const std::size_t active = active_.fetch_add(1, std::memory_order_relaxed) + 1;
  peakActiveLastPeriod_ = std::max(peakActiveLastPeriod_, active);
  ++taskCounter_;
  f->trackRunTime_ = false;
  f->init(options_.measureEvery != 0 && taskCounter_ % options_.measureEvery == 0);
  return f;
}

void FiberScheduler::doFibersPoolResizing() {
  while (allocated_ > peakActiveLastPeriod_ && pool_.size() > options_.poolLimit) {
    delete pool_.back();
    pool_.pop_back();
    --allocated_;
  }
  peakActiveLastPeriod_ = active_.load(std::memory_order_relaxed);
}

void FiberScheduler::FibersPoolResizer::run() {
  manager_.doFibersPoolResizing();
  if (TimerWheel* timer = manager_.controller_->timer()) {
    RequestContextScopeGuard noContext{std::shared_ptr<RequestContext>()};
    timer->scheduleTimeout(this, std::chrono::milliseconds(manager_.options_.poolTrimPeriodMs));
  }
}

void FiberScheduler::addTask(Func f, TaskOptions taskOptions) {
  Fiber* fiber = getFiber();
  fiber->trackRunTime_ = taskOptions.trackRunTime;
  if (currentFiber_) fiber->localData_ = currentFiber_->localData_;
  fiber->func_ = std::move(f);
  fiber->requestContext_ = RequestContext::saveContext();
  fiber->state_ = Fiber::State::Ready;
  readyInsert(fiber);
}

void FiberScheduler::addTaskRemote(Func f) {
  auto* task = new RemoteTask{std::move(f), nullptr, RequestContext::saveContext(), nullptr};
  FiberScheduler* m = detail::currentFiberScheduler();
  if (m && m->currentFiber_ && *m->localType_ == *localType_)
    task->localData = std::make_unique<Fiber::LocalData>(m->currentFiber_->localData_);
  RemoteTask* head = remoteTasks_.load(std::memory_order_acquire);
  do {
    task->next = head;
  } while (!remoteTasks_.compare_exchange_weak(head, task, std::memory_order_acq_rel, std::memory_order_acquire));
  if (!head) scheduleRemoteLoop();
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
  if (!head) scheduleRemoteLoop();
}

void FiberScheduler::scheduleRemoteLoop() {
  // Counted before the request, so the run it brings (which starts after
  // the request is made) always sees and clears it.
  remotePending_.fetch_add(1, std::memory_order_acq_rel);
  controller_->scheduleThreadSafe();
}

bool FiberScheduler::hasTasks() const noexcept {
  return active_.load(std::memory_order_acquire) > 0 || remoteReady_.load(std::memory_order_acquire) ||
         remoteTasks_.load(std::memory_order_acquire) || remotePending_.load(std::memory_order_acquire) > 0;
}

bool FiberScheduler::awaitOnFiber(Baton& baton) {
  FiberScheduler* m = detail::currentFiberScheduler();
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

void FiberScheduler::suspendForManagerStack() { running_->preempt(Fiber::State::WaitingImmediate); }

// The request-context switches around a fiber's run, out of the run loop.
[[gnu::noinline]] std::shared_ptr<RequestContext> FiberScheduler::enterFiberContext(Fiber& fiber) {
  return RequestContext::setContext(std::move(fiber.requestContext_));
}

[[gnu::noinline]] void FiberScheduler::leaveFiberContext(Fiber& fiber, std::shared_ptr<RequestContext> outer) {
  fiber.requestContext_ = RequestContext::setContext(std::move(outer));
}

// The fiber installed a context of its own while the thread's was current:
// the fiber keeps it and the thread gets its own back.
[[gnu::noinline]] void FiberScheduler::keepFiberContext(Fiber& fiber) {
  fiber.requestContext_ = RequestContext::setContext(std::shared_ptr<RequestContext>(fiber.requestContext_));
}

void FiberScheduler::runReadyFiber(Fiber* fiber) {
  Fiber* outerFiber = std::exchange(currentFiber_, fiber);
  struct RestoreCurrent {
    Fiber*& slot;
    Fiber* value;
    ~RestoreCurrent() { slot = value; }
  } restore{currentFiber_, outerFiber};
  // The thread's exception state cannot change between the runs below:
  // what runs on this stack in between (the manager-stack function) has
  // returned by the time the fiber is switched in again.
  currentException_ = std::current_exception();
  numUncaughtExceptions_ = std::uncaught_exceptions();
  RequestContext::StaticContext& contexts = RequestContext::getStaticContext();
  for (;;) {
    running_ = fiber;
    fiber->state_ = Fiber::State::Running;
    {
      ExecutionObserverScopeGuard guard(&observers_, fiber, ExecutionObserver::CallbackType::Loop);
      // Switching to the context already current changes nothing, so the
      // switch (and the one back) is made only when the fiber's context
      // differs from the thread's, or the fiber changed it meanwhile.
      RequestContext* const outerRaw = contexts.requestContext.get();
      if (fiber->requestContext_.get() != outerRaw) [[unlikely]] {
        std::shared_ptr<RequestContext> outer = enterFiberContext(*fiber);
        fiber->activate();
        leaveFiberContext(*fiber, std::move(outer));
      } else {
        fiber->activate();
        if (contexts.requestContext.get() != outerRaw) [[unlikely]] keepFiberContext(*fiber);
      }
    }
    running_ = nullptr;
    switch (fiber->state_) {
      case Fiber::State::Vacant:
        active_.fetch_sub(1, std::memory_order_relaxed);
        fiber->requestContext_.reset();
        fiber->localData_.reset();
        // With periodic shrinking the pool keeps every fiber until the
        // resizer finds it idle for a whole period.
        if (pool_.size() < options_.poolLimit || options_.poolTrimPeriodMs != 0) {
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
        // Run in place and emptied afterwards, also when it throws. The
        // job is trivially destructible (see runOnManagerStack), so it is
        // emptied without a call to destroy it.
        struct Clear {
          Function<void()>& fn;
          ~Clear() { ::new (static_cast<void*>(&fn)) Function<void()>; }
        } clear{onManagerStack_};
        onManagerStack_();
        continue;  // straight back into the fiber
      }
      default: return;
    }
  }
}

void FiberScheduler::dropLostDriversRun() noexcept {
  const pthread_t driver = driver_.load(std::memory_order_acquire);
  if (pthread_equal(driver, pthread_t{}) || pthread_equal(driver, ::pthread_self())) return;
  driver_.store(pthread_t{}, std::memory_order_release);
  if (running_ == nullptr) return;
  // Its context is saved nowhere the child can switch to: the fiber (and
  // its stack) is left as it is, never run, reused or freed.
  running_ = nullptr;
  currentFiber_ = nullptr;
  active_.fetch_sub(1, std::memory_order_relaxed);
  afterSuspend_ = nullptr;
  ::new (static_cast<void*>(&onManagerStack_)) Function<void()>;  // a job of the lost fiber's frame
}

void FiberScheduler::loopUntilNoReady() {
  const pthread_t outerDriver = driver_.exchange(::pthread_self(), std::memory_order_acq_rel);
  auto& current = detail::CurrentFiberSchedulerSlot::get();
  FiberScheduler* outerManager = std::exchange(current.manager, this);
  auto outerHook = std::exchange(detail::fiberAwaitHook(), &FiberScheduler::awaitOnFiber);
  maybeRegisterAlternateSignalStack();
  loopPending_ = false;
  for (;;) {
    // Cleared before the queues are taken in: a request made after this
    // point is followed by a run of its own, which clears it again.
    remotePending_.store(0, std::memory_order_release);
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
      if (t->localData) fiber->localData_ = *t->localData;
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
  current.manager = outerManager;
  driver_.store(outerDriver, std::memory_order_release);
}

}  // namespace drosk::fibers
