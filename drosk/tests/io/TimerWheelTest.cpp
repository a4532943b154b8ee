// The wheel with a hand-driven clock (placement, cascading, rescheduling,
// cancelling), and the loop's timers in real time (scheduleAt, runAfterDelay
// and what each does when the loop is destroyed).
#include "drosk/io/async/TimerWheel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "IoLoopTestUtil.h"
#include "drosk/io/async/IoLoop.h"

namespace drosk {
namespace detail {

// Drives a wheel by hand: a clock the test sets, and the expiry the loop
// would run when the wheel's timeout fires.
struct TimerWheelTestAccess {
  static inline std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  static std::chrono::steady_clock::time_point clock() { return now; }

  template <class Wheel>
  static void useTestClock(Wheel& wheel) {
    wheel.clock_ = &clock;
    wheel.startTime_ = now;
  }
  template <class Wheel>
  static void expire(Wheel& wheel) {
    wheel.timeoutExpired();
  }
  template <class Wheel>
  static bool armed(Wheel& wheel) {
    return !wheel.isDetachable();
  }
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;
using Access = detail::TimerWheelTestAccess;
using test::currentContextName;
using test::NamedContext;

class Recorder : public TimerWheel::Callback {
 public:
  void timeoutExpired() override {
    ++expired;
    context = currentContextName();
  }
  void callbackCanceled() override { ++canceled; }
  int expired = 0;
  int canceled = 0;
  std::string context;
};

class ManualWheel : public testing::Test {
 protected:
  ManualWheel() : wheel_(TimerWheel::newTimer(&loop_, 10ms)) { Access::useTestClock(*wheel_); }
  void advanceTicks(std::int64_t ticks) {
    Access::now += std::chrono::milliseconds(10 * ticks);
    Access::expire(*wheel_);
  }

  IoLoop loop_;
  TimerWheel::UniquePtr wheel_;
};

// Both resolutions, each at its default tick.
template <class Wheel>
class PlacementTest : public testing::Test {};
using Wheels = testing::Types<TimerWheel, HighResTimerWheel>;
TYPED_TEST_SUITE(PlacementTest, Wheels);

TYPED_TEST(PlacementTest, EachCallbackRunsAtTheFirstPassAfterItsTick) {
  using Wheel = TypeParam;
  using Unit = std::remove_cvref_t<decltype(std::declval<Wheel&>().getTickInterval())>;
  struct Cb : Wheel::Callback {
    int expired = 0;
    void timeoutExpired() override { ++expired; }
  };
  IoLoop loop;
  const Unit tick(Wheel::DEFAULT_TICK_INTERVAL);
  auto wheel = Wheel::newTimer(&loop, tick);
  Access::useTestClock(*wheel);
  auto advance = [&](std::int64_t ticks) {
    Access::now += tick * ticks;
    Access::expire(*wheel);
  };
  // Due within wheel 0, exactly at the wheel 1 boundary, inside wheel 1,
  // at the wheel 2 boundary and inside wheel 3: all need cascading right.
  const std::int64_t ticks[] = {0, 1, 255, 256, 257, 511, 65535, 65536, 70001, (1 << 24) + 3};
  for (std::int64_t d : ticks) {
    SCOPED_TRACE(d);
    Cb cb;
    advance(3);  // start at an arbitrary offset within an epoch
    wheel->scheduleTimeout(&cb, tick * d);
    EXPECT_TRUE(Access::armed(*wheel));
    if (d > 0) advance(d);
    EXPECT_EQ(cb.expired, 0) << "ran early";
    advance(1);
    EXPECT_EQ(cb.expired, 1);
    EXPECT_FALSE(cb.isScheduled());
    EXPECT_EQ(wheel->count(), 0u);
  }
}

TEST_F(ManualWheel, ReschedulingMovesTheCallbackAndTakesTheNewContext) {
  Recorder cb;
  {
    RequestContextScopeGuard ctx(std::make_shared<NamedContext>("first"));
    wheel_->scheduleTimeout(&cb, 20ms);
  }
  {
    RequestContextScopeGuard ctx(std::make_shared<NamedContext>("second"));
    wheel_->scheduleTimeout(&cb, 500ms);
  }
  EXPECT_EQ(wheel_->count(), 1u);
  advanceTicks(10);
  EXPECT_EQ(cb.expired, 0);
  advanceTicks(41);
  EXPECT_EQ(cb.expired, 1);
  EXPECT_EQ(cb.context, "second");
}

TEST_F(ManualWheel, ACallbackScheduledWhileExpiringRunsInALaterPass) {
  Recorder later;
  struct Chain : TimerWheel::Callback {
    TimerWheel* wheel;
    Recorder* next;
    void timeoutExpired() override { wheel->scheduleTimeout(next, 0ms); }
  } chain;
  chain.wheel = wheel_.get();
  chain.next = &later;
  wheel_->scheduleTimeout(&chain, 10ms);
  advanceTicks(2);
  EXPECT_EQ(later.expired, 0);
  EXPECT_TRUE(Access::armed(*wheel_));  // re-armed after the pass
  advanceTicks(1);
  EXPECT_EQ(later.expired, 1);
}

TEST_F(ManualWheel, CancellingAndRemainingTime) {
  Recorder a, b;
  a.cancelTimeout();  // not scheduled: nothing happens
  EXPECT_EQ(a.getTimeRemaining(Access::now), 0ms);
  wheel_->scheduleTimeout(&a, 100ms);
  wheel_->scheduleTimeout(&b, 3000ms);
  EXPECT_EQ(a.getTimeRemaining(Access::now + 30ms), 70ms);
  EXPECT_EQ(a.getTimeRemaining(Access::now + 1s), 0ms);
  a.cancelTimeout();
  EXPECT_EQ(wheel_->count(), 1u);
  advanceTicks(20);
  EXPECT_EQ(a.expired, 0);
  EXPECT_EQ(wheel_->cancelAll(), 1u);
  EXPECT_EQ(b.canceled, 1);
  EXPECT_EQ(b.expired, 0);
  EXPECT_FALSE(Access::armed(*wheel_));
  {
    Recorder c;
    wheel_->scheduleTimeout(&c, 10ms);
  }  // destroying a scheduled callback removes it
  EXPECT_EQ(wheel_->count(), 0u);
}

TEST_F(ManualWheel, DestroyingTheWheelRunsPendingFunctionsAndRefusesNewOnes) {
  int ran = 0;
  auto token = std::make_shared<int>();
  std::function<void()> reschedule;
  TimerWheel* wheel = wheel_.get();
  // A heartbeat that schedules its next beat each time it runs.
  reschedule = [&, wheel] {
    ++ran;
    wheel->scheduleTimeoutFn([&, token] { reschedule(); }, 1000ms);
  };
  wheel_->scheduleTimeoutFn([&] { reschedule(); }, 1000ms);
  Recorder plain;
  wheel_->scheduleTimeout(&plain, 50ms);
  wheel_.reset();
  EXPECT_EQ(ran, 1);  // ran at teardown; its next beat was refused and freed
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(plain.canceled, 1);
  EXPECT_FALSE(plain.isScheduled());
}

TEST_F(ManualWheel, AThrowingFunctionIsLoggedAndTheWheelGoesOn) {
  Recorder after;
  wheel_->scheduleTimeoutFn([] { throw std::runtime_error("tick failed"); }, 10ms);
  wheel_->scheduleTimeout(&after, 10ms);
  testing::internal::CaptureStderr();
  advanceTicks(2);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("TimerWheelBase timeout callback threw unhandled std::runtime_error: tick failed"));
  EXPECT_EQ(after.expired, 1);
}

TEST(ManualWheelDeathTest, NoDefaultTimeout) {
  IoLoop loop;
  auto wheel = TimerWheel::newTimer(&loop, 10ms);
  Recorder cb;
  EXPECT_DEATH(wheel->scheduleTimeout(&cb), "Default timeout was not initialized");
  wheel->setDefaultTimeout(30ms);
  wheel->scheduleTimeout(&cb);
  EXPECT_TRUE(cb.isScheduled());
}

// The loop's own timers, in real time.
TEST(LoopTimers, PastScheduleAtRunsOnALaterTurnNeverSynchronously) {
  IoLoop loop;
  bool ran = false;
  loop.scheduleAt([&] { ran = true; }, std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(loop.loop());  // the wheel's timer is a normal event
  EXPECT_TRUE(ran);
}

TEST(LoopTimers, RunAfterDelayRunsUnderTheCallersContext) {
  IoLoop loop;
  std::string seen;
  // Taken before the callback is scheduled: the delay counts from then, and
  // a loaded machine may pause this thread between the two.
  const auto start = std::chrono::steady_clock::now();
  {
    RequestContextScopeGuard ctx(std::make_shared<NamedContext>("delayed"));
    loop.runAfterDelay([&] { seen = currentContextName(); }, 5);
  }
  EXPECT_TRUE(loop.loop());
  // The event library reads the coarse monotonic clock, so a timer may
  // come due up to one of its steps before the precise clock says so.
  timespec step{};
  ASSERT_EQ(::clock_getres(CLOCK_MONOTONIC_COARSE, &step), 0);
  const auto coarseStep = std::chrono::seconds(step.tv_sec) + std::chrono::nanoseconds(step.tv_nsec);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms - coarseStep);
  EXPECT_EQ(seen, "delayed");
}

TEST(LoopTimers, TeardownRunsScheduledAtButNotRunAfterDelay) {
  std::vector<std::string> log;
  auto token = std::make_shared<int>();
  {
    IoLoop loop;
    loop.runAfterDelay([&] { log.push_back("after delay"); }, 60000);
    struct Beat {
      IoLoop* loop;
      std::vector<std::string>* log;
      std::shared_ptr<int> token;
      void operator()() {
        log->push_back(loop->inRunningIoLoopThread() ? "beat on loop" : "beat at teardown");
        // The next beat and the work it posts must not outlive the loop.
        loop->scheduleAt(Beat{loop, log, token}, std::chrono::steady_clock::now() + 1s);
        loop->runInLoop([log = log] { log->push_back("posted at teardown"); });
        loop->runInIoLoopThreadAlwaysEnqueue([log = log] { log->push_back("queued at teardown"); });
      }
    };
    loop.scheduleAt(Beat{&loop, &log, token}, std::chrono::steady_clock::now() + 60s);
  }
  EXPECT_THAT(log, testing::ElementsAre("beat at teardown"));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(LoopTimers, ScheduledIoTimeoutAndDetach) {
  IoLoop loop;
  struct Once : IoTimeout {
    using IoTimeout::IoTimeout;
    int fired = 0;
    void timeoutExpired() noexcept override { ++fired; }
  } timeout(&loop);
  EXPECT_TRUE(timeout.scheduleTimeout(1));
  EXPECT_TRUE(timeout.isScheduled());
  loop.loop();
  EXPECT_EQ(timeout.fired, 1);
  EXPECT_FALSE(timeout.isScheduled());
  timeout.scheduleTimeoutHighRes(1500us);  // rounds up to 2 ms
  timeout.cancelTimeout();
  EXPECT_FALSE(timeout.isScheduled());
  timeout.detachIoLoop();
  EXPECT_EQ(timeout.getTimeoutManager(), nullptr);
  EXPECT_FALSE(timeout.scheduleTimeout(1));
}

}  // namespace
}  // namespace drosk
