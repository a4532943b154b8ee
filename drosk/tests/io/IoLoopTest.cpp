// The loop on one thread, driven turn by turn: loop callbacks and their
// time slice, the cross-thread queue's limits and signals, keep-alive,
// termination, destruction order and the event handlers.
#include "drosk/io/async/IoLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IoLoopTestUtil.h"
#include "drosk/io/async/EventHandler.h"
#include "drosk/io/async/IoLoopLocal.h"
#include "drosk/io/async/NotificationQueue.h"
#include "drosk/logging/LogStreamProcessor.h"

namespace drosk {
namespace {

using namespace std::chrono_literals;
using test::busyFor;
using test::currentContextName;
using test::NamedContext;

// Holds a reference to the caller's log, so the vector has to outlive the callback; the tests
// declare it first. The name is logged before extra_ runs, so whatever extra_ schedules or logs
// comes later in the list.
class RecordingCallback : public IoLoop::LoopCallback {
 public:
  RecordingCallback(std::vector<std::string>& log, std::string name, Function<void()> extra = {})
      : log_(log), name_(std::move(name)), extra_(std::move(extra)) {}
  void runLoopCallback() override {
    log_.push_back(name_);
    if (extra_) extra_();
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  Function<void()> extra_;
};

TEST(LoopCallbacks, ThisIterationRunsInTheSamePassOtherwiseNextTurn) {
  IoLoop loop;
  std::vector<std::string> log;
  RecordingCallback same(log, "same"), next(log, "next");
  // The second argument of runInLoop is what differs here: true adds to the pass now running,
  // false leaves the callback for the next turn. So the first turn logs "first" and "same", and
  // "next" appears after the second turn.
  RecordingCallback first(log, "first", [&] {
    loop.runInLoop(&same, true);
    loop.runInLoop(&next, false);
  });
  loop.runInLoop(&first);
  // EVLOOP_NONBLOCK polls for events without waiting, so a turn with nothing ready returns at
  // once.
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_THAT(log, testing::ElementsAre("first", "same"));
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_THAT(log, testing::ElementsAre("first", "same", "next"));
}

TEST(LoopCallbacks, TimeSliceStopsThePassAndLeftoversRunFirst) {
  IoLoop::Options options;
  options.callbackTimeSlice = 75ms;
  IoLoop loop(std::move(options));
  std::vector<std::string> log;
  for (int i = 0; i < 10; ++i) {
    loop.runInLoop([&log, &loop, i] {
      log.push_back("old" + std::to_string(i));
      // After one callback 30 ms are used and after two 60, both under the slice of 75; the third
      // brings it to 90 and ends the pass.
      busyFor(30ms);
      // The first callback is sure to run in the cut pass, so "new" is queued while older ones
      // still wait. Its place in the log then shows whether leftovers go ahead of later arrivals.
      if (i == 0) loop.runInLoop([&log] { log.push_back("new"); });
    });
  }
  loop.loopOnce(EVLOOP_NONBLOCK);
  // The deadline is tested after each callback: three of them take at least
  // 90 ms, so the pass ends after the third at the latest (sooner only when
  // the machine stalls the test between callbacks).
  const std::size_t first = log.size();
  ASSERT_GE(first, 1u);
  ASSERT_LE(first, 3u);
  log.clear();
  // Ten old entries and one new one make 11, so 11 - first are still due: with first at 3 that is
  // eight, old3 to old9 and "new". The slice can cut these passes too, hence the loop; 20 passes
  // bound it should an entry never come.
  for (int pass = 0; pass < 20 && log.size() < 11 - first; ++pass) loop.loopOnce(EVLOOP_NONBLOCK);
  // The leftovers of the cut pass run first, in order, then the new one.
  std::vector<std::string> want;
  for (std::size_t i = first; i < 10; ++i) want.push_back("old" + std::to_string(i));
  want.push_back("new");
  EXPECT_EQ(log, want);
}

TEST(LoopCallbacks, AThrowingCallbackKeepsTheRestOfItsPass) {
  IoLoop loop;
  std::vector<std::string> log;
  RecordingCallback a(log, "a"), c(log, "c");
  struct Thrower : IoLoop::LoopCallback {
    void runLoopCallback() override { throw std::runtime_error("boom"); }
  } b;
  loop.runInLoop(&a);
  loop.runInLoop(&b);
  loop.runInLoop(&c);
  // The exception passes out through loopOnce. On the way the loop has to give up its driving
  // thread, seen as the id of -1, and keep c scheduled although its pass was broken off.
  EXPECT_THROW(loop.loopOnce(EVLOOP_NONBLOCK), std::runtime_error);
  EXPECT_EQ(loop.getLoopThreadId(), -1);
  EXPECT_TRUE(c.isLoopCallbackScheduled());
  // The thrower must not come round again: a second exception would escape this call and fail the
  // test.
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_THAT(log, testing::ElementsAre("a", "c"));
}

TEST(LoopCallbacks, BeforeAndAfterLoopRunAroundEachTurnUnderNoContext) {
  IoLoop loop;
  std::vector<std::string> log;
  // Registers itself again from within its own run. That counts for the following turn, not the
  // one under way, so the expected log has each name once per turn.
  struct Again : IoLoop::LoopCallback {
    Again(IoLoop* l, std::vector<std::string>* g, std::string n, bool b) : loop(l), log(g), name(std::move(n)), before(b) {}
    IoLoop* loop;
    std::vector<std::string>* log;
    std::string name;
    bool before;
    void runLoopCallback() override {
      log->push_back(name + currentContextName());
      if (before) loop->runBeforeLoop(this);
      else loop->runAfterLoop(this);
    }
  } before(&loop, &log, "before", true), after(&loop, &log, "after", false);
  loop.runBeforeLoop(&before);
  loop.runAfterLoop(&after);
  // The context is current when the callback is queued and while both turns are driven. The
  // callback therefore logs "cb-ctx", while the bare "before" and "after" show that those two run
  // with none, even when they were registered again during a turn.
  RequestContextScopeGuard ctx(std::make_shared<NamedContext>("-ctx"));
  loop.runInLoop([&] { log.push_back("cb" + currentContextName()); });
  loop.loopOnce(EVLOOP_NONBLOCK);
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_THAT(log, testing::ElementsAre("before", "cb-ctx", "after", "before", "after"));
}

// The queue alone: order, contexts, limits and the snapshot rule.
TEST(NotificationQueue, DrivesInOrderUnderEachPushersContext) {
  AtomicNotificationQueue<Function<void()>> queue;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) {
    RequestContextScopeGuard ctx(std::make_shared<NamedContext>(name));
    // The name is looked up when the task runs, not when it is pushed. The guard of each round is
    // gone by then, so the names in the log can come only from contexts the queue kept with the
    // tasks.
    queue.push([&log] { log.push_back(currentContextName()); });
  }
  EXPECT_EQ(queue.size(), 3);
  // drive hands each task to the function it is given and does not call the task itself; a
  // consumer that left out f() would run nothing.
  EXPECT_TRUE(queue.drive([](Function<void()>&& f) { f(); }));
  EXPECT_THAT(log, testing::ElementsAre("a", "b", "c"));
  // The last task ran under "c"; the driver, which had no context, must have none again.
  EXPECT_EQ(currentContextName(), "");
  EXPECT_EQ(queue.size(), 0);
}

TEST(NotificationQueue, ReadLimitAndSnapshotBoundOneDrive) {
  struct Case {
    const char* name;
    // Zero means no limit, not zero tasks.
    std::uint32_t limit;
    int queued;
    int pushedByFirstTask;
    int expectFirstDrive;
  };
  const Case cases[] = {
      {"default limit", 10, 25, 0, 10},
      {"no limit", 0, 25, 0, 25},
      {"fewer than the limit", 10, 4, 0, 4},
      {"tasks pushed meanwhile wait for the next drive", 0, 3, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicNotificationQueue<Function<void()>> queue;
    queue.setMaxReadAtOnce(c.limit);
    int ran = 0;
    for (int i = 0; i < c.queued; ++i) {
      // i is copied because the task runs after the for loop has ended. The rest is captured by
      // reference and lives until the drive is over.
      queue.push([&, i] {
        ++ran;
        if (i == 0)
          for (int j = 0; j < c.pushedByFirstTask; ++j) queue.push([&] { ++ran; });
      });
    }
    queue.drive([](Function<void()>&& f) { f(); });
    EXPECT_EQ(ran, c.expectFirstDrive);
    // What did not run must still be queued. First row: 25 + 0 - 10 = 15. Last row: 3 + 5 - 3 = 5,
    // the five pushed by the first task, which stay behind although no limit is set.
    EXPECT_EQ(queue.size(), c.queued + c.pushedByFirstTask - c.expectFirstDrive);
  }
}

TEST(NotificationQueue, OnlyThePushOntoAnArmedQueueAsksForAWakeUp) {
  AtomicNotificationQueue<Function<void()>> queue;
  // push returns whether the pusher has to wake the reader. The queue has not been armed yet, so
  // the answer is false.
  EXPECT_FALSE(queue.push([] {}));
  EXPECT_FALSE(queue.arm());  // a task was waiting
  // Empties the queue, since arm() refuses while a task is waiting.
  queue.drive([](Function<void()>&& f) { f(); });
  ASSERT_TRUE(queue.arm());
  int wakeUps = 0;
  // Adds up the bool results as 0 or 1. The first push finds the queue armed and returns true,
  // which also disarms it; the other 999 return false, so a burst costs one wake-up.
  for (int i = 0; i < 1000; ++i) wakeUps += queue.push([] {});
  EXPECT_EQ(wakeUps, 1);
}

TEST(NotificationQueue, DestroyingTheBareQueueDropsTasksUnrun) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    AtomicNotificationQueue<Function<void()>> queue;
    // The copy of token inside the task shows whether the task object still exists: two owners
    // while it is queued, one once the queue has destroyed it.
    queue.push([token, &ran] { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

// The loop's queue.
TEST(CrossThreadQueue, TwentyFiveTasksTakeThreeTurns) {
  IoLoop loop;
  loop.keepAliveAcquire();  // as under loopForever: the queue's event is a normal one
  int ran = 0;
  // This form uses the cross-thread queue whichever thread calls it, which the size of 25 below
  // confirms.
  for (int i = 0; i < 25; ++i) loop.runInIoLoopThreadAlwaysEnqueue([&] { ++ran; });
  EXPECT_EQ(loop.getNotificationQueueSize(), 25);
  std::vector<int> perTurn;
  for (int turn = 0; turn < 3; ++turn) {
    const int before = ran;
    // This turn may block, but it has work each time: 25, 15 and then 5 tasks are waiting when the
    // three turns begin.
    loop.loopOnce();
    perTurn.push_back(ran - before);
  }
  EXPECT_THAT(perTurn, testing::ElementsAre(10, 10, 5));
  EXPECT_EQ(loop.getNotificationQueueSize(), 0);
  // With the limit lifted a single turn takes all 25 new tasks, which brings ran from 25 to 50.
  loop.setMaxReadAtOnce(0);
  for (int i = 0; i < 25; ++i) loop.runInIoLoopThreadAlwaysEnqueue([&] { ++ran; });
  loop.loopOnce();
  EXPECT_EQ(ran, 50);
  loop.keepAliveRelease();
}

TEST(CrossThreadQueue, PipeIsPrivateAndCarriesNoSignalWhileTheLoopIsBusy) {
  // The descriptors open before the loop exists. Whatever is open afterwards and not in this set
  // was opened while the loop was constructed.
  const auto before = test::openFds();
  IoLoop loop;
  std::vector<int> pipes;
  for (int fd : test::openFds()) {
    if (before.count(fd) != 0 || test::fdTarget(fd).empty()) continue;
    SCOPED_TRACE(test::fdTarget(fd));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // no child inherits it
    if (test::fdTarget(fd).rfind("pipe:", 0) == 0) {
      // Without O_NONBLOCK, reading an empty pipe or writing to a full one would stall the thread
      // that does it.
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      // The queue's read end is picked by three signs together: it is open for reading only,
      // FIONREAD succeeds on it, and exactly one byte is waiting.
      int pending = 0;
      // The queue's read end holds the start-up signal.
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 1) {
        pipes.push_back(fd);
      }
    }
  }
  // The checks below use pipes[0], so the search must have found one descriptor and no second
  // candidate.
  ASSERT_EQ(pipes.size(), 1u);
  // Counts the bytes waiting in the pipe without reading them. n starts at -1 so that a failed
  // ioctl is not taken for an empty pipe.
  auto unread = [&] {
    int n = -1;
    ::ioctl(pipes[0], FIONREAD, &n);
    return n;
  };
  loop.keepAliveAcquire();  // a normal event, read by the backend
  loop.loopOnce();          // the signals so far are read, the queue armed
  EXPECT_EQ(unread(), 0);
  int ran = 0;
  // This push meets an armed queue and writes one byte, so unread() is 1 before the turn. By the
  // time the task runs that byte has been read and the queue is no longer armed, so its 1000
  // pushes write nothing and the count stays at 0.
  loop.runInIoLoopThreadAlwaysEnqueue([&] {
    for (int i = 0; i < 1000; ++i) loop.runInIoLoopThreadAlwaysEnqueue([&] { ++ran; });
    EXPECT_EQ(unread(), 0);
  });
  EXPECT_EQ(unread(), 1);
  // At the default of ten a drive the 1000 tasks would need a hundred turns.
  loop.setMaxReadAtOnce(0);
  while (ran < 1000) loop.loopOnce();
  EXPECT_EQ(unread(), 0);
  loop.keepAliveRelease();
}

TEST(CrossThreadQueue, OnTheLoopThreadWorkGoesToLoopCallbacks) {
  IoLoop loop;
  std::vector<std::string> log;
  loop.runInLoop([&] {
    loop.runInIoLoopThread([&] { log.push_back("direct"); });
    loop.runInIoLoopThreadAlwaysEnqueue([&] { log.push_back("queued"); });
    // The callback now running is no longer counted, so the 1 is the "direct" function alone. The
    // other one went to the queue, although it was posted from the loop's own thread.
    EXPECT_EQ(loop.getNumLoopCallbacks(), 1u);
    EXPECT_EQ(loop.getNotificationQueueSize(), 1);
    // Waiting for the loop on its own thread could never end: it runs now.
    loop.runInIoLoopThreadAndWait([&] { log.push_back("waited"); });
    // Comes after "waited" only if the call above ran its function before returning.
    log.push_back("after wait");
  });
  loop.loopOnce(EVLOOP_NONBLOCK);
  loop.loopOnce(EVLOOP_NONBLOCK);
  loop.loopOnce(EVLOOP_NONBLOCK);
  // The queued task runs in the backend pass of the next turn, the direct
  // one among that turn's loop callbacks.
  EXPECT_THAT(log, testing::ElementsAre("waited", "after wait", "queued", "direct"));
}

TEST(CrossThreadQueue, EmptyFunctionsAreRefused) {
  IoLoop loop;
  // Both calls return normally, so a refusal shows in two places: the line on stderr and a queue
  // that stays empty.
  testing::internal::CaptureStderr();
  loop.runInIoLoopThread(IoLoop::Func());
  loop.runInIoLoopThreadAlwaysEnqueue(IoLoop::Func());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr(": Scheduling nullptr callbacks is not allowed"));
  EXPECT_EQ(loop.getNotificationQueueSize(), 0);
}

TEST(CrossThreadQueue, WaitingFromAnotherThreadReturnsAfterTheRun) {
  IoLoop loop;
  // Keeps loop() from running out of events and returning before the task arrives.
  loop.keepAliveAcquire();
  std::thread driver([&] { loop.loop(); });
  // While nobody drives, any thread counts as the loop's own, and the call below could then run
  // its function right here. Waiting makes sure the driver has taken the loop.
  loop.waitUntilRunning();
  std::thread::id ranOn;
  // The wait also lets ranOn be a plain variable: it is written before the call returns and read
  // afterwards.
  loop.runInIoLoopThreadAndWait([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, driver.get_id());
  // Lets loop() return; without this the join would wait for ever.
  loop.keepAliveRelease();
  driver.join();
}

// Turns, keep-alive and stopping.
TEST(Loop, RunsOutOfEventsUnlessKeptAlive) {
  IoLoop loop;
  EXPECT_TRUE(loop.loop());  // nothing to wait for: one turn
  EXPECT_TRUE(loop.isInIoLoopThread());

  loop.keepAliveAcquire();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    // A release before loop() has started would leave nothing to keep alive, and the loop would
    // return without having waited.
    loop.waitUntilRunning();
    std::this_thread::sleep_for(50ms);
    // Set before the release, so a loop() that waited for the release finds it true, and one that
    // returned early finds it false.
    released = true;
    loop.keepAliveRelease();
  });
  EXPECT_TRUE(loop.loop());
  EXPECT_TRUE(released);
  releaser.join();
  EXPECT_EQ(loop.loopKeepAliveCount(), 0);
}

TEST(Loop, TerminateLoopSoonWakesABlockedLoopAndCountsBeforeTheLoop) {
  IoLoop loop;
  std::thread stopper([&] {
    loop.waitUntilRunning();
    // Gives the loop time to go into its wait, so that the request has to wake it and not merely
    // be noticed between turns.
    std::this_thread::sleep_for(20ms);
    loop.terminateLoopSoon();
  });
  loop.loopForever();  // returns only through terminateLoopSoon
  stopper.join();

  // Counted before the loop, the request ends it at once although a keep-
  // alive is held; were it lost, the watchdog would end the loop after 30 s.
  loop.terminateLoopSoon();
  // Without the earlier request this keep-alive would make loop() wait indefinitely, so a return
  // shows that the request was remembered.
  loop.keepAliveAcquire();
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, rescued = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers spurious wake-ups and a notify sent before the wait began. The result
    // is false only if 30 s have passed and returned is still false.
    if (!cv.wait_for(lock, 30s, [&] { return returned; })) {
      rescued = true;
      loop.terminateLoopSoon();
    }
  });
  EXPECT_TRUE(loop.loop());
  {
    // Changing the flag under the mutex keeps the change from falling between the watchdog's test
    // and its wait, where the notify would be lost.
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_FALSE(rescued);
  loop.keepAliveRelease();
}

TEST(Loop, ImmediateFormsRunInlineOnlyWhereTheLoopMayBeTouched) {
  IoLoop loop;
  std::vector<std::string> log;
  std::thread([&] {  // nobody drives: any thread may
    loop.runImmediatelyOrRunInIoLoopThread([&] { log.push_back("idle loop: now"); });
  }).join();
  loop.setStrictLoopThread();  // now only the driving thread may
  // The test thread is not driving the loop, and in strict mode that is enough to have the
  // function queued. The log is therefore unchanged until loopOnce runs.
  loop.runImmediatelyOrRunInIoLoopThread([&] {
    log.push_back("strict: queued");
    // Here the thread is the driver, so the function runs inline. Queueing it and waiting would
    // block the one thread that could run it.
    loop.runImmediatelyOrRunInIoLoopThreadAndWait([&] { log.push_back("in the loop: now"); });
  });
  EXPECT_THAT(log, testing::ElementsAre("idle loop: now"));
  loop.keepAliveAcquire();
  loop.loopOnce();
  EXPECT_THAT(log, testing::ElementsAre("idle loop: now", "strict: queued", "in the loop: now"));
  loop.keepAliveRelease();
}

TEST(Loop, EmbeddedInAnOuterLoopByPolling) {
  IoLoop loop;
  int ran = 0;
  loop.runInLoop([&] { ++ran; });
  // Makes the calling thread the driver until loopPollCleanup, so the loop counts as running
  // between polls too. The cleanup sets the thread id back to -1.
  loop.loopPollSetup();
  EXPECT_TRUE(loop.inRunningIoLoopThread());
  EXPECT_TRUE(loop.loopPoll(IoLoop::LoopPollOptions{true}));
  loop.loopPollCleanup();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(loop.getLoopThreadId(), -1);
  EXPECT_EQ(loop.loopWithSuspension(), IoLoop::LoopStatus::kDone);
}

TEST(Loop, ThreadIdentityAndStrictMode) {
  IoLoop loop;
  // The two questions differ on an idle loop: isInIoLoopThread is true for whoever asks, while
  // inRunningIoLoopThread needs a thread that is driving. Strict mode, set further down, turns the
  // first answer to false as well.
  EXPECT_TRUE(loop.isInIoLoopThread());  // nobody drives
  EXPECT_FALSE(loop.inRunningIoLoopThread());
  bool inside = false;
  loop.runInLoop([&] {
    inside = loop.isInIoLoopThread() && loop.inRunningIoLoopThread() && loop.getLoopThreadId() > 0;
    // The result also carries a guard that the end of the turn waits for. As a local it goes when
    // the callback returns; kept any longer on this thread it would block the loop.
    auto ids = loop.getThreadIdCollector()->collectThreadIds();
    EXPECT_EQ(ids.threadIds, (std::vector<pid_t>{loop.getLoopThreadId()}));
  });
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(loop.getThreadIdCollector()->collectThreadIds().threadIds.empty());
  loop.setStrictLoopThread();
  EXPECT_FALSE(loop.isInIoLoopThread());
}

TEST(Loop, CleanUpWaitsForAHeldThreadIdGuard) {
  IoLoop loop;
  std::atomic<bool> released{false};
  // Declared outside the callback so that the thread can be joined after the turn it holds up.
  std::thread holder;
  loop.runInLoop([&] {
    auto ids = loop.getThreadIdCollector()->collectThreadIds();
    ASSERT_EQ(ids.threadIds.size(), 1u);
    // The guard moves into the thread and outlives the callback by about 50 ms. released is set
    // before guard.reset(), so a loopOnce that waits for the guard must find it true on return.
    // The lambda is mutable because reset changes its captured guard.
    holder = std::thread([&released, guard = std::move(ids.guard)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released.store(true);
      guard.reset();
    });
  });
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_TRUE(released.load());  // the loop did not finish its turn before the guard went
  holder.join();
}

class SampleRecorder : public IoLoopObserver {
 public:
  explicit SampleRecorder(std::uint32_t rate) : rate_(rate) {}
  std::uint32_t getSampleRate() const override { return rate_; }
  void loopSample(std::int64_t busyTime, std::int64_t idleTime) override {
    // Reads the context before the call below replaces it. The loop then has to put the driver's
    // context back, which the test checks after each turn.
    samples.push_back({busyTime, idleTime, currentContextName()});
    // What the observer makes current stays with it.
    RequestContext::setContext(std::make_shared<NamedContext>("observer"));
  }
  struct Sample {
    // In microseconds: the test expects at least 5000 for 5 ms of work.
    std::int64_t busy;
    std::int64_t idle;
    std::string context;
  };
  std::vector<Sample> samples;

 private:
  std::uint32_t rate_;
};

// One loop over many turns and two observers: every rate-th turn reports
// that turn's busy and idle time, under the driver's request context,
// which the report leaves as it was.
TEST(LoopObserver, ReportsEveryRateTurnsTheBusyAndIdleTime) {
  IoLoop loop;
  auto everyThird = std::make_shared<SampleRecorder>(3);
  loop.setObserver(everyThird);
  EXPECT_EQ(loop.getObserver(), everyThird);
  RequestContextScopeGuard driver(std::make_shared<NamedContext>("driver"));
  // One turn with a given amount of work. The check at its end would see "observer" if a report
  // let its context leak into the driver's thread.
  const auto turn = [&](std::chrono::milliseconds work) {
    loop.runInLoop([work] { busyFor(work); });
    loop.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(currentContextName(), "driver");
  };
  // i == 2 is the third turn, the first one that reports at a rate of 3. Eight turns give two
  // reports, after turns 3 and 6, and leave two turns counted towards the next.
  for (int i = 0; i < 8; ++i) turn(i == 2 ? 5ms : 0ms);
  // Turns 3 and 6 reported; the third turn's work is its busy time.
  ASSERT_EQ(everyThird->samples.size(), 2u);
  EXPECT_GE(everyThird->samples[0].busy, 5000);
  for (const auto& sample : everyThird->samples) {
    EXPECT_GE(sample.idle, 0);
    EXPECT_EQ(sample.context, "driver");
  }

  // A new observer takes over the count: turn 9 reaches the rate of 1 at
  // once and every turn after it reports; none reaches the old one.
  auto everyTurn = std::make_shared<SampleRecorder>(1);
  loop.setObserver(everyTurn);
  for (int i = 0; i < 3; ++i) turn(0ms);
  EXPECT_EQ(everyTurn->samples.size(), 3u);
  EXPECT_EQ(everyThird->samples.size(), 2u);

  // Removes the observer; one more turn must leave its three samples as they are.
  loop.setObserver(nullptr);
  turn(0ms);
  EXPECT_EQ(everyTurn->samples.size(), 3u);
}

TEST(LoopObserver, ALoopThatMeasuresNoTimeReportsNothing) {
  IoLoop::Options options;
  // Without measured times there is nothing to report, so even a rate of 1 yields no sample.
  options.disableTimeMeasurement = true;
  IoLoop loop(options);
  auto observer = std::make_shared<SampleRecorder>(1);
  loop.setObserver(observer);
  for (int i = 0; i < 3; ++i) {
    loop.runInLoop([] {});
    loop.loopOnce(EVLOOP_NONBLOCK);
  }
  EXPECT_TRUE(observer->samples.empty());
}

// The loop's numbered verbose lines show at their level and not above it;
// its errors go through the same logging.
TEST(Loop, VerboseLinesFollowTheCategoryLevel) {
  auto& registry = LoggerRegistry::get();
  // The registry is shared by the whole process. The level is remembered here and set back after
  // each run, so that later tests do not log at the raised level.
  const LogLevel before = registry.getCategory("")->getLevel();
  const auto run = [&](LogLevel level) {
    registry.setLevel("", level, false);
    ::testing::internal::CaptureStderr();
    {
      // The loop has a scope of its own so that the line from its destructor is written while
      // stderr is still captured.
      IoLoop loop;
      loop.runInLoop([&] { loop.terminateLoopSoon(); });
      loop.loop();
    }
    registry.setLevel("", before, false);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string at5 = run(logging::verboseLevel(5));
  for (const char* line : {"IoLoop(): Starting loop.\n", "IoLoop(): Received terminateLoopSoon() command.\n",
                           "IoLoop(): Done with loop.\n", "IoLoop(): Destroyed.\n"})
    EXPECT_NE(at5.find(std::string("] ") + line), std::string::npos) << line << "\n" << at5;
  // The time guess line belongs to a higher level: it is absent at 5 and present at 11, and at
  // INFO the same run prints nothing.
  EXPECT_EQ(at5.find("did not timeout"), std::string::npos) << at5;
  EXPECT_NE(run(logging::verboseLevel(11)).find(" did not timeout  loop time guess: "), std::string::npos);
  EXPECT_EQ(run(LogLevel::INFO), "");
}

TEST(LoopDeathTest, BrokenInvariantsEndTheProcessWithTheirCheck) {
  // Some of these statements start threads. In this style gtest runs the test program anew for
  // each statement instead of only forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        IoLoop loop;
        loop.keepAliveAcquire();
        std::thread driver([&] { loop.loop(); });
        loop.waitUntilRunning();
        loop.loop();
      },
      "Check failed: expected == prevLoopTid Loop driven from thread [0-9]+ while thread [0-9]+ is already "
      "driving it\\.");
  // A loop callback runs while the loop is being driven, and the thread mode may be changed only
  // when it is not.
  EXPECT_DEATH(
      {
        IoLoop loop;
        loop.runInLoop([&] { loop.setStrictLoopThread(); });
        loop.loopOnce(EVLOOP_NONBLOCK);
      },
      "Check failed: !isRunning\\(\\) ");
  EXPECT_DEATH(
      {
        IoLoop loop;
        loop.setStrictLoopThread();
        loop.terminateLoopSoon();
      },
      "Check failed: !strictLoopThread_ terminateLoopSoon\\(\\) not allowed in strict loop thread mode");
  EXPECT_DEATH(
      {
        IoLoop loop;
        loop.keepAliveAcquire();
        std::thread driver([&] { loop.loop(); });
        loop.waitUntilRunning();
        loop.checkIsInIoLoopThread();
      },
      "Check failed: evbTid == curTid This logic must be executed in the event base thread\\. Event base thread "
      "name: \"[^\"]*\", current thread name: \"[^\"]*\"");
}

// The child gets a queue of its own at the fork: what it posts runs in
// the child, and the parent's queue goes on as before.
TEST(LoopDeathTest, AQueueUsedInAForkedChildIsTheChildsOwn) {
  // The "fast" style forks in place, so the statement works on the very loop set up here. Running
  // the program anew would build a fresh loop, and nothing would have been carried across a fork.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must inherit this loop
  IoLoop loop;
  bool ran = false;
  loop.runInIoLoopThreadAlwaysEnqueue([&] { ran = true; });
  loop.loopOnce(EVLOOP_NONBLOCK);  // runs the task and arms the queue: the next task signals
  ASSERT_TRUE(ran);
  // The child cannot change the parent's variables, so it reports through its exit code, 0 when
  // its task ran. _Exit ends it without running destructors or exit handlers on the inherited
  // loop.
  EXPECT_EXIT(
      {
        bool childRan = false;
        std::thread([&] { loop.runInIoLoopThreadAlwaysEnqueue([&] { childRan = true; }); }).join();
        loop.loopOnce();
        std::_Exit(childRan ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child changed only its own copy of memory, so ran is still true from the first task.
  // Clearing it lets the last check speak for the second.
  ran = false;
  loop.runInIoLoopThreadAlwaysEnqueue([&] { ran = true; });
  loop.loopOnce();
  EXPECT_TRUE(ran);
}

TEST(Loop, DestructionOrder) {
  std::vector<std::string> log;
  // Outlives the block because the thread is still using the loop while the destructor runs; it is
  // joined once the loop is gone.
  std::thread releaser;
  {
    IoLoop loop;
    // Registered before the start callback yet expected last in the log: the kind of callback sets
    // the order, not the time of registration.
    loop.runOnDestruction([&] { log.push_back("on destruction"); });
    loop.runOnDestructionStart([&] { log.push_back("pre destruction"); });
    // No turn is ever driven in this test, so the destructor has to run this task.
    loop.runInIoLoopThreadAlwaysEnqueue([&] { log.push_back("queued task"); });
    // Makes the destructor wait. About 30 ms later the other thread queues one more task, which
    // must still run, and then releases. The release has to be that thread's last use of the loop,
    // since destruction may go on from there.
    loop.keepAliveAcquire();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(30ms);
      loop.runInIoLoopThreadAlwaysEnqueue([&] { log.push_back("task while kept alive"); });
      loop.keepAliveRelease();
    });
    struct Cancelled : IoLoop::OnDestructionCallback {
      std::vector<std::string>* log;
      void onIoLoopDestruction() noexcept override { log->push_back("cancelled ran"); }
    } cancelled;
    cancelled.log = &log;
    loop.runOnDestruction(cancelled);
    // The first cancel finds the callback registered and returns true; the second finds nothing to
    // cancel and returns false.
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());
  }
  releaser.join();
  EXPECT_THAT(log, testing::ElementsAre("pre destruction", "queued task", "task while kept alive", "on destruction"));
}

TEST(Loop, RequestContextOfTheQueuerIsRestoredAfterEachCallback) {
  IoLoop loop;
  std::vector<std::string> log;
  {
    RequestContextScopeGuard ctx(std::make_shared<NamedContext>("posted"));
    loop.runInIoLoopThreadAlwaysEnqueue([&] { log.push_back(currentContextName()); });
    loop.runInLoop([&] { log.push_back(currentContextName()); });
  }
  // Current while the loop is driven, and different from the context at the time of posting. Both
  // ways of posting must log "posted", and "outer" must be back afterwards.
  RequestContextScopeGuard outer(std::make_shared<NamedContext>("outer"));
  loop.loopOnce();
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_THAT(log, testing::ElementsAre("posted", "posted"));
  EXPECT_EQ(currentContextName(), "outer");
}

TEST(Loop, NullEventBaseIsRefused) {
  testing::internal::CaptureStderr();
  // The cast selects the constructor that takes an event_base pointer. That constructor logs its
  // error before it throws, so the capture is read after the exception has been caught.
  EXPECT_THROW(IoLoop(static_cast<event_base*>(nullptr)), std::invalid_argument);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("IoLoop(): Pass nullptr as event base."));
  IoLoop adopted(::event_base_new());
  EXPECT_NE(std::string(adopted.getLibeventMethod()), "");
}

// Event handlers.
class PipeHandler : public EventHandler {
 public:
  PipeHandler(IoLoop* loop, int fd) : EventHandler(loop, fd) {}
  void handlerReady(std::uint16_t events) noexcept override {
    // Collected over all calls, so a test can ask for a bit without knowing which call brought it.
    seen |= events;
    char buf[16];
    // Reads until the pipe is empty. This needs a nonblocking descriptor, which the tests get from
    // pipe2; otherwise the read after the last byte would hang the loop's thread. A call counts
    // even if it finds no data.
    while (::read(getFd(), buf, sizeof buf) > 0) {
    }
    ++calls;
  }
  std::uint16_t seen = 0;
  int calls = 0;
};

TEST(EventHandlers, RegistrationAndTheInternalMark) {
  IoLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    PipeHandler handler(&loop, fds[0]);
    const std::uint16_t events = kEventRead | kEventPersist;
    ASSERT_TRUE(handler.registerInternalHandler(events));
    EXPECT_TRUE(handler.registerInternalHandler(events));  // unchanged: no-op
    EXPECT_TRUE(loop.loop());                              // internal only: runs out of events

    // The events are the same as before but the internal mark changes, so this registration has an
    // effect where the repeated one above had none.
    ASSERT_TRUE(handler.registerHandler(events));  // normal now: keeps the loop running
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.runInLoop([] {});
    std::thread stopper([&] {
      loop.waitUntilRunning();
      std::this_thread::sleep_for(20ms);
      // The handler is touched on the loop's thread only. With it gone no normal event is left,
      // and loop() returns.
      loop.runInIoLoopThreadAlwaysEnqueue([&] { handler.unregisterHandler(); });
    });
    EXPECT_TRUE(loop.loop());
    stopper.join();
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.seen & kEventRead, kEventRead);
    EXPECT_FALSE(handler.isHandlerRegistered());
    EXPECT_FALSE(handler.getLoopEvent().setEdgeTriggered());
    // Marks the event ready by hand, although the handler is unregistered and the pipe empty. The
    // next turn calls it once more, which takes calls from 1 to 2.
    EXPECT_TRUE(handler.getLoopEvent().eb_event_active(EV_READ));
    loop.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(handler.calls, 2);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Records every bracket it hears, as "start <type> <id>" / "stop <type> <id>".
class RecordingObserver : public ExecutionObserver {
 public:
  explicit RecordingObserver(std::string name) : name_(std::move(name)) {}
  void notifyStart(std::uintptr_t id, CallbackType type) noexcept override { record("start", id, type); }
  void notifyStop(std::uintptr_t id, CallbackType type) noexcept override { record("stop", id, type); }
  std::vector<std::string> seen;
  std::vector<std::uintptr_t> ids;

 private:
  // Adds one entry to each list. The test clears only seen between its steps, so it finds the
  // newest id with ids.back(). The type is logged as its number: in the test 0 is a handler, 1 a
  // loop callback and 2 a cross-thread task.
  void record(const char* what, std::uintptr_t id, CallbackType type) {
    seen.push_back(name_ + " " + what + " " + std::to_string(int(type)));
    ids.push_back(id);
  }
  std::string name_;
};

TEST(ExecutionObservers, BracketLoopCallbacksCrossThreadTasksAndHandlers) {
  IoLoop loop;
  RecordingObserver first("a"), second("b");
  loop.getExecutionObserverList().push_back(first);
  loop.getExecutionObserverList().push_back(second);
  std::vector<std::string> inside;
  // Notes how many brackets the first observer has heard at this moment. A count of 1 means that
  // the start has been heard and the stop has not.
  auto during = [&](const char* what) {
    inside.push_back(what + std::string(" with ") + std::to_string(first.seen.size()));
  };

  std::vector<std::string> log;
  RecordingCallback callback(log, "cb", [&] { during("loop callback"); });
  loop.runInLoop(&callback);
  loop.loopOnce(EVLOOP_NONBLOCK);
  ASSERT_EQ(first.seen, (std::vector<std::string>{"a start 1", "a stop 1"}));
  EXPECT_EQ(second.seen, (std::vector<std::string>{"b start 1", "b stop 1"}));
  // The id is the address of the callback object, the same for start and stop, so the two can be
  // paired.
  EXPECT_EQ(first.ids[0], reinterpret_cast<std::uintptr_t>(&callback));
  EXPECT_EQ(first.ids[1], first.ids[0]);

  first.seen.clear();
  loop.runInIoLoopThreadAlwaysEnqueue([&] { during("task"); });
  loop.loopOnce(EVLOOP_NONBLOCK);
  // (The queue may also run a loop callback of its own after the task.)
  ASSERT_GE(first.seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(first.seen.begin(), first.seen.begin() + 2),
            (std::vector<std::string>{"a start 2", "a stop 2"}));

  first.seen.clear();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    PipeHandler handler(&loop, fds[0]);
    ASSERT_TRUE(handler.registerHandler(kEventRead));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    loop.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(first.seen, (std::vector<std::string>{"a start 0", "a stop 0"}));
    // The id is the address of the EventHandler part, so the pointer is converted to that base
    // before it is compared.
    EXPECT_EQ(first.ids.back(), reinterpret_cast<std::uintptr_t>(static_cast<EventHandler*>(&handler)));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Each callback ran between its start and its stop.
  EXPECT_EQ(inside, (std::vector<std::string>{"loop callback with 1", "task with 1"}));

  // An observer that left hears nothing more.
  second.unlink();
  second.seen.clear();
  loop.runInLoop([] {});
  loop.loopOnce(EVLOOP_NONBLOCK);
  EXPECT_TRUE(second.seen.empty());
}

TEST(ExecutionObservers, TheLoopUnlinksWhatIsLeftWhenDestroyed) {
  // Outlives the loop. The list links the object itself, so the loop has to unlink it on
  // destruction, or it would stay tied to a list that is gone.
  RecordingObserver observer("a");
  {
    IoLoop loop;
    loop.getExecutionObserverList().push_back(observer);
  }
  EXPECT_FALSE(observer.is_linked());
}

TEST(Loop, CodeRunByLoopSeesTheBlockingGuard) {
  IoLoop loop;
  loop.setName("guarded");
  std::optional<ExecutorBlockingContext> seen;
  // Copies the blocking context from inside the callback, because it exists only while loop() is
  // running.
  loop.runInLoop([&] { seen = getExecutorBlockingContext(); });
  EXPECT_TRUE(loop.loop());
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->blockingForbidden);
  EXPECT_FALSE(seen->terminateOnBlocking);
  EXPECT_EQ(seen->executor, static_cast<Executor*>(&loop));
  EXPECT_EQ(seen->tag, "guarded");
  EXPECT_FALSE(getExecutorBlockingContext().has_value());  // gone with loop()
}

TEST(TimerWheel, AGuardDelaysItsDestruction) {
  IoLoop loop;
  auto wheel = TimerWheel::newTimer(&loop);
  bool ran = false;
  // An hour away, so within this test the function can run only by being cancelled.
  wheel->scheduleTimeoutFn([&] { ran = true; }, std::chrono::hours(1));
  // wheel is empty after its reset, so the test needs a plain pointer to look at the object. It
  // may be used only while the guard is held.
  TimerWheel* raw = wheel.get();
  {
    GuardedDestruction::DestructorGuard guard(raw);
    wheel.reset();  // asks for destruction
    EXPECT_TRUE(raw->isDestroyPending());
    EXPECT_FALSE(ran);
    EXPECT_EQ(raw->count(), 1u);
  }
  EXPECT_TRUE(ran);  // destroyed with the last guard, cancelling what it held
}

TEST(LoopLocalStorage, ANullValueIsNeverPassedToItsDestroyer) {
  // Static because the destroyers are plain function pointers and can capture nothing. It keeps
  // its value if the test is repeated in one process, hence the reset to 0 below.
  static int calls;
  calls = 0;
  struct Local : detail::IoLoopLocalBase {};
  Local local;
  {
    IoLoop loop;
    local.setVoid(loop, nullptr, [](void*) { ++calls; });
    EXPECT_EQ(local.getVoid(loop), nullptr);
  }
  EXPECT_EQ(calls, 0);
  {
    IoLoop loop;
    local.setVoid(loop, nullptr, [](void*) { ++calls; });
    // The second way for a value to go: an explicit erase instead of the loop's destruction.
    // Neither may call the destroyer for a null value.
    local.erase(loop);
  }
  EXPECT_EQ(calls, 0);
  // The storage maps are the fast Chunked map by key and sets of pointers,
  // with each storage object's hash computed once.
  static_assert(std::is_same_v<IoLoop::LocalStorageMap,
                               ChunkedFastMap<std::uint64_t, std::unique_ptr<void, void (*)(void*)>>>);
  IoLoop::LocalStorageMap map;
  // Inserts with the hash already computed. The find by key alone must reach the same entry, so
  // that hash has to agree with the one the map computes itself.
  auto [it, inserted] =
      map.try_emplace_token(local.hashToken(), local.key(), IoLoop::LocalStorageValue(nullptr, [](void*) {}));
  EXPECT_TRUE(inserted);
  EXPECT_EQ(map.find(local.key()), it);
}

TEST(EventHandlers, UnboundEventsRefuseBackendCalls) {
  IoLoopEvent ev;
  // With no backend bound each call reports failure, by -1 or false, instead of reaching for one.
  EXPECT_EQ(ev.eb_event_add(nullptr), -1);
  EXPECT_EQ(ev.eb_event_del(), -1);
  EXPECT_FALSE(ev.eb_event_active(EV_READ));
  EXPECT_EQ(ev.getBackend(), nullptr);
  EXPECT_EQ(IoLoop::getTestBackend(7)->getNapiId(), 7);
}

TEST(EventHandlers, DefaultBackendDrivesItsOwnBase) {
  auto backend = IoLoop::getDefaultBackend();
  EXPECT_EQ(backend->getPollableFd(), -1);
  EXPECT_EQ(backend->getNapiId(), -1);
  ASSERT_NE(backend->getIoLoop(), nullptr);

  struct Seen {
    int calls = 0;
    short what = 0;
  } seen;
  event ev;
  // With descriptor -1 and no event flags nothing outside can trigger this event; it fires when
  // eb_event_active marks it. The callback is a captureless lambda and gets seen through its void
  // pointer.
  ASSERT_EQ(::event_assign(&ev, backend->getIoLoop(), -1, 0,
                           [](evutil_socket_t, short what, void* arg) {
                             auto* s = static_cast<Seen*>(arg);
                             ++s->calls;
                             s->what = what;
                           },
                           &seen),
            0);
  EXPECT_FALSE(backend->setEdgeTriggered(ev));
  EXPECT_TRUE(backend->eb_event_active(ev, EV_READ));
  EXPECT_EQ(backend->eb_event_base_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.what, EV_READ);

  // A zero timeout would be due at once, but the event is deleted before the base runs again, so
  // calls stays at 1.
  const timeval now{0, 0};
  EXPECT_EQ(backend->eb_event_add(ev, &now), 0);
  EXPECT_EQ(backend->eb_event_del(ev), 0);
  EXPECT_EQ(backend->eb_event_base_loop(EVLOOP_NONBLOCK), 1);  // nothing left to run
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(backend->eb_event_base_loopbreak(), 0);
}

}  // namespace
}  // namespace drosk
