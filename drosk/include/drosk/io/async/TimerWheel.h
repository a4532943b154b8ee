// A hierarchical hashed timing wheel: any number of callbacks multiplexed
// onto one IoTimeout of a loop.
//
// Four wheels of 256 slots hold callbacks by the tick they are due (wheel 0
// within 255 ticks, wheel 1 within 65,535, wheel 2 within 16,777,215, wheel
// 3 the rest, capped at 2^32 - 1 ticks); a bitmap of wheel 0 lets the wheel
// sleep until the next occupied slot. Scheduling and cancelling are
// constant time and allocate nothing (scheduleTimeoutFn allocates its
// wrapper). A callback runs on the loop thread, at the first expiry pass
// after its due tick, under the request context current when it was
// scheduled. Not thread-safe: schedule, cancel and destroy callbacks on the
// loop thread.
//
// Destroying the wheel cancels what it holds: every pending callback gets
// callbackCanceled, which by default runs timeoutExpired, so pending
// functions of scheduleTimeoutFn run at that moment. While the wheel is
// being torn down it accepts no new callbacks: a function scheduled then is
// destroyed without running, so a callback that reschedules itself
// (a heartbeat) cannot keep a dying wheel alive or leak.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "drosk/Diagnostics.h"
#include "drosk/Function.h"
#include "drosk/io/async/IoTimeout.h"
#include "drosk/memory/GuardedDestruction.h"

namespace drosk {

namespace detail {
struct TimerWheelTestAccess;
// Reports an exception that escaped a function timeout (error log).
void logTimerWheelException(const std::exception_ptr& e) noexcept;
}  // namespace detail

template <class Duration>
class TimerWheelBase : private IoTimeout, public GuardedDestruction {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  using InternalEnum = TimeoutManager::InternalEnum;

  static constexpr std::int32_t DEFAULT_TICK_INTERVAL =
      std::is_same_v<Duration, std::chrono::milliseconds> ? 10 : 200;

  class Callback {
   public:
    Callback() = default;
    virtual ~Callback() {
      if (isScheduled()) cancelTimeoutImpl();
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    virtual void timeoutExpired() = 0;
    // Called instead of timeoutExpired when the wheel cancels everything;
    // runs timeoutExpired unless overridden.
    virtual void callbackCanceled() { timeoutExpired(); }

    // Removes the callback if scheduled; callbackCanceled is not called.
    void cancelTimeout() {
      if (isScheduled()) cancelTimeoutImpl();
    }
    bool isScheduled() const noexcept { return wheel_ != nullptr; }
    Duration getTimeRemaining() const { return getTimeRemaining(Clock::now()); }
    Duration getTimeRemaining(time_point now) const {
      if (now >= expiration_) return Duration(0);
      return std::chrono::duration_cast<Duration>(expiration_ - now);
    }

   private:
    friend class TimerWheelBase;
    friend struct detail::TimerWheelTestAccess;
    void cancelTimeoutImpl() { wheel_->removeCallback(*this); }

    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
    TimerWheelBase* wheel_ = nullptr;
    time_point expiration_{};
    int bucket_ = -1;
    std::shared_ptr<RequestContext> context_;
  };

  struct Destructor {
    void operator()(TimerWheelBase* w) const noexcept { w->destroy(); }
  };
  using UniquePtr = std::unique_ptr<TimerWheelBase, Destructor>;

  static UniquePtr newTimer(TimeoutManager* manager, Duration interval = Duration(DEFAULT_TICK_INTERVAL),
                            InternalEnum internal = InternalEnum::NORMAL,
                            Duration defaultTimeout = Duration(-1)) {
    return UniquePtr(new TimerWheelBase(manager, interval, internal, defaultTimeout));
  }

  TimerWheelBase(TimeoutManager* manager, Duration interval, InternalEnum internal, Duration defaultTimeout)
      : IoTimeout(manager, internal),
        recip_(reciprocal(std::uint64_t(interval.count()))),
        recipNanos_(reciprocal(std::uint64_t(interval.count()) * kNanosPerUnit)),
        interval_(interval),
        defaultTimeout_(defaultTimeout),
        startTime_(now()) {}

  // destroy() (of the delayed-destruction base) deletes the wheel,
  // cancelling everything it holds, at once or when the last destructor
  // guard on it goes.

  // Schedules c after d (a zero or negative d: the current tick, so c runs
  // at the next expiry pass, never synchronously). A scheduled c is moved.
  void scheduleTimeout(Callback* c, Duration d) {
    if (destroying_) return;
    if (c->isScheduled()) c->cancelTimeoutImpl();
    c->context_ = RequestContext::saveContext();
    ++count_;
    const time_point t = now();
    const std::int64_t T = tickOfTime(t);
    const Duration dd = d.count() < 0 ? Duration(0) : d;
    c->wheel_ = this;
    c->expiration_ = t + dd;
    std::int64_t base = T;
    if (processingCallbacksGuard_ != nullptr || IoTimeout::isScheduled()) base = std::min(expireTick_, T);
    const std::int64_t n = ticksOf(dd);
    std::int64_t due = T + n;
    place(c, due, base, T);
    if (processingCallbacksGuard_ != nullptr) return;
    if (!IoTimeout::isScheduled() && ((due >> kBits) != ((T - 1) >> kBits))) {
      const std::int64_t k = kSize - ((T - 1) & kMask);
      arm(k);
      expireTick_ = (T - 1) - ((T - 1) & kMask) + kSize;
    } else if (!IoTimeout::isScheduled() || due < expireTick_) {
      arm(n + 1);
      expireTick_ = due;
    }
  }

  // Schedules c with the default timeout; fatal when none is set.
  void scheduleTimeout(Callback* c) {
    DROSK_SAFE_CHECK(Duration(-1) != defaultTimeout_, "Default timeout was not initialized");
    scheduleTimeout(c, defaultTimeout_);
  }

  // Runs f after d; a pending f runs when the wheel is cancelled or
  // destroyed. Exceptions from f are logged and swallowed.
  void scheduleTimeoutFn(Function<void()> f, Duration d) {
    if (destroying_) return;  // f is destroyed without running
    scheduleTimeout(new FunctionCallback(std::move(f)), d);
  }

  // Cancels every pending callback, calling its callbackCanceled; returns
  // how many were handled.
  std::size_t cancelAll() {
    if (count_ == 0) return 0;
    const std::size_t maxLists = std::min<std::size_t>(std::size_t(count_), 1024);
    std::vector<CallbackList> lists;
    lists.reserve(maxLists);
    for (auto& wheel : buckets_) {
      for (auto& slot : wheel) {
        if (lists.size() == maxLists) break;
        if (!slot.empty()) {
          lists.emplace_back();
          lists.back().swap(slot);
        }
      }
    }
    std::size_t handled = 0;
    auto drain = [&](CallbackList& l) {
      while (!l.empty()) {
        Callback& cb = l.front();
        if (cb.isScheduled()) cb.cancelTimeoutImpl();
        else l.pop_front();
        cb.callbackCanceled();
        ++handled;
      }
    };
    for (auto& l : lists) drain(l);
    CallbackList runNow;
    runNow.swap(runNow_);
    drain(runNow);
    return handled;
  }

  // For the loop that owns the wheel, in a forked child whose parent's
  // loop thread (one the child lacks) was in a pass over the due
  // callbacks: the pass is given up without a write to that thread's stack
  // (its guard lived there, and the child hands that memory to threads of
  // its own), and its next drive arms the wheel again, which runs the
  // rest of the pass. The callback under way is lost with its thread.
  void giveUpLostPass() noexcept {
    if (processingCallbacksGuard_ == nullptr) return;
    processingCallbacksGuard_ = nullptr;
    lostPass_ = true;
  }
  void resumeLostPass() {
    if (!lostPass_) return;
    lostPass_ = false;
    if (!runNow_.empty()) arm(1);
    else if (count_ > 0) scheduleNextTimeout(expireTick_);
  }

  std::size_t count() const noexcept { return std::size_t(count_); }
  Duration getTickInterval() const noexcept { return interval_; }
  Duration getDefaultTimeout() const noexcept { return defaultTimeout_; }
  void setDefaultTimeout(Duration d) noexcept { defaultTimeout_ = d; }
  bool isDetachable() const noexcept { return !IoTimeout::isScheduled(); }

 protected:
  ~TimerWheelBase() override {
    destroying_ = true;
    cancelAll();
    if (processingCallbacksGuard_ != nullptr) *processingCallbacksGuard_ = true;
    auto forget = [](CallbackList& l) {
      while (!l.empty()) {
        l.front().wheel_ = nullptr;
        l.pop_front();
      }
    };
    for (auto& wheel : buckets_)
      for (auto& slot : wheel) forget(slot);
    forget(runNow_);
  }

 private:
  friend struct detail::TimerWheelTestAccess;
  using CallbackList = boost::intrusive::list<
      Callback, boost::intrusive::member_hook<Callback, decltype(Callback::hook_), &Callback::hook_>,
      boost::intrusive::constant_time_size<false>>;

  static constexpr int kBits = 8;
  static constexpr int kSize = 256;
  static constexpr int kMask = 255;
  static constexpr std::uint64_t kNanosPerUnit =
      std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Duration(1)).count());

  class FunctionCallback final : public Callback {
   public:
    explicit FunctionCallback(Function<void()> f) : f_(std::move(f)) {}
    void timeoutExpired() noexcept override {
      try {
        f_();
      } catch (...) {
        detail::logTimerWheelException(std::current_exception());
      }
      delete this;
    }

   private:
    Function<void()> f_;
  };

  static std::uint64_t reciprocal(std::uint64_t d) noexcept { return d == 0 ? 0 : ~std::uint64_t(0) / d + 1; }
  static std::uint64_t divide(std::uint64_t x, std::uint64_t recip) noexcept {
    if (recip == 0) return x;  // a divisor of 1
    return std::uint64_t((unsigned __int128)x * recip >> 64);
  }
  time_point now() const { return clock_ ? clock_() : Clock::now(); }
  std::int64_t tickOfTime(time_point t) const noexcept {
    if (t <= startTime_) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - startTime_).count();
    return std::int64_t(divide(std::uint64_t(ns), recipNanos_));
  }
  std::int64_t ticksOf(Duration d) const noexcept {
    return d.count() <= 0 ? 0 : std::int64_t(divide(std::uint64_t(d.count()), recip_));
  }

  void setBit(int i) noexcept { bitmap_[std::size_t(i) >> 6] |= std::uint64_t(1) << (i & 63); }
  void clearBit(int i) noexcept { bitmap_[std::size_t(i) >> 6] &= ~(std::uint64_t(1) << (i & 63)); }
  // The first set bit at or above i, or -1.
  int findBit(int i) const noexcept {
    for (int w = i >> 6; w < 4; ++w) {
      std::uint64_t bits = bitmap_[std::size_t(w)];
      if (w == (i >> 6)) bits &= ~std::uint64_t(0) << (i & 63);
      if (bits != 0) return w * 64 + __builtin_ctzll(bits);
    }
    return -1;
  }

  void place(Callback* c, std::int64_t& due, std::int64_t base, std::int64_t current) {
    std::int64_t diff = due - base;
    CallbackList* list;
    if (diff < 0 || diff < kSize) {
      const int idx = int((diff < 0 ? current : due) & kMask);
      list = &buckets_[0][std::size_t(idx)];
      setBit(idx);
      c->bucket_ = idx;
    } else {
      c->bucket_ = -1;
      if (diff < (std::int64_t(1) << 16)) {
        list = &buckets_[1][std::size_t((due >> 8) & kMask)];
      } else if (diff < (std::int64_t(1) << 24)) {
        list = &buckets_[2][std::size_t((due >> 16) & kMask)];
      } else {
        if (diff > std::int64_t(0xffffffff)) {
          diff = std::int64_t(0xffffffff);
          due = base + diff;
        }
        list = &buckets_[3][std::size_t((due >> 24) & kMask)];
      }
    }
    list->push_back(*c);
  }

  void removeCallback(Callback& c) {
    if (--count_ == 0) IoTimeout::cancelTimeout();
    c.hook_.unlink();
    if (c.bucket_ != -1 && buckets_[0][std::size_t(c.bucket_)].empty()) clearBit(c.bucket_);
    c.wheel_ = nullptr;
    c.expiration_ = {};
  }

  void arm(std::int64_t ticks) {
    if constexpr (std::is_same_v<Duration, std::chrono::milliseconds>) {
      IoTimeout::scheduleTimeout(interval_ * ticks);
    } else {
      IoTimeout::scheduleTimeoutHighRes(std::chrono::duration_cast<std::chrono::microseconds>(interval_ * ticks));
    }
  }

  void cascade(int wheel, int slot, time_point t) {
    CallbackList moved;
    moved.swap(buckets_[std::size_t(wheel)][std::size_t(slot)]);
    const std::int64_t T = tickOfTime(t);
    while (!moved.empty()) {
      Callback& c = moved.front();
      moved.pop_front();
      const Duration remaining =
          c.expiration_ > t ? std::chrono::duration_cast<Duration>(c.expiration_ - t) : Duration(0);
      std::int64_t due = T + ticksOf(remaining);
      place(&c, due, expireTick_, T);
    }
  }

  void scheduleNextTimeout(std::int64_t from) {
    const int x = int(from & kMask);
    std::int64_t k;
    if (x == 0) {
      k = 1;
    } else {
      const int p = findBit(x);
      k = p >= 0 ? p - x + 1 : kSize - ((from - 1) & kMask);
    }
    arm(k);
    expireTick_ = from + k - 1;
  }

  void timeoutExpired() noexcept override {
    const time_point t = now();
    const std::int64_t T = tickOfTime(t);
    DROSK_SAFE_CHECK(!processingCallbacksGuard_, "expiry entered while already processing");
    bool destroyed = false;
    processingCallbacksGuard_ = &destroyed;
    while (expireTick_ < T) {
      const int idx = int(expireTick_ & kMask);
      if (idx == 0) {
        const int i1 = int((expireTick_ >> 8) & kMask);
        cascade(1, i1, t);
        if (i1 == 0) {
          const int i2 = int((expireTick_ >> 16) & kMask);
          cascade(2, i2, t);
          if (i2 == 0) cascade(3, int((expireTick_ >> 24) & kMask), t);
        }
      }
      clearBit(idx);
      ++expireTick_;
      runNow_.splice(runNow_.end(), buckets_[0][std::size_t(idx)]);
    }
    while (!runNow_.empty()) {
      Callback& cb = runNow_.front();
      runNow_.pop_front();
      --count_;
      cb.wheel_ = nullptr;
      cb.expiration_ = {};
      RequestContextScopeGuard ctx(std::move(cb.context_));
      cb.timeoutExpired();
      if (destroyed) return;
    }
    if (count_ > 0) scheduleNextTimeout(expireTick_);
    processingCallbacksGuard_ = nullptr;
  }

  std::uint64_t recip_;
  std::uint64_t recipNanos_;
  Duration interval_;
  Duration defaultTimeout_;
  std::array<std::array<CallbackList, kSize>, 4> buckets_;
  std::array<std::uint64_t, 4> bitmap_{};
  std::int64_t expireTick_ = 1;
  std::int64_t count_ = 0;
  time_point (*clock_)() = nullptr;
  time_point startTime_;
  bool* processingCallbacksGuard_ = nullptr;
  bool lostPass_ = false;
  bool destroying_ = false;
  CallbackList runNow_;
};

using TimerWheel = TimerWheelBase<std::chrono::milliseconds>;
using HighResTimerWheel = TimerWheelBase<std::chrono::microseconds>;

}  // namespace drosk
