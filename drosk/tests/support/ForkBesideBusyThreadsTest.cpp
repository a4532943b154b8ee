// Forks beside threads that are busy with the library's shared objects: a
// codec context pool, an event loop's on-destruction lists, the time-zone
// conversion of the log lines, the C++ runtime's locale lock under a global
// locale, cancellation callbacks on a thread's stack, singleton references,
// a walk over every thread's thread-local values. The child has only the
// forking thread; it must neither hang on what the others held nor run,
// touch or wait for what they registered.
//
// Each case runs in a death test's own process (the case parent), forks
// many times beside the busy threads and reaps every child under a bound;
// it passes only when every child exited 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/cancellation/Cancellation.h"
#include "drosk/compression/CompressionContextPoolSingletons.h"
#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/io/ShutdownSocketSet.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/CustomLogFormatter.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LogStreamProcessor.h"
#include "drosk/logging/LoggerRegistry.h"
#include "ForkTestSupport.h"

// The children run on after a fork of a threaded parent and start threads
// of their own, which the race detector refuses by default; the leak
// checker cannot scan the stacks of the threads a child lacks.
DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace drosk {
namespace {

using namespace std::chrono_literals;
using test::Busy;
using test::childFails;
using test::forkAndRun;
using test::forkRepeatedly;
using test::kAddressSanitizer;
using test::kThreadSanitizer;
using test::letOtherThreadsSettle;

// ---- The codec context pool ----
//
// One stripe, so that the busy threads give back and take from the
// pool's shared stack all the time, under its lock.

[[noreturn]] void runContextPoolCase() {
  alarm(600);
  compression::contexts::set_brisk_compressor_pool_stripes_cpu_multiplier(1e-6);
  {
    // The second reuse resizes the pool to one stripe.
    auto a = compression::contexts::getBRISK_Compressor();
    auto b = compression::contexts::getBRISK_Compressor();
  }
  { auto again = compression::contexts::getBRISK_Compressor(); }
  Busy busy(3, [] {
    auto a = compression::contexts::getBRISK_Compressor();
    auto b = compression::contexts::getBRISK_Compressor();
  });
  std::_Exit(forkRepeatedly(busy, 40, [] {
    for (int i = 0; i < 3; ++i) {
      auto a = compression::contexts::getBRISK_Compressor();
      auto b = compression::contexts::getBRISK_Compressor();
      if (!a || !b) childFails("no context");
    }
  }));
}

TEST(ForkBesideBusyThreadsDeathTest, ContextsTakenAndGivenBackOnOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runContextPoolCase(), ::testing::ExitedWithCode(0), "");
}

// ---- An event loop's on-destruction callbacks ----
//
// Other threads schedule and cancel callbacks on a loop that no thread
// drives, on both of its lists. The child schedules and cancels one of its
// own, then destroys the loop, which runs what is scheduled.

struct Counted final : IoLoop::OnDestructionCallback {
  std::atomic<int> runs{0};
  void onIoLoopDestruction() override { ++runs; }
};

[[noreturn]] void runOnDestructionCase() {
  alarm(600);
  auto* loop = new IoLoop();
  // On the heap and never freed: a child may find one scheduled and run it
  // at the loop's destruction.
  std::vector<Counted*> theirs;
  for (int i = 0; i < 4; ++i) theirs.push_back(new Counted());
  std::atomic<int> next{0};
  Busy busy(4, [&, mine = static_cast<Counted*>(nullptr), start = false]() mutable {
    if (mine == nullptr) {
      const int i = next++;
      mine = theirs[i];
      start = i % 2 == 1;
    }
    if (start) loop->runOnDestructionStart(*mine);
    else loop->runOnDestruction(*mine);
    mine->cancel();
  });
  const int code = forkRepeatedly(busy, 40, [&] {
    Counted mine, first, last;
    loop->runOnDestruction(mine);
    if (!mine.cancel()) childFails("a scheduled callback was not cancelled");
    loop->runOnDestructionStart(first);
    loop->runOnDestruction(last);
    delete loop;
    if (mine.runs.load() != 0) childFails("a cancelled callback ran");
    if (first.runs.load() != 1 || last.runs.load() != 1) childFails("a scheduled callback did not run once");
  });
  delete loop;
  std::_Exit(code);
}

TEST(ForkBesideBusyThreadsDeathTest, OnDestructionCallbacksScheduledAndCancelledOnOtherThreads) {
  // The thread sanitizer takes its own locks before the fork's handlers run,
  // so a busy thread that needs one inside the loop's short lock holds the
  // fork to its bound, and the child then ends at that lock as it must.
  if (kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer holds these threads inside their lock across the fork";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runOnDestructionCase(), ::testing::ExitedWithCode(0), "");
}

// ---- The time of the log lines ----
//
// Other threads format log lines, each converting its time to local time.
// The child formats lines of both formatters and appends to a shutdown
// log, which converts the time the same way.

struct ShutdownLogRegistry {};

LogMessage lineNow() { return LogMessage(nullptr, LogLevel::INFO, "busy.cpp", 7, "step", "a line"); }

[[noreturn]] void runTimeZoneCase() {
  alarm(600);
  auto& registry = SingletonRegistry::singleton<ShutdownLogRegistry>();
  Busy busy(2, [] {
    GlogStyleFormatter glog;
    if (glog.formatMessage(lineNow(), nullptr).empty()) std::_Exit(2);
  });
  std::_Exit(forkRepeatedly(busy, 30, [&] {
    GlogStyleFormatter glog;
    CustomLogFormatter custom("{L}{m:02d}{D:02d} {H:02d}:{M:02d}:{S:02d} {FILE}:{LINE}]", false);
    if (glog.formatMessage(lineNow(), nullptr).find("busy.cpp:7] a line") == std::string::npos)
      childFails("the glog-style line");
    if (custom.formatMessage(lineNow(), nullptr).find("busy.cpp:7] a line") == std::string::npos)
      childFails("the custom line");
    registry.addToShutdownLog("a step");
    if (registry.getShutdownLog().empty()) childFails("the shutdown log");
  }));
}

TEST(ForkBesideBusyThreadsDeathTest, LogLinesFormattedOnOtherThreads) {
  // The busy threads allocate all the time, and the address sanitizer's
  // allocator takes no part in a fork: a child would now and then start
  // with its lock held. The plain and thread-sanitizer builds run this.
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe beside these threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runTimeZoneCase(), ::testing::ExitedWithCode(0), "");
}

// ---- Log lines on other threads, once the program has set a global locale ----
//
// From then on every stream made with the default locale takes the C++
// runtime's locale lock, and each log line makes a stream. The process
// runs on one processor, so that a logging thread preempted inside that
// lock stays there while the forking thread runs and forks. The child logs
// lines of its own; the first child that does not end in time fails the case.

[[noreturn]] void runGlobalLocaleCase() {
  alarm(600);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) std::_Exit(2);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &cpus)) ++cpu;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::_Exit(2);  // the threads made below inherit it
  std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>()));
  // The lines go nowhere, but each one is made.
  LoggerRegistry::get().getCategory("")->clearHandlers();
  Busy busy(3, [] { DROSK_LOG(ERR) << "a busy line " << 42; });
  for (int i = 0; i < 300; ++i) {
    busy.awaitMore(20);
    const pid_t pid = ::fork();
    if (pid < 0) std::_Exit(2);
    if (pid == 0) {
      alarm(20);  // a hang ends the child
      for (int j = 0; j < 3; ++j) DROSK_LOG(ERR) << "a line of the child's " << j;
      std::_Exit(0);
    }
    const int code = test::reap(pid, 60s);
    if (code != 0) {
      std::fprintf(stderr, "fork %d: the child ended with %d\n", i, code);
      std::_Exit(1);
    }
  }
  busy.stop();
  std::_Exit(0);
}

TEST(ForkBesideBusyThreadsDeathTest, LogLinesOnOtherThreadsUnderAGlobalLocale) {
  // As above: the address sanitizer's allocator is not fork-safe beside
  // threads that allocate all the time.
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe beside these threads";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runGlobalLocaleCase(), ::testing::ExitedWithCode(0), "");
}

// ---- Cancellation callbacks that other threads registered ----
//
// Threads register callbacks, one on its stack, one on the heap, and wait;
// the forking thread registers one of its own. The child starts threads of
// its own, which reuse the lost threads' stacks, then destroys the heap
// callback and requests cancellation (of a source of its own, or by
// destroying a registry's singletons, which cancels the registry's token).
// Only the forking thread's callback runs there.

std::atomic<int> gLostRuns{0};
std::atomic<int> gOwnRuns{0};

struct CancelledRegistry {};

// Writes over a good part of a new thread's stack.
void scribbleOverNewThreadsStacks() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      volatile unsigned char area[64 * 1024];
      std::memset(const_cast<unsigned char*>(area), 0xA5, sizeof area);
    });
  for (auto& t : threads) t.join();
}

[[noreturn]] void runLostCallbacksCase(bool registryToken) {
  alarm(300);
  const pid_t caseParent = getpid();
  auto& registry = SingletonRegistry::singleton<CancelledRegistry>();
  CancellationSource source;
  auto tokenOf = [&] { return registryToken ? registry.getDestructionCancellationToken() : source.getToken(); };
  auto lost = [caseParent] {
    // Never cancelled in the case parent.
    if (getpid() != caseParent) ++gLostRuns;
  };
  test::Event registered, release;
  CancellationCallback* onHeap = nullptr;
  std::thread onStackThread([&] {
    CancellationCallback onStack(tokenOf(), lost);
    registered.post();
    (void)release.wait(300s);
  });
  std::thread onHeapThread([&] {
    onHeap = new CancellationCallback(tokenOf(), lost);
    registered.post();
    (void)release.wait(300s);
  });
  if (!registered.wait() || !registered.wait()) std::_Exit(2);
  CancellationCallback own(tokenOf(), [caseParent] {
    if (getpid() != caseParent) ++gOwnRuns;
  });
  letOtherThreadsSettle();
  const int child = forkAndRun([&] {
    scribbleOverNewThreadsStacks();
    delete onHeap;  // neither waits nor runs it
    if (registryToken) registry.destroyInstances();
    else source.requestCancellation();
    if (gLostRuns.load() != 0) childFails("a lost thread's callback ran");
    if (gOwnRuns.load() != 1) childFails("the forking thread's callback did not run once");
  });
  release.post();
  release.post();
  onStackThread.join();
  onHeapThread.join();
  delete onHeap;
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

TEST(ForkBesideBusyThreadsDeathTest, CallbacksOfLostThreadsNeverRunInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostCallbacksCase(false), ::testing::ExitedWithCode(0), "");
}

TEST(ForkBesideBusyThreadsDeathTest, CallbacksOfLostThreadsOnTheRegistryTokenNeverRunInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostCallbacksCase(true), ::testing::ExitedWithCode(0), "");
}


// ---- A walk over every thread's thread-local values ----
//
// Threads own values of one thread-local object; another walks all of
// them (accessAllThreads), and its walk holds the object's locks as long
// as the walker keeps it: across the fork, in short walks one after the
// other, or on the forking thread itself. The child stores, walks and
// starts a thread that stores too: it must find only its own values.

enum class Walk { AcrossTheFork, OneAfterAnother, OnTheForkingThread };

struct WalkedTag {};
ThreadLocalPtr<int, WalkedTag> gWalked;

void childUsesTheWalkedValues(int own) {
  {
    auto all = gWalked.accessAllThreads();
    if (own != 0 && (all.size() != 1 || *all.begin()->value != own)) childFails("a lost thread's value is walked");
    if (own == 0 && all.size() != 0) childFails("a lost thread's value is walked");
  }
  gWalked.reset(new int(7));
  std::thread([] { gWalked.reset(new int(8)); }).join();
  int sum = 0;
  std::size_t n = 0;
  for (const auto& item : gWalked.accessAllThreads()) {
    sum += *item.value;
    ++n;
  }
  if (n != 1 || sum != 7) childFails("the child's values are not what it stored");
}

[[noreturn]] void runWalkCase(Walk walk) {
  alarm(600);
  test::Event owning, walking, release;
  std::vector<std::thread> owners;
  for (int i = 0; i < 3; ++i)
    owners.emplace_back([&, i] {
      gWalked.reset(new int(100 + i));
      owning.post();
      (void)release.wait(600s);
    });
  for (int i = 0; i < 3; ++i)
    if (!owning.wait()) std::_Exit(2);
  int code = 0;
  switch (walk) {
    case Walk::AcrossTheFork: {
      std::thread walker([&] {
        auto all = gWalked.accessAllThreads();
        walking.post();
        (void)release.wait(600s);
      });
      if (!walking.wait()) std::_Exit(3);
      letOtherThreadsSettle();
      for (int i = 0; i < 3 && code == 0; ++i) code = forkAndRun([] { childUsesTheWalkedValues(0); });
      for (int i = 0; i < 4; ++i) release.post();
      walker.join();
      break;
    }
    case Walk::OneAfterAnother: {
      Busy busy(1, [] {
        auto all = gWalked.accessAllThreads();
        if (all.size() != 3) std::_Exit(4);
        std::this_thread::sleep_for(1ms);
      });
      code = forkRepeatedly(busy, 30, [] { childUsesTheWalkedValues(0); });
      for (int i = 0; i < 3; ++i) release.post();
      break;
    }
    case Walk::OnTheForkingThread: {
      gWalked.reset(new int(5));
      letOtherThreadsSettle();
      for (int i = 0; i < 3 && code == 0; ++i) {
        std::optional<ThreadLocalPtr<int, WalkedTag>::Accessor> all(gWalked.accessAllThreads());
        code = forkAndRun([&] {
          all.reset();
          childUsesTheWalkedValues(5);
        });
      }
      for (int i = 0; i < 3; ++i) release.post();
      break;
    }
  }
  for (auto& t : owners) t.join();
  if (code != 0) std::fprintf(stderr, "a child ended with %d\n", code);
  std::_Exit(code == 0 ? 0 : 1);
}

class ThreadLocalWalkTest : public ::testing::TestWithParam<Walk> {};

TEST_P(ThreadLocalWalkTest, ChildUsesTheObjectAndFindsOnlyItsOwnValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWalkCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(ForkBesideBusyThreadsDeathTest, ThreadLocalWalkTest,
                         ::testing::Values(Walk::AcrossTheFork, Walk::OneAfterAnother, Walk::OnTheForkingThread),
                         [](const ::testing::TestParamInfo<Walk>& param) {
                           switch (param.param) {
                             case Walk::AcrossTheFork:
                               return "AcrossTheFork";
                             case Walk::OneAfterAnother:
                               return "OneAfterAnother";
                             case Walk::OnTheForkingThread:
                               return "OnTheForkingThread";
                           }
                           return "Unknown";
                         });


// ---- Singleton references that other threads hold ----
//
// One thread holds a reference to a singleton across the fork, two more
// take and drop references in a loop (and, in one ending, the forking
// thread holds one too). The child destroys the registry's instances: it
// does not wait for the references taken before the fork, which a lost
// thread never gives back; as one may be the forking thread's, which lives
// on in the child, the instance is kept and reported at once, never torn
// down under it. The child still waits for a reference of its own taken
// since, and keeps an instance it still holds.

struct HeldRegistry {};
struct Held {
  int value = 42;
};
std::atomic<int> gTornDown{0};
std::atomic<bool> gOwnReleased{false};
using HeldSingleton = Singleton<Held, detail::DefaultTag, HeldRegistry>;
HeldSingleton gHeld([] { return new Held(); },
                    [](Held* held) {
                      ++gTornDown;
                      delete held;
                    });

enum class Ending { Untouched, OwnGivenBack, OwnKept, ForkingThreadKeeps };

[[noreturn]] void runLostReferenceCase(Ending ending) {
  alarm(300);
  auto& registry = SingletonRegistry::singleton<HeldRegistry>();
  if (!HeldSingleton::try_get()) std::_Exit(2);
  test::Event holding, release;
  std::thread holder([&] {
    auto held = HeldSingleton::try_get();
    holding.post();
    (void)release.wait(300s);
  });
  if (!holding.wait()) std::_Exit(3);
  Busy busy(2, [] {
    auto held = HeldSingleton::try_get();
    if (!held || held->value != 42) std::_Exit(4);
  });
  // The forking thread's own reference, across every fork.
  std::shared_ptr<Held> forkersOwn;
  if (ending == Ending::ForkingThreadKeeps) forkersOwn = HeldSingleton::try_get();
  const int code = forkRepeatedly(busy, 6, [&] {
    // A wait for a reference taken before the fork would last past the
    // child's alarm; only the ending that keeps its own reference waits
    // out a short one.
    registry.setLeakWait(ending == Ending::OwnKept ? 300ms : 120s);
    switch (ending) {
      case Ending::Untouched:
        registry.destroyInstances();
        break;
      case Ending::ForkingThreadKeeps:
        registry.destroyInstances();
        if (!forkersOwn || forkersOwn->value != 42) childFails("the forking thread's instance changed");
        break;
      case Ending::OwnGivenBack: {
        auto own = std::make_shared<std::shared_ptr<Held>>(HeldSingleton::try_get());
        if (!*own || (*own)->value != 42) childFails("the child's own reference");
        std::thread giver([own] {
          std::this_thread::sleep_for(100ms);
          gOwnReleased = true;
          own->reset();
        });
        own.reset();
        registry.destroyInstances();
        if (!gOwnReleased.load()) childFails("the child did not wait for its own reference");
        giver.join();
        break;
      }
      case Ending::OwnKept: {
        auto own = HeldSingleton::try_get();
        if (!own) childFails("the child's own reference");
        registry.destroyInstances();
        if (own->value != 42) childFails("the kept instance changed");
        break;
      }
    }
    if (gTornDown.load() != 0) childFails("torn down while a reference taken before the fork remained");
    if (detail::singletonLeakedTypes().empty()) childFails("the kept instance was not reported");
  });
  forkersOwn.reset();
  release.post();
  holder.join();
  std::_Exit(code);
}

class LostReferenceTest : public ::testing::TestWithParam<Ending> {};

TEST_P(LostReferenceTest, ChildDestroysWithoutWaitingForLostThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runLostReferenceCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(ForkBesideBusyThreadsDeathTest, LostReferenceTest,
                         ::testing::Values(Ending::Untouched, Ending::OwnGivenBack, Ending::OwnKept,
                                           Ending::ForkingThreadKeeps),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                           switch (param.param) {
                             case Ending::Untouched:
                               return "Untouched";
                             case Ending::OwnGivenBack:
                               return "OwnGivenBack";
                             case Ending::OwnKept:
                               return "OwnKept";
                             case Ending::ForkingThreadKeeps:
                               return "ForkingThreadKeeps";
                           }
                           return "Unknown";
                         });


// A thread registers sockets, shuts them all down and closes them, again
// and again: a fork meets some of them half-way through their shutdown.
// The child's owner of each socket still registered removes and closes it,
// and a close of one the lost thread was shutting closes it.
[[noreturn]] void runShutdownSetCase() {
  alarm(600);
  static ShutdownSocketSet set(4096);
  Busy busy(1, [] {
    std::vector<int> fds;
    for (int i = 0; i < 50; ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::_Exit(2);
      for (int fd : sv) {
        fds.push_back(fd);
        set.add(NetworkSocket(fd));
      }
    }
    set.shutdownAll(false);
    for (int fd : fds) set.close(NetworkSocket(fd));
  });
  std::_Exit(forkRepeatedly(busy, 60, [] {
    alarm(10);
    bool closedOne = false;
    for (int fd = 0; fd < 4096; ++fd) {
      const NetworkSocket s(fd);
      switch (set.stateOf(s)) {
        case ShutdownSocketSet::IN_USE:
          set.remove(s);
          ::close(fd);
          break;
        case ShutdownSocketSet::SHUT:
          // Every other one by close, the rest by remove.
          if ((closedOne = !closedOne)) {
            (void)set.close(s);
            if (::fcntl(fd, F_GETFD) != -1) childFails("a close reported done left the descriptor open");
          } else {
            set.remove(s);
            ::close(fd);
          }
          break;
        case ShutdownSocketSet::SHUTTING_DOWN:
        case ShutdownSocketSet::MUST_CLOSE:
          childFails("a socket is still being shut by a lost thread");
        case ShutdownSocketSet::FREE:
          break;
      }
    }
  }));
}

TEST(ForkBesideBusyThreadsDeathTest, SocketsShutDownOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runShutdownSetCase(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drosk
