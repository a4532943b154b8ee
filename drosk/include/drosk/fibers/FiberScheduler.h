// Fibers: tasks with stacks of their own that can suspend in the middle
// (waiting on a fibers::Baton) and be resumed later, on the same thread,
// by their manager. A manager owns the fibers of one thread, keeps a pool
// of idle ones, accepts tasks from any thread and is driven by a loop
// controller that its owner supplies. Each fiber may carry one value of
// the manager's fiber-local type, copied into the tasks it spawns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>
#include <memory>
#include <optional>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "drosk/concurrency/PerThreadSingleton.h"
#include "drosk/Function.h"
#include "drosk/Hash.h"
#include "drosk/Try.h"
#include "drosk/executors/ExecutionObserver.h"
#include "drosk/executors/Executor.h"
#include "drosk/fibers/Baton.h"
#include "drosk/fibers/GuardPageAllocator.h"
#include "drosk/futures/Future.h"
#include "drosk/io/async/RequestContext.h"
#include "drosk/io/async/TimerWheel.h"

namespace drosk::fibers {

class FiberScheduler;

namespace detail {
// The manager running on this thread, or null: a per-thread slot whose
// fast path, once the thread has one, is a read of a thread-local pointer.
struct CurrentFiberScheduler {
  FiberScheduler* manager = nullptr;
};
struct CurrentFiberSchedulerTag {};
using CurrentFiberSchedulerSlot = PerThreadSingleton<CurrentFiberScheduler, CurrentFiberSchedulerTag>;
inline FiberScheduler* currentFiberScheduler() noexcept {
  auto* slot = CurrentFiberSchedulerSlot::try_get();
  return slot ? slot->manager : nullptr;
}
}  // namespace detail

class LoopController {
 public:
  virtual ~LoopController() = default;
  virtual void setFiberScheduler(FiberScheduler* manager) = 0;
  // A loop run, asked from the loop thread.
  virtual void schedule() = 0;
  // A loop run, asked from any thread.
  virtual void scheduleThreadSafe() = 0;
  virtual bool isInLoopThread() const = 0;
  // The wheel timer the manager may schedule its periodic work on, or null.
  virtual TimerWheel* timer() { return nullptr; }
};

// Runs a fiber's suspension for the manager, e.g. inside a guard of its own.
class InlineFunctionRunner {
 public:
  virtual ~InlineFunctionRunner() = default;
  virtual void run(Function<void()> func) = 0;
};

// Selects the fiber-local data type of a manager.
template <class T>
struct LocalType {};

// Drives a manager on the thread that calls loop(), sleeping while there
// is nothing to run, until stop().
class SimpleLoopController : public LoopController {
 public:
  void setFiberScheduler(FiberScheduler* manager) override { manager_ = manager; }
  void schedule() override { scheduleThreadSafe(); }
  void scheduleThreadSafe() override;
  bool isInLoopThread() const override;
  void loop();
  void stop();

 private:
  FiberScheduler* manager_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::atomic<std::uint64_t> loopThread_{0};
};

class Fiber {
 public:
  enum class State : std::uint8_t { Vacant = 0, Ready = 2, Running = 3, Waiting = 4, WaitingImmediate = 5 };

  // One value of any type: in a 128-byte buffer when it fits, else on the
  // heap. Copies are deep.
  class LocalData {
   public:
    LocalData() noexcept = default;
    LocalData(const LocalData& other) { *this = other; }
    LocalData& operator=(const LocalData& other);
    ~LocalData() { reset(); }
    void reset() noexcept;
    bool empty() const noexcept { return data_ == nullptr; }

    // The value, made by default construction on first use.
    template <class T>
    T& get() {
      if (!data_) emplace<T>();
      return *static_cast<T*>(data_);
    }

   private:
    static constexpr std::size_t kBufferSize = 128;
    template <class T>
    static constexpr bool fitsInline() {
      return sizeof(T) <= kBufferSize && alignof(T) <= alignof(std::max_align_t);
    }
    template <class T>
    void emplace();

    alignas(std::max_align_t) unsigned char buffer_[kBufferSize];
    void* data_ = nullptr;
    std::size_t dataSize_ = 0;
    const std::type_info* dataType_ = nullptr;
    // Copies src into `inlineBuffer` (when the type fits it) or onto the heap.
    void* (*copy_)(const void* src, void* inlineBuffer) = nullptr;
    void (*destroy_)(void* p) noexcept = nullptr;
  };

  State state() const noexcept { return state_; }
  // Makes a waiting fiber ready again (any thread).
  void resume();
  // The time this task has been running, not counting the time it was
  // suspended; present only for tasks added with trackRunTime.
  std::optional<std::chrono::steady_clock::duration> getRunningTime() const;
  // The most stack this fiber was seen to use.
  std::size_t peakStackUse() const noexcept { return peakStackUse_; }
  // The fiber's stack: its lowest address and its size (a stack walker
  // tells by it when a walk leaves the fiber).
  const unsigned char* stackLimit() const noexcept { return stackLimit_; }
  std::size_t stackSize() const noexcept { return stackSize_; }

 private:
  friend class FiberScheduler;
  friend struct FiberAccess;
  explicit Fiber(FiberScheduler& manager);
  ~Fiber();
  void init(bool recordStackUsed);
  void fiberFunc();
  void activate();
  void deactivate();
  void preempt(State state);
  void preemptNow(State state);
  void preemptThroughRunner(State state);
  void recordStackPosition();
  void measureStackUse();
  void raiseStackUse(std::size_t used) noexcept;
  // Points the outermost frame of the fiber at the frame that resumed it.
  void linkResumerFrame() noexcept;

  State state_ = State::Vacant;
  bool trackRunTime_ = false;
  bool measureStack_ = false;
  bool stackPatterned_ = false;
  FiberScheduler& manager_;
  std::size_t stackSize_;
  std::size_t peakStackUse_ = 0;
  unsigned char* stackLimit_;
  void* context_ = nullptr;
  void* caller_ = nullptr;
  // The frame record (saved frame pointer, return address) of the fiber's
  // outermost frame, and what the frame that resumed it last had there:
  // copied into the record at every resumption, a frame-pointer walk goes
  // on from the fiber into the code that runs it.
  void** entryFrame_ = nullptr;
  void* resumerFramePointer_ = nullptr;
  void* resumerReturnAddress_ = nullptr;
  // Address-sanitizer bookkeeping of the stack switches.
  void* fakeStack_ = nullptr;
  const void* callerStackBottom_ = nullptr;
  std::size_t callerStackSize_ = 0;
  std::shared_ptr<RequestContext> requestContext_;
  Function<void()> func_;
  std::chrono::steady_clock::time_point runStart_;
  std::chrono::steady_clock::duration runTotal_{};
  Fiber* remoteNext_ = nullptr;
  LocalData localData_;
};

class FiberScheduler : public Executor {
 public:
  struct Options {
    std::size_t stackSize = 64 * 1024;
    std::size_t stackScale = 1;
    std::size_t measureEvery = 0;
    std::size_t poolLimit = 1000;
    std::size_t guardPages = 1;
    std::uint32_t poolTrimPeriodMs = 0;

    friend bool operator==(const Options&, const Options&) = default;
    // The six fields hashed as one tuple.
    std::size_t hash() const noexcept {
      return TupleHasher<5, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::uint32_t>()(
          std::tuple(stackSize, stackScale, measureEvery, poolLimit, guardPages, poolTrimPeriodMs));
    }
  };
  // Options with their hash computed once, as a token that tells managers
  // of equal options apart cheaply (for instance as the key of a table of
  // managers).
  struct FrozenOptions {
    explicit FrozenOptions(Options o) noexcept : options(o), token(o.hash()) {}
    Options options;
    std::size_t token;
    friend bool operator==(const FrozenOptions& a, const FrozenOptions& b) noexcept {
      return a.token == b.token && a.options == b.options;
    }
  };
  struct TaskOptions {
    // Keep the task's running time (Fiber::getRunningTime).
    bool trackRunTime = false;
  };
  using ExceptionCallback = Function<void(std::exception_ptr, std::string_view)>;

  explicit FiberScheduler(std::unique_ptr<LoopController> controller);
  FiberScheduler(std::unique_ptr<LoopController> controller, Options options);
  // A manager whose fibers carry a value of type T (see local()).
  template <class T>
  FiberScheduler(LocalType<T>, std::unique_ptr<LoopController> controller, Options options)
      : FiberScheduler(typeid(T), std::move(controller), options) {}
  template <class T>
  FiberScheduler(LocalType<T> type, std::unique_ptr<LoopController> controller)
      : FiberScheduler(type, std::move(controller), Options()) {}
  ~FiberScheduler() override;

  // The manager running on the calling thread, or null.
  static FiberScheduler* getCurrentFiberScheduler() noexcept { return detail::currentFiberScheduler(); }

  // Any thread.
  void add(Func f) override { addTaskRemote(std::move(f)); }
  void addTaskRemote(Func f);
  // The loop thread. A task added from a fiber gets a copy of its local data.
  void addTask(Func f) { addTask(std::move(f), TaskOptions()); }
  void addTask(Func f, TaskOptions taskOptions);
  // Runs every ready fiber and queued task until none is left.
  void loopUntilNoReady();
  // Whether anything is left to run: an active fiber, a remote task or
  // fiber not yet taken in, or a loop run asked from another thread that
  // has not begun.
  bool hasTasks() const noexcept;
  // Whether a loop run asked from another thread has not begun yet.
  bool isRemoteScheduled() const noexcept { return remotePending_.load(std::memory_order_acquire) > 0; }

  // On a fiber: runs f on the manager's own stack and gives back its
  // result (or rethrows its exception); elsewhere calls f directly.
  template <class F>
  auto runOnCallerStack(F&& f);

  // The calling fiber's value of type T when the current manager's local
  // type is T; elsewhere the calling thread's own value.
  template <class T>
  static T& local();

  LoopController& loopController() noexcept { return *controller_; }
  std::size_t fibersAllocated() const noexcept { return allocated_; }
  std::size_t fibersPoolSize() const noexcept { return pool_.size(); }
  // The most stack any fiber of this manager was seen to use.
  std::size_t stackHighWatermark() const noexcept { return highWatermark_; }
  // Whether pooled stacks are filled with a pattern to measure their use.
  static bool fillsStacksToMeasure() noexcept;
  bool onFiber() const noexcept { return running_ != nullptr; }
  // The fiber whose task runs now (also while it runs on the caller's stack).
  Fiber* currentFiber() const noexcept { return currentFiber_; }
  void setExceptionCallback(ExceptionCallback cb) { exceptionCallback_ = std::move(cb); }
  // Suspensions run through the runner; null runs them directly.
  void setPreemptRunner(InlineFunctionRunner* runner) noexcept { switchRunner_ = runner; }
  // Frees idle fibers above the pool limit while more exist than were
  // active at once since the previous call.
  void doFibersPoolResizing();
  static void defaultExceptionCallback(std::exception_ptr e, std::string_view context);

  // The address sanitizer's view of stack switches; outside a sanitizer
  // build they do nothing. A switch begins with the start hook (saving the
  // current fake stack into *saveFakeStack, or, with null, letting the
  // current one go because that stack is done for) and ends, on the new
  // stack, with the finish hook (adopting fakeStack, and giving back the
  // bounds of the stack that was left).
  static void registerStartSwitchStackWithAsan(void** saveFakeStack, const void* stackBottom,
                                               std::size_t stackSize) noexcept;
  static void registerFinishSwitchStackWithAsan(void* fakeStack, const void** saveStackBottom,
                                                std::size_t* saveStackSize) noexcept;
  // Releases the fake stack of a fiber that will never run again.
  static void freeFakeStack(void* fakeStack) noexcept;
  // Clears what the frames left on a fiber's stack marked unaddressable,
  // before the stack is handed to another fiber.
  static void unpoisonFiberStack(const Fiber* fiber) noexcept;

  void addObserver(ExecutionObserver* o) { observers_.push_back(*o); }
  void removeObserver(ExecutionObserver* o) { observers_.erase(observers_.iterator_to(*o)); }
  ExecutionObserverList& getObserverList() noexcept { return observers_; }

  const Options& options() const noexcept { return options_; }

 private:
  friend class Fiber;
  struct RemoteTask {
    Func func;
    std::unique_ptr<Fiber::LocalData> localData;
    std::shared_ptr<RequestContext> context;
    RemoteTask* next = nullptr;
  };

  // Shrinks the pool every poolTrimPeriodMs on the controller's timer.
  class FibersPoolResizer final : public TimerWheel::Callback {
   public:
    explicit FibersPoolResizer(FiberScheduler& manager) noexcept : manager_(manager) {}
    void run();
    void timeoutExpired() override { run(); }
    void callbackCanceled() override {}

   private:
    FiberScheduler& manager_;
  };

  FiberScheduler(const std::type_info& localType, std::unique_ptr<LoopController> controller, Options options);
  template <class T>
  static T& threadLocal() {
    thread_local T value{};
    return value;
  }
  Fiber* getFiber();
  void runReadyFiber(Fiber* fiber);
  static std::shared_ptr<RequestContext> enterFiberContext(Fiber& fiber);
  static void leaveFiberContext(Fiber& fiber, std::shared_ptr<RequestContext> outer);
  static void keepFiberContext(Fiber& fiber);
  void remoteReadyInsert(Fiber* fiber);
  // Asks the controller for a loop run from any thread, counting it.
  void scheduleRemoteLoop();
  void readyInsert(Fiber* fiber);
  // Stores the job as the manager-stack function and suspends the running
  // fiber until the manager has run it. The job refers to the caller's
  // frame only, so it is built in place and later forgotten rather than
  // moved in and destroyed.
  template <class Job>
  void runOnManagerStack(Job&& job);
  void suspendForManagerStack();
  static bool awaitOnFiber(Baton& baton);
  void maybeRegisterAlternateSignalStack();
  // In a forked child, on its one thread: a fiber that a thread the child
  // lacks was running is gone with that thread, and no longer counted.
  void dropLostDriversRun() noexcept;

  std::unique_ptr<LoopController> controller_;
  Options options_;
  GuardPageAllocator stackAllocator_;
  Fiber* running_ = nullptr;
  // The thread in loopUntilNoReady, none outside it.
  std::atomic<pthread_t> driver_{};
  std::deque<Fiber*> ready_;
  std::vector<Fiber*> pool_;
  std::size_t allocated_ = 0;
  std::atomic<std::size_t> active_{0};
  std::size_t taskCounter_ = 0;
  std::size_t peakActiveLastPeriod_ = 0;
  std::size_t highWatermark_ = 0;
  Fiber* currentFiber_ = nullptr;
  InlineFunctionRunner* switchRunner_ = nullptr;
  // The thread's exception state when a fiber was switched in: a fiber may
  // not suspend with any other.
  std::exception_ptr currentException_;
  int numUncaughtExceptions_ = 0;
  FibersPoolResizer resizer_{*this};
  bool resizerScheduled_ = false;
  const std::type_info* localType_;
  bool loopPending_ = false;
  Function<void(Fiber&)> afterSuspend_;
  Function<void()> onManagerStack_;
  ExceptionCallback exceptionCallback_;
  ExecutionObserverList observers_;
  std::atomic<Fiber*> remoteReady_{nullptr};
  std::atomic<RemoteTask*> remoteTasks_{nullptr};
  // Loop runs asked from other threads (for a remote task or fiber) since
  // the loop last took in the remote queues.
  std::atomic<std::size_t> remotePending_{0};
};

template <class T>
void Fiber::LocalData::emplace() {
  static_assert(std::is_nothrow_destructible_v<T>, "fiber-local data must not throw from its destructor");
  if constexpr (fitsInline<T>()) {
    data_ = new (buffer_) T();
    copy_ = [](const void* src, void* inlineBuffer) -> void* { return new (inlineBuffer) T(*static_cast<const T*>(src)); };
    destroy_ = [](void* p) noexcept { static_cast<T*>(p)->~T(); };
  } else {
    data_ = new T();
    copy_ = [](const void* src, void*) -> void* { return new T(*static_cast<const T*>(src)); };
    destroy_ = [](void* p) noexcept { delete static_cast<T*>(p); };
  }
  dataSize_ = sizeof(T);
  dataType_ = &typeid(T);
}

template <class T>
T& FiberScheduler::local() {
  FiberScheduler* m = getCurrentFiberScheduler();
  if (m && m->currentFiber_ && *m->localType_ == typeid(T)) return m->currentFiber_->localData_.get<T>();
  return threadLocal<T>();
}

template <class Job>
void FiberScheduler::runOnManagerStack(Job&& job) {
  using J = std::decay_t<Job>;
  static_assert(std::is_trivially_copyable_v<J> && std::is_trivially_destructible_v<J> &&
                    drosk::detail::function::kIsInSitu<J>,
                "a manager-stack job holds references only");
  // The slot is empty here (the manager empties it after every run), and
  // an empty Function owns nothing: building over it loses nothing.
  ::new (static_cast<void*>(&onManagerStack_)) Function<void()>(std::forward<Job>(job));
  suspendForManagerStack();
}

template <class F>
auto FiberScheduler::runOnCallerStack(F&& f) {
  using R = std::invoke_result_t<F>;
  FiberScheduler* m = getCurrentFiberScheduler();
  if (!m || !m->running_) return f();
  std::optional<decltype(makeTryWith(f))> result;
  m->runOnManagerStack([&] { result.emplace(makeTryWith(f)); });
  if constexpr (std::is_void_v<R>) {
    result->value();
  } else {
    return std::move(*result).value();
  }
}

}  // namespace drosk::fibers

template <>
struct std::hash<drosk::fibers::FiberScheduler::Options> {
  std::size_t operator()(const drosk::fibers::FiberScheduler::Options& o) const noexcept { return o.hash(); }
};
