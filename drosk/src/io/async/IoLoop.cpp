#include "drosk/io/async/IoLoop.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <semaphore>
#include <sched.h>
#include <stdexcept>

#include "FunctionCallbacks.h"
#include "LoopQueue.h"
#include "io/SystemSeam.h"
#include "drosk/Diagnostics.h"
#include "drosk/SystemError.h"
#include "drosk/io/async/IoLoopLocal.h"
#include "drosk/io/async/IoTimeout.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/system/MakeAtLoad.h"

namespace drosk {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

std::int32_t currentTid() noexcept { return std::int32_t(io_detail::osThreadId()); }

std::uintptr_t addressOf(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

IoLoop::Options withTimeMeasurement(bool enable) {
  IoLoop::Options o;
  o.disableTimeMeasurement = !enable;
  return o;
}

IoLoop::Options withTick(milliseconds tick) {
  IoLoop::Options o;
  o.tickInterval = tick;
  return o;
}

IoLoop::Options withBase(event_base* base, bool enable) {
  IoLoop::Options o = withTimeMeasurement(enable);
  o.backendFactory = [base]() -> std::unique_ptr<IoLoopBackendBase> {
    if (base == nullptr) {
      io_detail::logError("IoLoop(): Pass nullptr as event base.");
      throw std::invalid_argument("IoLoop(): event base cannot be nullptr");
    }
    return makeLibeventBackend(base);
  };
  return o;
}

// Deletes the loop's own wrappers left in a list and unlinks the rest.
template <class List>
void discardCallbacks(List& list) {
  while (!list.empty()) {
    IoLoop::LoopCallback& cb = list.front();
    list.pop_front();
    cb.cancelLoopCallback();
    delete dynamic_cast<FunctionLoopCallback*>(&cb);
  }
}

}  // namespace

// ---------------------------------------------------------------- callbacks

IoLoop::OnDestructionCallback::~OnDestructionCallback() {
  std::shared_lock lock(mutex_);
  DROSK_SAFE_CHECK(!scheduled_, "OnDestructionCallback must be canceled if needed prior to destruction");
}

void IoLoop::OnDestructionCallback::schedule(Function<void(OnDestructionCallback&)> linker, Eraser eraser) {
  std::unique_lock lock(mutex_);
  eraser_ = std::move(eraser);
  scheduled_ = true;
  registrar_ = ThreadStamp::here();
  linker(*this);
}

bool IoLoop::OnDestructionCallback::cancel() {
  std::unique_lock lock(mutex_);
  const bool wasScheduled = std::exchange(scheduled_, false);
  if (wasScheduled) {
    if (!eraser_) io_detail::checkFailed("eraser ");
    Eraser eraser = std::move(eraser_);
    eraser(*this);
  }
  return wasScheduled;
}

void IoLoop::OnDestructionCallback::runCallback() {
  {
    std::unique_lock lock(mutex_);
    // Cancelled between being taken off the list and now: nothing to run.
    if (!scheduled_) return;
    scheduled_ = false;
    eraser_ = {};
  }
  onIoLoopDestruction();
}

// ---------------------------------------------------------------- smoothing

void IoLoop::SmoothLoopTime::addSample(microseconds total, microseconds busy) {
  if ((buffer_time_ + total) > microseconds(10000)) {
    if (buffer_cnt_ > 0) {
      const double c = std::exp(double(buffer_time_.count()) * expCoeff_);
      value_ = value_ * c + (1.0 - c) * (double(busy_buffer_.count()) / double(buffer_cnt_));
      buffer_time_ = microseconds(0);
      busy_buffer_ = microseconds(0);
    }
    buffer_cnt_ = 1;
  } else {
    ++buffer_cnt_;
  }
  buffer_time_ += total;
  busy_buffer_ += busy;
}

double IoLoop::SmoothLoopTime::get() const noexcept {
  const double l = double(buffer_time_.count()) * -expCoeff_;
  return value_ * (1.0 - l) + l * double(busy_buffer_.count());
}

// ---------------------------------------------------------------- construction

// Counts the guards it hands out; the loop's clean-up waits until none is
// held, so a holder sees a stable thread id. In a forked child the count
// starts again from none: a guard out at the fork belongs to the parent's
// count (its holder may be a thread the child lacks), and giving it back in
// the child leaves the child's count alone.
class IoLoop::ThreadIdCollector final : public WorkerProvider {
 public:
  explicit ThreadIdCollector(IoLoop& loop) : loop_(loop) {}

  IdsWithKeepAlive collectThreadIds() override {
    const std::uint32_t generation = generation_.load(std::memory_order_acquire);
    guards_.fetch_add(1, std::memory_order_acq_rel);
    IdsWithKeepAlive result;
    result.guard = std::make_unique<Guard>(*this, generation);
    const std::int32_t tid = loop_.loopThreadId_.load(std::memory_order_acquire);
    if (tid < 0) return {};
    result.threadIds.push_back(tid);
    return result;
  }

  void awaitOutstandingKeepAlives() {
    for (;;) {
      const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
      if (guards_.load(std::memory_order_acquire) == 0) return;
      epoch_.wait(epoch, std::memory_order_acquire);
    }
  }

  // In a forked child only, on its one thread.
  void resetInForkedChild() noexcept {
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    guards_.store(0, std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  class Guard final : public KeepAlive {
   public:
    Guard(ThreadIdCollector& c, std::uint32_t generation) : c_(c), generation_(generation) {}
    ~Guard() override {
      // Handed out before a fork that made this process: not in its count.
      if (generation_ != c_.generation_.load(std::memory_order_acquire)) return;
      if (c_.guards_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        c_.epoch_.fetch_add(1, std::memory_order_acq_rel);
        c_.epoch_.notify_all();
      }
    }

   private:
    ThreadIdCollector& c_;
    const std::uint32_t generation_;
  };

  IoLoop& loop_;
  std::atomic<std::int64_t> guards_{0};
  std::atomic<std::uint32_t> epoch_{0};
  // Bumped in each forked child: which process's count a guard is in.
  std::atomic<std::uint32_t> generation_{0};
};

IoLoop::IoLoop(bool enableTimeMeasurement) : IoLoop(withTimeMeasurement(enableTimeMeasurement)) {}
IoLoop::IoLoop(milliseconds tickInterval) : IoLoop(withTick(tickInterval)) {}
IoLoop::IoLoop(event_base* base, bool enableTimeMeasurement) : IoLoop(withBase(base, enableTimeMeasurement)) {}

IoLoop::IoLoop(Options options)
    : intervalDuration_(options.tickInterval),
      enableTimeMeasurement_(!options.disableTimeMeasurement),
      callbackTimeSlice_(options.callbackTimeSlice),
      avgLoopTime_(microseconds(2000000)),
      maxLatencyLoopTime_(avgLoopTime_) {
  backend_ = options.backendFactory ? options.backendFactory() : getDefaultBackend();
  threadIdCollector_ = std::make_unique<ThreadIdCollector>(*this);
  try {
    initNotificationQueue();
  } catch (...) {
    queue_.reset();  // before the backend it is registered with
    throw;
  }
}

void IoLoop::initNotificationQueue() {
  queue_ = std::make_unique<IoLoopAtomicNotificationQueue>(*this);
  queue_->startConsuming(true);
}

std::unique_ptr<IoLoopBackendBase> IoLoop::getDefaultBackend() { return makeLibeventBackend(); }
std::unique_ptr<IoLoopBackendBase> IoLoop::getTestBackend(int napiId) { return makeLibeventBackend(nullptr, napiId); }

IoLoop::~IoLoop() {
  forkChildReset_.leave();
  strictLoopThread_ = false;
  runOnDestructionList(preDestructionCallbacks_, preDestructionMutex_);

  std::future<void> virtualDone;
  if (VirtualIoLoop* v = virtualLoop_.load(std::memory_order_acquire)) {
    virtualDone = virtualLoopOps_->beginDestruction(*v);
  }

  while (loopKeepAliveCount_.load(std::memory_order_acquire) > 0) {
    applyLoopKeepAlive();
    loopBody(EVLOOP_ONCE, {});
  }
  if (virtualDone.valid()) virtualDone.get();  // an exception here ends the process

  runOnDestructionList(onDestructionCallbacks_, onDestructionMutex_);

  clearCallbackTimeouts();
  runLoopCallbacks();
  queue_->drain();
  queue_->stopConsuming();

  for (;;) {
    std::unique_lock lock(localStorageMutex_);
    if (localStorageToDtor_.empty()) break;
    for (auto it = localStorageToDtor_.begin(); it != localStorageToDtor_.end();) {
      if ((*it)->tryDeregister(*this)) it = localStorageToDtor_.erase(it);
      else ++it;
    }
    const bool more = !localStorageToDtor_.empty();
    lock.unlock();
    if (more) ::sched_yield();
  }
  {
    // Values destroyed here may still look up their neighbours.
    LocalStorageMap values = std::move(localStorage_);
    localStorage_.clear();
    values.clear();
  }

  // The wheel goes while the lists, the queue and the backend still exist,
  // so functions it runs at teardown (pending scheduleAt work) may still
  // use the loop: what they queue is discarded, what they schedule on the
  // wheel is refused.
  if (wheel_) {
    wheel_.get_deleter()(wheel_.get());
    wheel_.release();
  }
  wheelTornDown_ = true;

  discardCallbacks(loopCallbacks_);
  discardCallbacks(runBeforeLoopCallbacks_);
  discardCallbacks(runAfterLoopCallbacks_);
  queue_.reset();
  if (VirtualIoLoop* v = virtualLoop_.exchange(nullptr)) virtualLoopOps_->deleteLoop(v);
  executionObserverList_.clear();
  backend_.reset();
  DROSK_VLOG(5) << "IoLoop(): Destroyed.";
}

// ---------------------------------------------------------------- driving

bool IoLoop::loop() {
  // Code run by the loop can tell that blocking its thread stalls the loop.
  ExecutorBlockingGuard blocking(ExecutorBlockingGuard::TrackTag{}, this, getName());
  return loopBody(0, {});
}

bool IoLoop::loopOnce(int flags) { return loopBody(flags | EVLOOP_ONCE, {}); }

bool IoLoop::loopIgnoreKeepAlive() {
  if (loopKeepAliveActive_) {
    queue_->stopConsuming();
    queue_->startConsuming(true);
    loopKeepAliveActive_ = false;
  }
  LoopOptions options;
  options.ignoreKeepAlive = true;
  return loopBody(0, options);
}

void IoLoop::loopForever() {
  bool ret;
  {
    ++loopKeepAliveCount_;
    ++driverHolds_;
    struct Release {
      IoLoop* l;
      ~Release() {
        --l->driverHolds_;
        --l->loopKeepAliveCount_;
        l->applyLoopKeepAlive();
      }
    } release{this};
    ret = loop();
  }
  if (!ret) throwSystemError("error in IoLoop::loopForever()");
}

bool IoLoop::loopBody(int flags, LoopOptions options) {
  loopMainSetup();
  struct Cleanup {
    IoLoop* l;
    ~Cleanup() { l->loopMainCleanup(); }
  } cleanup{this};
  return isSuccess(loopMain(flags, options));
}

void IoLoop::loopPollSetup() { loopMainSetup(); }

bool IoLoop::loopPoll(LoopPollOptions options) {
  return isSuccess(loopMain(EVLOOP_ONCE | (options.nonBlocking ? EVLOOP_NONBLOCK : 0), {}));
}

void IoLoop::loopPollCleanup() { loopMainCleanup(); }

IoLoop::LoopStatus IoLoop::loopWithSuspension() {
  loopMainSetup();
  struct Cleanup {
    IoLoop* l;
    ~Cleanup() { l->loopMainCleanup(); }
  } cleanup{this};
  LoopOptions options;
  options.allowSuspension = true;
  return loopMain(EVLOOP_NONBLOCK, options);
}

bool IoLoop::isSuccess(LoopStatus status) {
  switch (status) {
    case LoopStatus::kDone:
      return true;
    case LoopStatus::kSuspended:
      io_detail::logError("Reached suspension when not allowed");
      return false;
    case LoopStatus::kError:
      break;
  }
  return false;
}

void IoLoop::loopMainSetup() {
  DROSK_VLOG(5) << "IoLoop(): Starting loop.";
  const std::int32_t tid = currentTid();
  const std::int32_t expected = loopInProgress_ ? -2 : -1;
  const std::int32_t prev = loopThreadId_.exchange(tid, std::memory_order_acq_rel);
  if (prev != expected) {
    io_detail::checkFailed("expected == prevLoopTid Loop driven from thread ", tid, " while thread ", prev,
                           " is already driving it.");
  }
  loopThread_.store(::pthread_self(), std::memory_order_release);
  if (driverLost_) takeOverFromLostDriver();
  if (awaitingDriver_.load(std::memory_order_relaxed)) awaitingDriver_.store(false, std::memory_order_release);
  if (!name_.empty()) io_detail::setCurrentThreadName(name_);
}

void IoLoop::armDriverStarter(Func start) {
  driverStarter_ = std::move(start);
  awaitingDriver_.store(true, std::memory_order_release);
  driverStarterArmed_.store(true, std::memory_order_release);
}

void IoLoop::takeOverFromLostDriver() {
  const char* why = driverLostWhy_ != nullptr ? driverLostWhy_ : backend_->renewForNewDriver();
  if (why != nullptr) {
    io_detail::checkFailed("driverLost_ IoLoop driven in a forked child whose parent drove it on a thread the "
                           "child lacks, but ",
                           why);
  }
  driverLost_ = false;
  if (wheel_) wheel_->resumeLostPass();
}

void IoLoop::loopMainCleanup() {
  threadIdCollector_->awaitOutstandingKeepAlives();
  loopThread_.store(pthread_t{}, std::memory_order_release);
  loopThreadId_.store(loopInProgress_ ? -2 : -1, std::memory_order_release);
}

IoLoop::LoopStatus IoLoop::loopMain(int flags, LoopOptions options) {
  const bool resumed = loopInProgress_;
  if (!loopInProgress_) {
    prev_ = idleStart_ = Clock::time_point{};
    loopInProgress_ = true;
    if (enableTimeMeasurement_) prev_ = idleStart_ = Clock::now();
  }
  bool suspended = false;
  struct Exit {
    IoLoop* l;
    bool& suspended;
    ~Exit() {
      if (!suspended) l->loopInProgress_ = false;
      l->stop_.store(false, std::memory_order_relaxed);
    }
  } exitGuard{this, suspended};

  const bool blocking = (flags & EVLOOP_NONBLOCK) == 0;
  const bool once = (flags & EVLOOP_ONCE) != 0;
  int res = 0;
  bool skipTop = resumed;
  while (!stop_.load(std::memory_order_acquire)) {
    if (!skipTop) {
      if (!options.ignoreKeepAlive) applyLoopKeepAlive();
      ++nextLoopCnt_;
      runWholeList(runBeforeLoopCallbacks_);
    }
    skipTop = false;

    if (!blocking || !loopCallbacks_.empty()) {
      res = backend_->eb_event_base_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK);
    } else {
      res = backend_->eb_event_base_loop(EVLOOP_ONCE);
    }
    bool handled = true;
    if (res == 2) {
      if (options.allowSuspension && loopCallbacks_.empty()) {
        suspended = true;
        return LoopStatus::kSuspended;
      }
      res = 0;
    }
    if (res != 0) {
      handled = false;
      if (!queue_->empty()) queue_->execute();
    }
    const bool ranLoopCallbacks = runLoopCallbacks();

    runWholeList(runAfterLoopCallbacks_);

    if (enableTimeMeasurement_) {
      const Clock::time_point now = Clock::now();
      const microseconds busy = duration_cast<microseconds>(now - startWork_);
      const microseconds idle = duration_cast<microseconds>(startWork_ - idleStart_);
      const microseconds loopTime = busy + idle;
      avgLoopTime_.addSample(loopTime, busy);
      maxLatencyLoopTime_.addSample(loopTime, busy);
      if (observer_) {
        if (++observerSampleCount_ >= observer_->getSampleRate()) {
          observerSampleCount_ = 0;
          RequestContextScopeGuard saved;
          observer_->loopSample(busy.count(), idle.count());
        }
      }
      DROSK_VLOG(11) << "IoLoop " << this << " did not timeout " << " loop time guess: " << loopTime.count()
                     << " idle time: " << idle.count() << " busy time: " << busy.count()
                     << " avgLoopTime: " << avgLoopTime_.get() << " maxLatencyLoopTime: " << maxLatencyLoopTime_.get()
                     << " maxLatency_: " << maxLatency_.count() << "us"
                     << " notificationQueueSize: " << getNotificationQueueSize()
                     << " nothingHandledYet(): " << nothingHandledYet();
      if (maxLatency_.count() > 0) {
        if (dampenMaxLatency_ && maxLatencyLoopTime_.get() > double(maxLatency_.count())) {
          if (maxLatencyCob_) maxLatencyCob_();
          maxLatencyLoopTime_.dampen(0.9);
        } else if (!dampenMaxLatency_ && busy > maxLatency_) {
          if (maxLatencyCob_) maxLatencyCob_();
        }
      }
      idleStart_ = now;
      DROSK_VLOG(11) << "IoLoop " << this << " loop time: " << duration_cast<milliseconds>(now - prev_).count();
      prev_ = now;
    } else {
      DROSK_VLOG(11) << "IoLoop " << this << " did not timeout";
    }

    if (once || (!handled && !ranLoopCallbacks) || stop_.load(std::memory_order_acquire)) break;
  }

  if (res < 0) {
    io_detail::logError("IoLoop: -- error in event loop, res = ", res);
    return LoopStatus::kError;
  }
  if (res > 1) {
    io_detail::logError("IoLoop: unknown event loop result = ", res);
    return LoopStatus::kError;
  }
  if (res == 1) {
    DROSK_VLOG(5) << "IoLoop: ran out of events (exiting loop)!";
  }
  DROSK_VLOG(5) << "IoLoop(): Done with loop.";
  return LoopStatus::kDone;
}

void IoLoop::terminateLoopSoon() {
  if (strictLoopThread_)
    io_detail::checkFailed("!strictLoopThread_ terminateLoopSoon() not allowed in strict loop thread mode");
  DROSK_VLOG(5) << "IoLoop(): Received terminateLoopSoon() command.";
  startDriverIfArmed();
  const ExecutorKeepAlive<IoLoop> hold(this);
  stop_.store(true, std::memory_order_release);
  // An empty task wakes a loop blocked in the backend.
  queue_->putMessage(RequestContext::saveContext(), [] {});
}

// ---------------------------------------------------------------- loop callbacks

bool IoLoop::runLoopCallbacks() {
  bumpHandlingTime();
  if (loopCallbacks_.empty()) return false;
  LoopCallbackList current;
  current.swap(loopCallbacks_);
  runOnceCallbacks_ = &current;
  // Callbacks left unrun (time slice used up, or one of them threw) go
  // back to the front, ahead of callbacks queued during the pass.
  struct PutBack {
    IoLoop* l;
    LoopCallbackList& current;
    ~PutBack() {
      l->loopCallbacks_.splice(l->loopCallbacks_.begin(), current);
      l->runOnceCallbacks_ = nullptr;
    }
  } putBack{this, current};
  const Clock::time_point deadline =
      callbackTimeSlice_.count() > 0 ? Clock::now() + callbackTimeSlice_ : Clock::time_point{};
  runLoopCallbackList(current, deadline);
  return true;
}

void IoLoop::runWholeList(LoopCallbackList& source) {
  LoopCallbackList list;
  list.swap(source);
  runWholeList_ = &list;
  runWholeListSource_ = &source;
  // Callbacks queued again while the list runs go after the unrun rest.
  struct PutBack {
    IoLoop* l;
    LoopCallbackList& from;
    LoopCallbackList& to;
    ~PutBack() {
      to.splice(to.begin(), from);
      l->runWholeList_ = l->runWholeListSource_ = nullptr;
    }
  } putBack{this, list, source};
  runLoopCallbackList(list, {});
}

void IoLoop::runLoopCallbackList(LoopCallbackList& list, Clock::time_point deadline) {
  RequestContextScopeGuard saved;
  while (!list.empty()) {
    LoopCallback& cb = list.front();
    list.pop_front();
    RequestContext::setContext(std::move(cb.context_));
    {
      ExecutionObserverScopeGuard observed(&executionObserverList_, &cb, ExecutionObserver::CallbackType::Loop);
      cb.runLoopCallback();
    }
    if (deadline != Clock::time_point{} && Clock::now() >= deadline) break;
  }
}

void IoLoop::runInLoop(LoopCallback* callback, bool thisIteration, std::shared_ptr<RequestContext> ctx) {
  callback->cancelLoopCallback();
  callback->context_ = std::move(ctx);
  if (runOnceCallbacks_ != nullptr && thisIteration) runOnceCallbacks_->push_back(*callback);
  else loopCallbacks_.push_back(*callback);
}

void IoLoop::runInLoop(Func f, bool thisIteration) {
  runInLoop(new FunctionLoopCallback(std::move(f)), thisIteration, RequestContext::saveContext());
}

void IoLoop::runBeforeLoop(LoopCallback* callback) {
  callback->cancelLoopCallback();
  runBeforeLoopCallbacks_.push_back(*callback);
}

void IoLoop::runAfterLoop(LoopCallback* callback) {
  callback->cancelLoopCallback();
  runAfterLoopCallbacks_.push_back(*callback);
}

void IoLoop::scheduleOnDestruction(OnDestructionCallback& cb, OnDestructionList& list,
                                   ShortForkAwareSharedMutex& mutex) {
  cb.schedule(
      [&list, &mutex](OnDestructionCallback& c) {
        std::unique_lock lock(mutex);
        list.push_back(c);
      },
      [&mutex](OnDestructionCallback& c) {
        std::unique_lock lock(mutex);
        c.hook_.unlink();
      });
}

void IoLoop::runOnDestruction(OnDestructionCallback& callback) {
  scheduleOnDestruction(callback, onDestructionCallbacks_, onDestructionMutex_);
}

void IoLoop::runOnDestruction(Func f) { runOnDestruction(*new FunctionOnDestructionCallback(std::move(f))); }

void IoLoop::runOnDestructionStart(OnDestructionCallback& callback) {
  scheduleOnDestruction(callback, preDestructionCallbacks_, preDestructionMutex_);
}

void IoLoop::runOnDestructionStart(Func f) {
  runOnDestructionStart(*new FunctionOnDestructionCallback(std::move(f)));
}

// In a forked child, on its one thread, with the lists' locks held for the
// fork (their links are whole).
void IoLoop::dropLostThreadsCallbacks(OnDestructionList& list) noexcept {
  for (auto it = list.begin(); it != list.end();) {
    OnDestructionCallback& cb = *it;
    ++it;
    if (cb.registrar_.threadHere()) continue;
    cb.hook_.unlink();
    cb.scheduled_ = false;
  }
}

void IoLoop::resetInForkedChild() noexcept {
  // The tokens out at the fork were made by the parent's threads; from here
  // on the count holds only those made in the child, and the hold of a
  // drive by the forking thread, which goes on driving the loop.
  const bool forkerDrives = loopThreadId_.load(std::memory_order_acquire) != -1 &&
                            pthread_equal(loopThread_.load(std::memory_order_acquire), ::pthread_self());
  const std::int64_t kept = forkerDrives ? driverHolds_.load(std::memory_order_relaxed) : 0;
  if (!forkerDrives) driverHolds_.store(0, std::memory_order_relaxed);
  const bool driverLost = !forkerDrives && loopThreadId_.load(std::memory_order_acquire) >= 0;
  if (driverLost) {
    // A thread the child lacks drove the loop: nobody drives it now, and a
    // thread of the child may take it over. The callbacks of the pass it
    // was making go back to the loop's list, ahead of the others, as an
    // ended pass puts them back; the one it was running is lost with it.
    if (runOnceCallbacks_ != nullptr) {
      loopCallbacks_.splice(loopCallbacks_.begin(), *runOnceCallbacks_);
      runOnceCallbacks_ = nullptr;
    }
    // The same for a pass over the before- or after-turn callbacks; and
    // the timer wheel's pass is given up, to be taken up again by the
    // child's first drive. Both the lost driver's lists and its guard live
    // on its stack, which the child's threads reuse: no pointer into it is
    // kept.
    if (runWholeList_ != nullptr) {
      runWholeListSource_->splice(runWholeListSource_->begin(), *runWholeList_);
      runWholeList_ = runWholeListSource_ = nullptr;
    }
    if (wheel_) wheel_->giveUpLostPass();
    loopInProgress_ = false;
    stop_.store(false, std::memory_order_relaxed);
    loopThread_.store(pthread_t{}, std::memory_order_relaxed);
    loopThreadId_.store(-1, std::memory_order_release);
    driverLost_ = true;
    driverLostWhy_ = nullptr;
  }
  const std::int64_t out = loopKeepAliveCount_.exchange(kept, std::memory_order_acq_rel) - kept;
  if (out > 0) forkedKeepAlives_.fetch_add(out, std::memory_order_acq_rel);
  keepAliveMark_.store(!keepAliveMark_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dropLostThreadsCallbacks(onDestructionCallbacks_);
  dropLostThreadsCallbacks(preDestructionCallbacks_);
  if (threadIdCollector_ != nullptr) threadIdCollector_->resetInForkedChild();
  // The backend's kernel state and the queue's pipe are the parent's; the
  // child gets its own, so that what it does with the loop (drive it,
  // post to it, destroy it) never reaches the parent's.
  if (event_base* base = backend_ != nullptr ? backend_->getIoLoop() : nullptr) {
    // Told once the fork's holds are released: a log line's site takes
    // the logger's locks, which the fork still holds here.
    if (::event_reinit(base) != 0) {
      detail::ForkAwareLock::afterForkChildStep(
          [](void*) noexcept { io_detail::logError("IoLoop: the forked child's event base was not renewed"); }, nullptr);
      // Its kernel state is still the parent's, which carrying the events
      // over would change.
      if (driverLost) driverLostWhy_ = "its event base was not renewed at the fork";
    }
  }
  queue_->renewInForkedChild();
}

void IoLoop::runOnDestructionList(OnDestructionList& list, ShortForkAwareSharedMutex& mutex) {
  for (;;) {
    {
      std::shared_lock lock(mutex);
      if (list.empty()) return;
    }
    OnDestructionList local;
    {
      std::unique_lock lock(mutex);
      local.swap(list);
    }
    for (;;) {
      OnDestructionCallback* cb;
      {
        std::unique_lock lock(mutex);  // cancel() unlinks under this lock
        if (local.empty()) break;
        cb = &local.front();
        local.pop_front();
      }
      RequestContextScopeGuard saved;
      cb->runCallback();
    }
  }
}

// ---------------------------------------------------------------- cross-thread

void IoLoop::runInIoLoopThread(Func f) {
  if (!f) {
    io_detail::logError("IoLoop ", addressOf(this), ": Scheduling nullptr callbacks is not allowed");
    return;
  }
  startDriverIfArmed();
  if (inRunningIoLoopThread()) {
    runInLoop(std::move(f));
    return;
  }
  queue_->putMessage(RequestContext::saveContext(), std::move(f));
}

void IoLoop::runInIoLoopThreadAlwaysEnqueue(Func f) {
  runInIoLoopThreadAlwaysEnqueue(RequestContext::saveContext(), std::move(f));
}

void IoLoop::runInIoLoopThreadAlwaysEnqueue(std::shared_ptr<RequestContext> ctx, Func f) {
  if (!f) {
    io_detail::logError("IoLoop ", addressOf(this), ": Scheduling nullptr callbacks is not allowed");
    return;
  }
  startDriverIfArmed();
  queue_->putMessage(std::move(ctx), std::move(f));
}

void IoLoop::runInIoLoopThreadAndWait(Func f) {
  if (!f) {
    io_detail::logError("IoLoop ", addressOf(this), ": Scheduling nullptr callbacks is not allowed");
    return;
  }
  if (inRunningIoLoopThread()) {
    // Waiting here would never end: the loop can only run the task after
    // this call returns. Run it now, as the immediate form does.
    RequestContextScopeGuard saved;
    f();
    return;
  }
  std::binary_semaphore done(0);
  runInIoLoopThread([&done, fn = std::move(f)]() mutable {
    {
      Func local = std::move(fn);
      local();
    }
    done.release();
  });
  done.acquire();
}

void IoLoop::runImmediatelyOrRunInIoLoopThread(Func f) {
  if (isInIoLoopThread()) {
    RequestContextScopeGuard saved;
    f();
  } else {
    runInIoLoopThreadAlwaysEnqueue(std::move(f));
  }
}

void IoLoop::runImmediatelyOrRunInIoLoopThreadAndWait(Func f) {
  if (isInIoLoopThread()) {
    RequestContextScopeGuard saved;
    f();
  } else {
    runInIoLoopThreadAndWait(std::move(f));
  }
}

void IoLoop::scheduleAt(Func&& f, Clock::time_point t) {
  if (wheelTornDown_) return;  // the loop is gone; f is dropped unrun
  const auto ms = duration_cast<milliseconds>(t - Clock::now());
  timer().scheduleTimeoutFn(std::move(f), ms);
}

TimerWheel& IoLoop::timer() {
  DROSK_SAFE_CHECK(!wheelTornDown_, "timer() used after the loop's wheel was destroyed");
  if (!wheel_) wheel_ = TimerWheel::newTimer(this, intervalDuration_);
  return *wheel_;
}

bool IoLoop::FuncRunner::operator()(Func&& f) noexcept {
  if (loop_.nextLoopCnt_ != turn_) {
    turn_ = loop_.nextLoopCnt_;
    deadline_ = loop_.callbackTimeSlice_.count() > 0 ? Clock::now() + loop_.callbackTimeSlice_
                                                     : Clock::time_point{};
  }
  ExecutionObserverScopeGuard observed(&loop_.executionObserverList_, &f,
                                       ExecutionObserver::CallbackType::NotificationQueue);
  {
    Func local = std::move(f);
    if (local) local();
  }
  return deadline_ != Clock::time_point{} && Clock::now() >= deadline_;
}

// ---------------------------------------------------------------- identity

bool IoLoop::isInIoLoopThread() const noexcept {
  const std::int32_t tid = loopThreadId_.load(std::memory_order_acquire);
  return tid == currentTid() ||
         (tid == -1 && !strictLoopThread_ && !awaitingDriver_.load(std::memory_order_acquire));
}

bool IoLoop::inRunningIoLoopThread() const noexcept {
  return loopThreadId_.load(std::memory_order_acquire) == currentTid();
}

void IoLoop::checkIsInIoLoopThread() const {
  if (isInIoLoopThread()) return;
  io_detail::checkFailed("evbTid == curTid This logic must be executed in the event base thread. ",
                         "Event base thread name: \"", io_detail::threadName(getLoopThread()),
                         "\", current thread name: \"", io_detail::currentThreadName(), "\"");
}

void IoLoop::setStrictLoopThread() {
  if (loopRunning()) io_detail::checkFailed("!isRunning() ");
  strictLoopThread_ = true;
}

void IoLoop::waitUntilRunning() const noexcept {
  startDriverIfArmed();
  while (loopThreadId_.load(std::memory_order_acquire) == -1) ::sched_yield();
}

void IoLoop::setName(const std::string& name) {
  name_ = name;
  if (loopRunning() && inRunningIoLoopThread()) io_detail::setCurrentThreadName(name_);
}

// ---------------------------------------------------------------- measurement

void IoLoop::setLoadAvgMsec(milliseconds ms) {
  if (ms.count() <= 0) {
    io_detail::logError("non-positive arg to setLoadAvgMsec()");
    return;
  }
  avgLoopTime_.setTimeInterval(duration_cast<microseconds>(ms));
  maxLatencyLoopTime_.setTimeInterval(duration_cast<microseconds>(ms));
}

void IoLoop::resetLoadAvg(double value) {
  avgLoopTime_.reset(value);
  maxLatencyLoopTime_.reset(value);
}

void IoLoop::setMaxLatency(microseconds maxLatency, Func callback, bool dampen) {
  maxLatency_ = maxLatency;
  maxLatencyCob_ = std::move(callback);
  dampenMaxLatency_ = dampen;
}

void IoLoop::bumpHandlingTime() {
  if (!enableTimeMeasurement_) return;
  if (nothingHandledYet()) {
    DROSK_VLOG(11) << "IoLoop " << this << " (loop) latest " << latestLoopCnt_ << " next " << nextLoopCnt_;
    latestLoopCnt_ = nextLoopCnt_;
    startWork_ = Clock::now();
    DROSK_VLOG(11) << "IoLoop " << this << " (loop) startWork_ " << startWork_.time_since_epoch().count();
  }
}

// ---------------------------------------------------------------- keep-alive

bool IoLoop::takeForkedKeepAlive() noexcept {
  std::int64_t forked = forkedKeepAlives_.load(std::memory_order_relaxed);
  while (forked > 0)
    if (forkedKeepAlives_.compare_exchange_weak(forked, forked - 1, std::memory_order_acq_rel)) return true;
  return false;
}

// A token made before the fork that made this process a child carries the
// other mark; it is taken from the tokens dropped at that fork. None
// counted (a token older than the last fork whose mark matches): the same.
void IoLoop::dropOneKeepAlive(bool marked) noexcept {
  if (marked != keepAliveMark_.load(std::memory_order_relaxed) && takeForkedKeepAlive()) return;
  if (loopKeepAliveCount_.load(std::memory_order_relaxed) == 0 && takeForkedKeepAlive()) return;
  loopKeepAliveCount_.fetch_sub(1, std::memory_order_relaxed);
}

void IoLoop::releaseKeepAlive(bool marked) {
  if (marked != keepAliveMark_.load(std::memory_order_relaxed) && takeForkedKeepAlive()) return;
  std::int64_t count = loopKeepAliveCount_.load(std::memory_order_relaxed);
  for (;;) {
    if (count == 0 && takeForkedKeepAlive()) return;
    if (count == 1 && loopThreadId_.load(std::memory_order_acquire) != currentTid()) {
      // The last token from another thread: the loop thread takes it, so a
      // loop blocked on it wakes up and sees it gone. Run in a child
      // forked meanwhile, the task finds the token among those the fork
      // dropped.
      queue_->putMessage(RequestContext::saveContext(), [this, marked] { dropOneKeepAlive(marked); });
      return;
    }
    if (loopKeepAliveCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return;
  }
}

void IoLoop::applyLoopKeepAlive() {
  std::int64_t n = loopKeepAliveCount_.load(std::memory_order_acquire);
  if (VirtualIoLoop* v = virtualLoop_.load(std::memory_order_acquire);
      v != nullptr && virtualLoopOps_->heldKeepAlives(*v) == 1) {
    --n;
  }
  if (loopKeepAliveActive_ && n == 0) {
    queue_->stopConsuming();
    queue_->startConsuming(true);
    loopKeepAliveActive_ = false;
  } else if (!loopKeepAliveActive_ && n != 0) {
    queue_->stopConsuming();
    queue_->startConsuming(false);
    loopKeepAliveActive_ = true;
  }
}

// ---------------------------------------------------------------- accessors

std::int64_t IoLoop::getNotificationQueueSize() const noexcept { return queue_->size(); }

std::size_t IoLoop::getNumLoopCallbacks() const noexcept { return loopCallbacks_.size(); }

std::uint32_t IoLoop::getMaxReadAtOnce() const noexcept { return queue_->getMaxReadAtOnce(); }

void IoLoop::setMaxReadAtOnce(std::uint32_t n) noexcept { queue_->setMaxReadAtOnce(n); }

const char* IoLoop::getLibeventVersion() noexcept { return ::event_get_version(); }

const char* IoLoop::getLibeventMethod() const noexcept {
  event_base* base = getLibeventBase();
  return base != nullptr ? ::event_base_get_method(base) : "";
}

ChunkedHashToken IoLoop::localStorageToken(std::uint64_t key) {
  static const LocalStorageMap hasher;
  return hasher.prehash(key);
}
DROSK_MAKE_AT_LOAD(IoLoop::localStorageToken(0));

bool IoLoop::tryDeregister(detail::IoLoopLocalBase& local) {
  std::unique_lock lock(localStorageMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  localStorageToDtor_.erase(&local);
  const std::uint64_t key = local.key();
  runInIoLoopThread([this, key] {
    auto it = localStorage_.find(key);
    if (it != localStorage_.end()) {
      LocalStorageValue value = std::move(it->second);
      localStorage_.erase(it);
    }
  });
  return true;
}

WorkerProvider* IoLoop::getThreadIdCollector() { return threadIdCollector_.get(); }

// ---------------------------------------------------------------- events and backend
// The loop's own event wrapper and its default backend over a libevent base;
// the handlers and timeouts above the loop reach the base through these.

namespace {

constexpr int kEventListAnyPending = EVLIST_TIMEOUT | EVLIST_INSERTED | EVLIST_SIGNAL | EVLIST_ACTIVE |
                                     EVLIST_ACTIVE_LATER;

// A base of the same method, features and priorities as base, or null.
event_base* newBaseLike(event_base* base) noexcept {
  event_config* config = ::event_config_new();
  if (config == nullptr) return nullptr;
  const char* method = ::event_base_get_method(base);
  for (const char** m = ::event_get_supported_methods(); m != nullptr && *m != nullptr; ++m) {
    if (std::strcmp(*m, method) != 0) ::event_config_avoid_method(config, *m);
  }
  ::event_config_require_features(config, ::event_base_get_features(base));
  event_base* fresh = ::event_base_new_with_config(config);
  ::event_config_free(config);
  const int priorities = ::event_base_get_npriorities(base);
  if (fresh != nullptr && priorities > 1 && ::event_base_priority_init(fresh, priorities) != 0) {
    ::event_base_free(fresh);
    return nullptr;
  }
  return fresh;
}

class IoLoopBackend final : public IoLoopBackendBase {
 public:
  IoLoopBackend(event_base* base, int napiId) : base_(base), napiId_(napiId) {
    if (base_ == nullptr) base_ = ::event_base_new();
    if (base_ == nullptr) throw std::bad_alloc();
  }
  ~IoLoopBackend() override {
    ::event_base_free(base_);
    for (event_base* old : retired_) ::event_base_free(old);
  }

  int getNapiId() const override { return napiId_; }
  event_base* getIoLoop() override { return base_; }
  int eb_event_base_loop(int flags) override { return ::event_base_loop(base_, flags); }
  int eb_event_base_loopbreak() override { return ::event_base_loopbreak(base_); }
  int eb_event_add(event& ev, const timeval* timeout) override {
    adopt(ev);
    return ::event_add(&ev, timeout);
  }
  int eb_event_del(event& ev) override { return ::event_del(&ev); }
  bool eb_event_active(event& ev, int res) override {
    adopt(ev);
    ::event_active(&ev, res, 1);
    return true;
  }
  bool setEdgeTriggered(event&) override { return false; }

  // On the new driver's thread, before its first pass. Every event of the
  // old base is one of the library's handlers or timeouts (told by its
  // callback) or one of the event library's own (internal, made again by
  // the new base); each of the first kind moves as it stands: watched,
  // with what is left of its timeout, and active with what fired. The old
  // base stays (still marked as running the lost thread's pass) until the
  // backend goes: an event bound to it but not pending is moved on its
  // next add.
  const char* renewForNewDriver() override {
    struct Walk {
      std::vector<event*> events;
      const char* why = nullptr;
    } walk;
    const auto collect = [](const event_base*, const event* ev, void* arg) -> int {
      auto& w = *static_cast<Walk*>(arg);
      if (EventHandler::isHandlerEvent(*ev) || IoTimeout::isTimeoutEvent(*ev)) {
        // Neither kind repeats a timeout; a timeout here is absolute, in
        // the base's clock.
        if ((ev->ev_events & EV_PERSIST) != 0 && (ev->ev_evcallback.evcb_flags & EVLIST_TIMEOUT) != 0) {
          w.why = "a repeating timeout of its cannot be carried over";
          return 1;
        }
        try {
          w.events.push_back(const_cast<event*>(ev));
        } catch (...) {
          w.why = "there is no memory to carry its events over";
          return 1;
        }
        return 0;
      }
      if ((ev->ev_evcallback.evcb_flags & EVLIST_INTERNAL) != 0) return 0;
      w.why = "an event that other code added to its event base cannot be carried over";
      return 1;
    };
    if (::event_base_foreach_event(base_, collect, &walk) != 0 || walk.why != nullptr) {
      return walk.why != nullptr ? walk.why : "its events could not be listed";
    }
    try {
      retired_.reserve(retired_.size() + 1);
    } catch (...) {
      return "there is no memory to carry its events over";
    }
    event_base* fresh = newBaseLike(base_);
    if (fresh == nullptr) return "no new event base could be made";
    timeval now{};
    if (::event_gettime_monotonic(base_, &now) != 0) {
      ::event_base_free(fresh);
      return "the time of its event base could not be read";
    }
    for (event* ev : walk.events) {
      const int flags = ev->ev_evcallback.evcb_flags;
      const bool watched = (flags & (EVLIST_INSERTED | EVLIST_SIGNAL)) != 0;
      const bool timed = (flags & EVLIST_TIMEOUT) != 0;
      const bool active = (flags & (EVLIST_ACTIVE | EVLIST_ACTIVE_LATER)) != 0;
      const short fired = ev->ev_res;
      timeval left{};
      if (timed && evutil_timercmp(&ev->ev_timeout, &now, >)) evutil_timersub(&ev->ev_timeout, &now, &left);
      ::event_del(ev);
      ev->ev_base = fresh;
      if ((watched || timed) && ::event_add(ev, timed ? &left : nullptr) != 0) {
        return "one of its events could not be added to a new event base";
      }
      if (active) ::event_active(ev, fired, 1);
    }
    retired_.push_back(base_);
    base_ = fresh;
    return nullptr;
  }

 private:
  // An event bound to a base this backend retired, and pending in none,
  // is bound to the current one.
  void adopt(event& ev) noexcept {
    if (retired_.empty() || ev.ev_base == base_ || (ev.ev_evcallback.evcb_flags & kEventListAnyPending) != 0) return;
    for (event_base* old : retired_) {
      if (ev.ev_base == old) {
        ev.ev_base = base_;
        return;
      }
    }
  }

  event_base* base_;
  int napiId_;
  std::vector<event_base*> retired_;  // bases left by lost drivers, freed with the backend
};

}  // namespace

std::unique_ptr<IoLoopBackendBase> makeLibeventBackend(event_base* base, int napiId) {
  return std::make_unique<IoLoopBackend>(base, napiId);
}

IoLoopEvent::IoLoopEvent() noexcept {
  std::memset(&event_, 0, sizeof event_);
  event_.ev_fd = -1;
}

IoLoopEvent::~IoLoopEvent() {
  if (userData_ != nullptr && freeFn_ != nullptr) freeFn_(userData_);
}

event_base* IoLoopEvent::eb_ev_base(IoLoop* loop) noexcept {
  loop_ = loop;
  event_.ev_base = loop != nullptr ? loop->getLibeventBase() : nullptr;
  return event_.ev_base;
}

int IoLoopEvent::eb_event_base_set(IoLoop* loop) noexcept {
  loop_ = loop;
  if (event_base* base = loop != nullptr ? loop->getLibeventBase() : nullptr) {
    return ::event_base_set(base, &event_);
  }
  return 0;
}

IoLoopBackendBase* IoLoopEvent::getBackend() const noexcept {
  return loop_ != nullptr ? loop_->getBackend() : nullptr;
}

int IoLoopEvent::eb_event_add(const timeval* timeout) noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr ? b->eb_event_add(event_, timeout) : -1;
}

int IoLoopEvent::eb_event_del() noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr ? b->eb_event_del(event_) : -1;
}

bool IoLoopEvent::eb_event_active(int res) noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr && b->eb_event_active(event_, res);
}

bool IoLoopEvent::setEdgeTriggered() noexcept {
  IoLoopBackendBase* b = getBackend();
  return b != nullptr && b->setEdgeTriggered(event_);
}

// ---------------------------------------------------------------- timeouts

void IoLoop::attachTimeoutManager(IoTimeout* obj, InternalEnum internal) {
  IoLoopEvent& ev = obj->getEvent();
  ev.eb_event_base_set(this);
  if (internal == InternalEnum::INTERNAL) ev.getEvent()->ev_evcallback.evcb_flags |= EVLIST_INTERNAL;
}

void IoLoop::detachTimeoutManager(IoTimeout* obj) {
  IoLoopEvent& ev = obj->getEvent();
  if (ev.isPending()) ev.eb_event_del();
  ev.eb_ev_base(nullptr);
}

bool IoLoop::scheduleTimeout(IoTimeout* obj, TimeoutDuration timeout) {
  const timeval tv{time_t(timeout.count() / 1000), suseconds_t((timeout.count() % 1000) * 1000)};
  if (obj->getEvent().eb_event_add(&tv) < 0) {
    io_detail::logError("IoLoop: failed to schedule timeout: ", std::strerror(errno));
    return false;
  }
  return true;
}

void IoLoop::cancelTimeout(IoTimeout* obj) {
  IoLoopEvent& ev = obj->getEvent();
  if (ev.isPending()) ev.eb_event_del();
}

}  // namespace drosk
