// Fibers: tasks with stacks of their own that can suspend in the middle
// (waiting on a fibers::Baton) and be resumed later, on the same thread,
// by their manager. A manager owns the fibers of one thread, keeps a pool
// of idle ones, accepts tasks from any thread and is driven by a loop
// controller that its owner supplies.
#pragma once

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
#include <string_view>
#include <vector>

#include "drosk/Function.h"
#include "drosk/Try.h"
#include "drosk/executors/ExecutionObserver.h"
#include "drosk/executors/Executor.h"
#include "drosk/fibers/Baton.h"
#include "drosk/fibers/GuardPageAllocator.h"
#include "drosk/futures/Future.h"
#include "drosk/io/async/RequestContext.h"

namespace drosk::fibers {

class FiberScheduler;

class LoopController {
 public:
  virtual ~LoopController() = default;
  virtual void setFiberScheduler(FiberScheduler* manager) = 0;
  // A loop run, asked from the loop thread.
  virtual void schedule() = 0;
  // A loop run, asked from any thread.
  virtual void scheduleThreadSafe() = 0;
  virtual bool isInLoopThread() const = 0;
};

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

  State state() const noexcept { return state_; }
  // Makes a waiting fiber ready again (any thread).
  void resume();

 private:
  friend class FiberScheduler;
  friend struct FiberAccess;
  explicit Fiber(FiberScheduler& manager);
  ~Fiber();
  void fiberFunc();
  void activate();
  void deactivate();
  void preempt(State state);

  State state_ = State::Vacant;
  FiberScheduler& manager_;
  std::size_t stackSize_;
  unsigned char* stackLimit_;
  void* context_ = nullptr;
  void* caller_ = nullptr;
  // Address-sanitizer bookkeeping of the stack switches.
  void* fakeStack_ = nullptr;
  const void* callerStackBottom_ = nullptr;
  std::size_t callerStackSize_ = 0;
  std::shared_ptr<RequestContext> requestContext_;
  Function<void()> func_;
  Fiber* remoteNext_ = nullptr;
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
  };
  using ExceptionCallback = Function<void(std::exception_ptr, std::string_view)>;

  explicit FiberScheduler(std::unique_ptr<LoopController> controller);
  FiberScheduler(std::unique_ptr<LoopController> controller, Options options);
  ~FiberScheduler() override;

  // The manager running on the calling thread, or null.
  static FiberScheduler* getCurrentFiberScheduler() noexcept;

  // Any thread.
  void add(Func f) override { addTaskRemote(std::move(f)); }
  void addTaskRemote(Func f);
  // The loop thread.
  void addTask(Func f);
  // Runs every ready fiber and queued task until none is left.
  void loopUntilNoReady();
  bool hasTasks() const noexcept;

  // On a fiber: runs f on the manager's own stack and gives back its
  // result (or rethrows its exception); elsewhere calls f directly.
  template <class F>
  auto runOnCallerStack(F&& f);

  LoopController& loopController() noexcept { return *controller_; }
  std::size_t fibersAllocated() const noexcept { return allocated_; }
  std::size_t fibersPoolSize() const noexcept { return pool_.size(); }
  bool onFiber() const noexcept { return running_ != nullptr; }
  void setExceptionCallback(ExceptionCallback cb) { exceptionCallback_ = std::move(cb); }
  static void defaultExceptionCallback(std::exception_ptr e, std::string_view context);

  void addObserver(ExecutionObserver* o) { observers_.push_back(*o); }
  void removeObserver(ExecutionObserver* o) { observers_.erase(observers_.iterator_to(*o)); }
  ExecutionObserverList& getObserverList() noexcept { return observers_; }

  const Options& options() const noexcept { return options_; }

 private:
  friend class Fiber;
  struct RemoteTask {
    Func func;
    std::shared_ptr<RequestContext> context;
    RemoteTask* next = nullptr;
  };

  Fiber* getFiber();
  void runReadyFiber(Fiber* fiber);
  void remoteReadyInsert(Fiber* fiber);
  void readyInsert(Fiber* fiber);
  void runOnManagerStack(Function<void()> fn);
  static bool awaitOnFiber(Baton& baton);
  void maybeRegisterAlternateSignalStack();

  std::unique_ptr<LoopController> controller_;
  Options options_;
  GuardPageAllocator stackAllocator_;
  Fiber* running_ = nullptr;
  std::deque<Fiber*> ready_;
  std::vector<Fiber*> pool_;
  std::size_t allocated_ = 0;
  std::atomic<std::size_t> active_{0};
  bool loopPending_ = false;
  Function<void(Fiber&)> afterSuspend_;
  Function<void()> onManagerStack_;
  ExceptionCallback exceptionCallback_;
  ExecutionObserverList observers_;
  std::atomic<Fiber*> remoteReady_{nullptr};
  std::atomic<RemoteTask*> remoteTasks_{nullptr};
};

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
