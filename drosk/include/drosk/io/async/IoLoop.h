// The single-threaded event loop of the library.
//
// An IoLoop wraps one libevent base (through IoLoopBackendBase), runs I/O
// handlers and timeouts, runs callbacks queued for the current or next
// turn, and accepts work from other threads through a lock-free queue. At
// most one thread drives a loop at a time; every handler, timeout and
// callback bound to it is touched only on that thread. Other threads hand
// work over with runInIoLoopThread, runInIoLoopThreadAlwaysEnqueue,
// runInIoLoopThreadAndWait, add or terminateLoopSoon.
//
// Each turn: before-loop callbacks, one pass of the event library (blocking
// only when no loop callbacks are pending), loop callbacks (bounded by the
// callback time slice when one is set), after-loop callbacks. Keep-alive
// tokens keep loopForever and the destructor running while some party still
// intends to post work.
//
// In a forked child the loop is the child's own: the forking thread, when
// it drove the loop, goes on driving it; when a thread the child lacks
// drove it, any thread of the child may take it over, and finds every
// handler and timeout registered at the fork (a handler or a timeout that
// lost thread was running at the fork is not resumed). What the loop cannot
// carry over (an event that other code added to its base itself, a backend
// of another kind) makes that first drive end the process, naming why.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "drosk/Function.h"
#include "drosk/container/Chunked.h"
#include "drosk/io/async/EventHandler.h"
#include "drosk/executors/ExecutionObserver.h"
#include "drosk/executors/Executor.h"
#include "drosk/executors/WorkerProvider.h"
#include "drosk/io/async/RequestContext.h"
#include "drosk/io/async/TimeoutManager.h"
#include "drosk/io/async/TimerWheel.h"
#include "drosk/synchronization/ForkAwareMutex.h"
#include "drosk/synchronization/SharedMutex.h"

namespace drosk {

class IoLoopAtomicNotificationQueue;
class VirtualIoLoop;
namespace detail {
class IoLoopLocalBase;
}

// Watches a loop's turns. Every getSampleRate() turns (every turn when the
// rate is 0 or 1) a loop that measures its time reports the last turn's busy
// time (from its first handled work to the end of the turn) and idle time
// (from the end of the turn before to that first work), in microseconds, on
// the loop's thread, under the request context of whoever drives the loop.
class IoLoopObserver {
 public:
  virtual ~IoLoopObserver() = default;
  virtual std::uint32_t getSampleRate() const = 0;
  virtual void loopSample(std::int64_t busyTime, std::int64_t idleTime) = 0;
};

class IoLoop : public TimeoutManager,
               public DrivableExecutor,
               public IOExecutor,
               public SequencedExecutor,
               public ScheduledExecutor,
               public GetThreadIdCollector {
 public:
  using Func = Function<void()>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    bool disableTimeMeasurement = false;
    // Empty: the default libevent backend.
    std::function<std::unique_ptr<IoLoopBackendBase>()> backendFactory;
    std::chrono::milliseconds tickInterval{TimerWheel::DEFAULT_TICK_INTERVAL};
    // 0: no limit; otherwise the budget of one loop-callback pass and of one
    // turn's cross-thread tasks.
    std::chrono::milliseconds callbackTimeSlice{0};
  };

  enum class LoopStatus { kDone = 0, kError = 1, kSuspended = 2 };
  struct LoopOptions {
    bool ignoreKeepAlive = false;
    bool allowSuspension = false;
  };
  struct LoopPollOptions {
    bool nonBlocking = false;
  };

  // A callback run once on a later turn (or later in this one). Destroying a
  // queued callback unlinks it.
  class LoopCallback {
   public:
    virtual ~LoopCallback() = default;
    virtual void runLoopCallback() = 0;
    void cancelLoopCallback() noexcept {
      context_.reset();
      hook_.unlink();
    }
    bool isLoopCallbackScheduled() const noexcept { return hook_.is_linked(); }

   private:
    friend class IoLoop;
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
    std::shared_ptr<RequestContext> context_;
  };

  // A callback run when the loop is destroyed. Thread-safe to schedule and
  // cancel; it must be cancelled (or have run) before it is destroyed. A
  // forked child drops, at the fork, what threads it lacks scheduled (such a
  // callback may live on that thread's stack, which the child's threads
  // reuse): it never runs there, and counts as not scheduled.
  class OnDestructionCallback {
   public:
    OnDestructionCallback() = default;
    virtual ~OnDestructionCallback();
    OnDestructionCallback(const OnDestructionCallback&) = delete;
    OnDestructionCallback& operator=(const OnDestructionCallback&) = delete;
    // Returns whether it was scheduled.
    bool cancel();

   protected:
    // May throw: a virtual loop hands the exception to its destruction
    // future; the loop's own destruction cannot throw and ends the process.
    virtual void onIoLoopDestruction() = 0;
    // Runs onIoLoopDestruction unless cancelled meanwhile.
    virtual void runCallback();

   private:
    friend class IoLoop;
    friend class VirtualIoLoop;
    using Eraser = Function<void(OnDestructionCallback&)>;
    void schedule(Function<void(OnDestructionCallback&)> linker, Eraser eraser);

    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
    Eraser eraser_;
    bool scheduled_ = false;
    ThreadStamp registrar_;  // the thread that scheduled it last
    // Held over a few steps of its own state and the list's links, never
    // across the callback: a fork takes it, so a child finds both whole.
    ShortForkAwareSharedMutex mutex_;
  };

  using OnDestructionList = boost::intrusive::list<
      OnDestructionCallback,
      boost::intrusive::member_hook<OnDestructionCallback, decltype(OnDestructionCallback::hook_),
                                    &OnDestructionCallback::hook_>,
      boost::intrusive::constant_time_size<false>>;

  explicit IoLoop(bool enableTimeMeasurement = true);
  explicit IoLoop(std::chrono::milliseconds tickInterval);
  // Adopts base (freed with the loop); a null base throws
  // std::invalid_argument.
  IoLoop(event_base* base, bool enableTimeMeasurement = true);
  explicit IoLoop(Options options);
  ~IoLoop() override;
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  static std::unique_ptr<IoLoopBackendBase> getDefaultBackend();
  static std::unique_ptr<IoLoopBackendBase> getTestBackend(int napiId);

  // Driving (on the driving thread).
  bool loop();
  bool loopOnce(int flags = 0);
  bool loopIgnoreKeepAlive();
  // Runs until terminateLoopSoon; throws std::system_error on a backend error.
  void loopForever();
  void loopPollSetup();
  bool loopPoll() { return loopPoll(LoopPollOptions()); }
  bool loopPoll(LoopPollOptions options);
  void loopPollCleanup();
  LoopStatus loopWithSuspension();
  void drive() override {
    ++loopKeepAliveCount_;
    ++driverHolds_;
    struct Release {
      IoLoop* l;
      ~Release() {
        --l->driverHolds_;
        --l->loopKeepAliveCount_;
      }
    } release{this};
    loopOnce();
  }
  // Any thread: the loop leaves at the end of its current turn (at once when
  // idle); called while nobody drives, the next loop returns at once.
  void terminateLoopSoon();

  // Loop callbacks (driving thread, or before any thread drives).
  void runInLoop(LoopCallback* callback, bool thisIteration = false, std::shared_ptr<RequestContext> ctx = nullptr);
  void runInLoop(Func f, bool thisIteration = false);
  void runBeforeLoop(LoopCallback* callback);
  void runAfterLoop(LoopCallback* callback);
  // Any thread.
  void runOnDestruction(OnDestructionCallback& callback);
  void runOnDestruction(Func f);
  void runOnDestructionStart(OnDestructionCallback& callback);
  void runOnDestructionStart(Func f);

  // Cross-thread work (any thread). An empty function is refused with an
  // error log.
  void runInIoLoopThread(Func f);
  void runInIoLoopThreadAlwaysEnqueue(Func f);
  void runInIoLoopThreadAlwaysEnqueue(std::shared_ptr<RequestContext> ctx, Func f);
  // Posts f and blocks until it ran. On the thread that drives the loop it
  // runs f at once instead (it could never be waited for there).
  void runInIoLoopThreadAndWait(Func f);
  void runImmediatelyOrRunInIoLoopThread(Func f);
  void runImmediatelyOrRunInIoLoopThreadAndWait(Func f);
  void add(Func f) override { runInIoLoopThread(std::move(f)); }
  // Runs f at time t on the loop's wheel. A pending f also runs when the
  // loop is destroyed; one scheduled after the wheel is gone is destroyed
  // without running.
  void scheduleAt(Func&& f, Clock::time_point t) override;

  // Thread identity.
  bool isInIoLoopThread() const noexcept;
  bool isInTimeoutManagerThread() override { return isInIoLoopThread(); }
  bool inRunningIoLoopThread() const noexcept;
  void checkIsInIoLoopThread() const;
  void setStrictLoopThread();
  void waitUntilRunning() const noexcept;
  pthread_t getLoopThread() const noexcept { return loopThread_.load(std::memory_order_acquire); }
  // The OS thread id of the driving thread; -1 idle, -2 suspended.
  std::int32_t getLoopThreadId() const noexcept { return loopThreadId_.load(std::memory_order_acquire); }
  void setName(const std::string& name);
  const std::string& getName() const noexcept { return name_; }

  // Measurement.
  void setLoadAvgMsec(std::chrono::milliseconds ms);
  void resetLoadAvg(double value);
  double getAvgLoopTime() const noexcept { return avgLoopTime_.get(); }
  void setMaxLatency(std::chrono::microseconds maxLatency, Func callback, bool dampen = true);
  // The turns' observer (null: none); set it on the loop's thread, or
  // before any thread drives the loop. Its count of turns goes on across
  // a change.
  void setObserver(const std::shared_ptr<IoLoopObserver>& observer) { observer_ = observer; }
  const std::shared_ptr<IoLoopObserver>& getObserver() const noexcept { return observer_; }
  void bumpHandlingTime() override;
  bool nothingHandledYet() const noexcept { return nextLoopCnt_ != latestLoopCnt_; }

  // Keep-alive tokens (any thread).
  bool keepAliveAcquire() noexcept override {
    loopKeepAliveCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void keepAliveRelease() override { releaseKeepAlive(false); }
  // Tokens made in a forked child are marked unlike those made before the
  // fork, which the child draws back from forkedKeepAlives_.
  bool keepAliveMarked() const noexcept override { return keepAliveMark_.load(std::memory_order_relaxed); }
  void keepAliveReleaseMarked() override { releaseKeepAlive(true); }
  std::int64_t loopKeepAliveCount() const noexcept { return loopKeepAliveCount_.load(std::memory_order_relaxed); }
  void applyLoopKeepAlive();

  // A loop-local value with the function that destroys it (never called
  // for a null value), by its storage object's key. The key's hash is
  // computed once per storage object (localStorageToken).
  using LocalStorageValue = std::unique_ptr<void, void (*)(void*)>;
  using LocalStorageMap = ChunkedFastMap<std::uint64_t, LocalStorageValue>;
  static ChunkedHashToken localStorageToken(std::uint64_t key);

  // Accessors.
  std::int64_t getNotificationQueueSize() const noexcept;
  std::size_t getNumLoopCallbacks() const noexcept;
  std::uint32_t getMaxReadAtOnce() const noexcept;
  void setMaxReadAtOnce(std::uint32_t n) noexcept;
  TimerWheel& timer();
  // The observers told around every handler call, loop callback and
  // cross-thread task, on the loop's thread. Change it only on that thread;
  // an observer unlinks itself before it is destroyed. The loop unlinks
  // whatever is left when it is destroyed.
  ExecutionObserverList& getExecutionObserverList() noexcept { return executionObserverList_; }
  VirtualIoLoop& getVirtualIoLoop();
  VirtualIoLoop* tryGetVirtualIoLoop() const noexcept { return virtualLoop_.load(std::memory_order_acquire); }
  // In a forked child whose parent drove the loop on a thread the child
  // lacks, the first drive gives the loop a new base (the old one is kept
  // until the loop goes, never used again).
  event_base* getLibeventBase() const noexcept { return backend_ ? backend_->getIoLoop() : nullptr; }
  static const char* getLibeventVersion() noexcept;
  const char* getLibeventMethod() const noexcept;
  IoLoop* getIoLoop() noexcept override { return this; }
  IoLoopBackendBase* getBackend() const noexcept { return backend_.get(); }
  bool tryDeregister(detail::IoLoopLocalBase& local);

  // Thread-id collection: the driving thread's id, stable while the guard
  // handed out with it is held (the loop's clean-up waits for the guards).
  WorkerProvider* getThreadIdCollector() override;

  // Timeout glue for IoTimeout.
  void attachTimeoutManager(IoTimeout* obj, InternalEnum internal) override;
  void detachTimeoutManager(IoTimeout* obj) override;
  bool scheduleTimeout(IoTimeout* obj, TimeoutDuration timeout) override;
  void cancelTimeout(IoTimeout* obj) override;

  // The turn counter (advances once per turn).
  std::uint64_t getLoopCount() const noexcept { return nextLoopCnt_; }
  std::chrono::milliseconds getCallbackTimeSlice() const noexcept { return callbackTimeSlice_; }

  // The cross-thread queue's task runner.
  class FuncRunner {
   public:
    explicit FuncRunner(IoLoop& loop) : loop_(loop), turn_(loop.nextLoopCnt_) {}
    bool operator()(Func&& f) noexcept;

   private:
    IoLoop& loop_;
    Clock::time_point deadline_{};
    std::uint64_t turn_;
  };

 private:
  friend class detail::IoLoopLocalBase;
  friend class VirtualIoLoop;
  friend class IoLoopAtomicNotificationQueue;
  friend class ScopedIoLoopThread;

  using LoopCallbackList = boost::intrusive::list<
      LoopCallback,
      boost::intrusive::member_hook<LoopCallback, decltype(LoopCallback::hook_), &LoopCallback::hook_>,
      boost::intrusive::constant_time_size<false>>;

  class SmoothLoopTime {
   public:
    explicit SmoothLoopTime(std::chrono::microseconds interval) { setTimeInterval(interval); }
    void setTimeInterval(std::chrono::microseconds interval) { expCoeff_ = -1.0 / double(interval.count()); }
    void reset(double value) { value_ = value; }
    void addSample(std::chrono::microseconds total, std::chrono::microseconds busy);
    double get() const noexcept;
    void dampen(double factor) { value_ *= factor; }

   private:
    double expCoeff_ = 0;
    double value_ = 0;
    std::chrono::microseconds buffer_time_{0};
    std::chrono::microseconds busy_buffer_{0};
    std::uint64_t buffer_cnt_ = 0;
  };

  void initNotificationQueue();
  void loopMainSetup();
  LoopStatus loopMain(int flags, LoopOptions options);
  void loopMainCleanup();
  bool loopBody(int flags, LoopOptions options);
  bool isSuccess(LoopStatus status);
  bool runLoopCallbacks();
  void runLoopCallbackList(LoopCallbackList& list, Clock::time_point deadline);
  // Runs a before- or after-loop list; what a throw leaves unrun stays queued.
  void runWholeList(LoopCallbackList& source);
  void runOnDestructionList(OnDestructionList& list, ShortForkAwareSharedMutex& mutex);
  void scheduleOnDestruction(OnDestructionCallback& cb, OnDestructionList& list, ShortForkAwareSharedMutex& mutex);
  static void dropLostThreadsCallbacks(OnDestructionList& list) noexcept;
  // A token from before a fork given back in the child, when one is left.
  bool takeForkedKeepAlive() noexcept;
  void releaseKeepAlive(bool marked);
  void dropOneKeepAlive(bool marked) noexcept;
  void resetInForkedChild() noexcept;
  // The first drive in a forked child whose parent drove the loop on a
  // thread the child lacks: the backend carries the loop's events over to
  // a state the new driver can use, or the process ends naming why not.
  void takeOverFromLostDriver();
  // In a forked child, from the child step of the object whose thread
  // drove the loop in the parent: start is called once, by the first
  // cross-thread use of the loop (a post, a wait, a stop), to give the loop
  // a driver of the child's. A child that never uses the loop (one that
  // goes on to exec, say) never starts one.
  // Until a thread of the child drives it, the loop is no thread's: a
  // caller is never told it is on the loop's thread (and runs the task
  // there) while the loop waits for a thread that is not there yet.
  void armDriverStarter(Func start);
  void startDriverIfArmed() const {
    if (driverStarterArmed_.load(std::memory_order_acquire) &&
        driverStarterArmed_.exchange(false, std::memory_order_acq_rel))
      driverStarter_();
  }
  bool loopRunning() const noexcept { return loopThreadId_.load(std::memory_order_acquire) != -1; }

  // Settings.
  std::chrono::milliseconds intervalDuration_;
  bool enableTimeMeasurement_;
  std::chrono::milliseconds callbackTimeSlice_;
  bool strictLoopThread_ = false;

  Clock::time_point prev_{};
  Clock::time_point idleStart_{};
  bool loopInProgress_ = false;
  std::atomic<std::int32_t> loopThreadId_{-1};
  std::atomic<pthread_t> loopThread_{};
  // Set in a forked child when the parent's driver is not there: the next
  // drive takes the loop over (takeOverFromLostDriver). Why it cannot,
  // when that is known at the fork already.
  bool driverLost_ = false;
  const char* driverLostWhy_ = nullptr;
  // Mutable: a wait for the loop to run (a const call) starts its driver.
  mutable Func driverStarter_;
  mutable std::atomic<bool> driverStarterArmed_{false};
  // From the arming of a starter until a thread of the child drives the loop.
  std::atomic<bool> awaitingDriver_{false};

  TimerWheel::UniquePtr wheel_;
  bool wheelTornDown_ = false;
  ExecutionObserverList executionObserverList_;
  LoopCallbackList loopCallbacks_;
  LoopCallbackList runBeforeLoopCallbacks_;
  LoopCallbackList runAfterLoopCallbacks_;
  // Each held over one list change, never across a callback; a fork takes
  // them, so a child that schedules, cancels or runs finds the lists whole.
  OnDestructionList onDestructionCallbacks_;
  ShortForkAwareSharedMutex onDestructionMutex_;
  OnDestructionList preDestructionCallbacks_;
  ShortForkAwareSharedMutex preDestructionMutex_;
  LoopCallbackList* runOnceCallbacks_ = nullptr;
  // The before- or after-turn list being run (a local of the driver) and
  // the list it came from, for a child to put back what a lost driver left.
  LoopCallbackList* runWholeList_ = nullptr;
  LoopCallbackList* runWholeListSource_ = nullptr;

  std::atomic<bool> stop_{false};
  std::unique_ptr<IoLoopAtomicNotificationQueue> queue_;
  std::atomic<std::int64_t> loopKeepAliveCount_{0};
  // In a forked child: the tokens that were out at the fork. Their holders
  // are lost with their threads, or their release is a task in the
  // parent's queue; the count goes on without them, and the destruction
  // waits only for the tokens made in the child. A token is told by its
  // mark: those made before the fork carry the other one, and one given
  // back in the child (by the forking thread, or from memory a lost
  // thread left) is taken from here. The holds of the forking thread's
  // own drive (drive, loopForever) stay counted.
  std::atomic<std::int64_t> forkedKeepAlives_{0};
  std::atomic<bool> keepAliveMark_{false};
  std::atomic<std::int32_t> driverHolds_{0};
  bool loopKeepAliveActive_ = false;

  std::chrono::microseconds maxLatency_{0};
  SmoothLoopTime avgLoopTime_;
  SmoothLoopTime maxLatencyLoopTime_;
  bool dampenMaxLatency_ = true;
  Func maxLatencyCob_;
  std::uint64_t nextLoopCnt_ = std::uint64_t(0) - 40;
  std::uint64_t latestLoopCnt_ = std::uint64_t(0) - 40;
  Clock::time_point startWork_{};
  std::shared_ptr<IoLoopObserver> observer_;
  std::uint32_t observerSampleCount_ = 0;

  std::string name_;

  // Loop-local storage: the values by their storage object's key, and the
  // storage objects that hold one.
  LocalStorageMap localStorage_;
  ChunkedFastSet<detail::IoLoopLocalBase*> localStorageToDtor_;
  ShortForkAwareSharedMutex localStorageMutex_;  // held over one change of the set below; a fork takes it

  // What the loop does with its virtual loop: start its destruction, read
  // the keep-alives it holds, free it. Given by the virtual loop's source
  // when it makes one (getVirtualIoLoop), written before virtualLoop_ is
  // published and read only after it was seen set.
  struct VirtualLoopOps {
    std::future<void> (*beginDestruction)(VirtualIoLoop& loop);
    std::int64_t (*heldKeepAlives)(const VirtualIoLoop& loop) noexcept;
    void (*deleteLoop)(VirtualIoLoop* loop) noexcept;
  };
  const VirtualLoopOps* virtualLoopOps_ = nullptr;
  std::atomic<VirtualIoLoop*> virtualLoop_{nullptr};
  std::once_flag virtualLoopOnce_;

  std::unique_ptr<IoLoopBackendBase> backend_;
  class ThreadIdCollector;
  std::unique_ptr<ThreadIdCollector> threadIdCollector_;

  // Puts the loop right in a forked child (resetInForkedChild), before any
  // handler of the child runs. Last, so that it leaves the fork-aware list
  // before anything it touches goes; the destructor makes it leave first.
  class ForkChildReset final : public detail::ForkAwareLock {
   public:
    explicit ForkChildReset(IoLoop& loop) noexcept : loop_(loop) { enlist(); }
    ~ForkChildReset() override { delist(); }
    void leave() noexcept { delist(); }
    void resetInForkedChild() noexcept override { loop_.resetInForkedChild(); }

   private:
    IoLoop& loop_;
  };
  ForkChildReset forkChildReset_{*this};
};

}  // namespace drosk
