// Forks while another thread is half-way through making or changing
// something process-wide that the child will use itself: the first making
// of an object behind a function-local static (the thread stopped inside
// it, in the user's flags backend factory or in one of its allocations),
// the list of every thread's request context, a logging configuration
// update stopped in a handler factory. The child must neither wait for the
// lost thread nor act on what it left half-done.
//
// Each case runs in a death test's own process (a fresh one: the first
// use of each object happens there), which stops the other thread, forks
// and waits for the child for 20 s at most (then kills it); it passes only
// when the child exited 0.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drosk/concurrency/ContextSlotId.h"
#include "drosk/io/async/RequestContext.h"
#include "drosk/logging/AsyncLogWriter.h"
#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogConfig.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/RuntimeFlag.h"
#include "drosk/synchronization/HazardPointer.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"
#include "ForkTestSupport.h"

DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace drosk {
namespace {
// On a thread armed to stop: the allocation that brings it to zero stops
// the thread until the case parent lets it go (see operator new below).
thread_local int tStopAtAllocation = 0;
std::atomic<bool> gStopped{false};
std::atomic<bool> gRelease{false};
[[maybe_unused]] void stopUntilReleased() {
  gStopped = true;
  while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace
}  // namespace drosk

// The thread sanitizer's runtime owns operator new: there no thread stops
// in an allocation, and those cases are skipped.
#define DROSK_HALF_MADE_STOPS (!DROSK_TEST_SANITIZER_OWNS_NEW)

#if DROSK_HALF_MADE_STOPS
DROSK_TEST_REPLACE_OPERATOR_NEW(if (drosk::tStopAtAllocation > 0 && --drosk::tStopAtAllocation == 0)
                                    drosk::stopUntilReleased())
#endif

namespace drosk {
namespace {

using namespace std::chrono_literals;
using test::awaitInParent;
using test::childFails;
using test::reap;

constexpr auto kChildBound = 20s;

// Forks from the calling thread; the child runs `child` and ends with
// _exit(0). The child's exit code, or -1 when it had not ended within the
// bound (it is killed then) or died.
template <class Child>
int forkAndWait(Child&& child) {
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(2);
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  return reap(pid, kChildBound);
}

[[noreturn]] void endCase(int child) {
  if (child != 0) std::fprintf(stderr, "the child ended with %d (-1: hung and killed, or died)\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

// ---- The first making of a process-wide object, on a lost thread ----
//
// A thread makes the first use of the object and is stopped inside it (at
// its n-th allocation); the main thread forks; the child makes the same
// use. Where the object is made before the program runs, the thread finds
// it made and goes through, or stops later, at an allocation of its use
// under a short lock, which the fork goes on without: then the child ends
// at its first use of that lock, saying why, rather than use what the lost
// thread was changing.

struct FirstUse {
  const char* name;
  int stopAt;  // the allocation of the first use that stops the thread
  void (*use)();
};

const FirstUse kFirstUses[] = {
    {"hazard domain", 1, [] { (void)default_hazard_domain(); }},
    {"context slot ids", 1, [] { ContextSlotId id("fork.half.made"); (void)id; }},
    {"all threads' request contexts", 2,
     [] {
       (void)RequestContext::getStaticContext();
       (void)RequestContext::getRootIdsFromAllThreads();
     }},
    {"asynchronous log writer's discard callback", 1, [] { AsyncLogWriter::setDiscardCallback({}); }},
};

[[noreturn]] void runFirstUseCase(const FirstUse& c) {
  alarm(120);
  std::thread user([&c] {
    tStopAtAllocation = c.stopAt;
    c.use();
    tStopAtAllocation = 0;
  });
  // Stopped inside the use, or through it.
  std::atomic<bool> through{false};
  std::thread watcher([&] {
    user.join();
    through = true;
  });
  awaitInParent([&] { return gStopped.load() || through.load(); }, "the first use stopped or ended");
  const auto givenUp = detail::ForkAwareLock::forkLocksGivenUp();
  const auto end = test::forkCapturingStderr([&c] { c.use(); }, kChildBound);
  const bool wentWithout = detail::ForkAwareLock::forkLocksGivenUp() != givenUp;
  gRelease = true;
  watcher.join();
  c.use();
  const bool ok = wentWithout ? end.killedBy(SIGABRT) &&
                                    end.err.find("is taken, but a thread of the parent was inside it at the fork") !=
                                        std::string::npos
                              : end.exitedWith(0);
  if (!ok)
    std::fprintf(stderr, "the child %s%s: %s\n", test::describeEnd(end).c_str(),
                 wentWithout ? " (the fork went on without a lock)" : "", end.err.c_str());
  std::_Exit(ok ? 0 : 1);
}

TEST(ForkHalfMadeDeathTest, AFirstMakingOnALostThreadDoesNotHoldTheChild) {
  if (!DROSK_HALF_MADE_STOPS) GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kFirstUses) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(runFirstUseCase(c), ::testing::ExitedWithCode(0), "");
  }
}

// The user's flags backend factory runs on the first flag read; one that
// takes its time (reading its settings, say) is where a fork finds it.
pid_t gCaseParent = 0;
std::atomic<bool> gInFactory{false};
std::atomic<int> gFactoryCalls{0};
std::unique_ptr<observer::FlagsBackend> makeSlowBackend() {
  gFactoryCalls.fetch_add(1);
  if (getpid() == gCaseParent) {
    gInFactory = true;
    while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::make_unique<observer::DefaultFlagsBackend>();
}

[[noreturn]] void runFlagsBackendCase() {
  alarm(120);
  gCaseParent = getpid();
  observer::setFlagsBackendFactory(&makeSlowBackend);
  observer::FlagsBackend* parentBackend = nullptr;
  std::thread reader([&] { parentBackend = &observer::getFlagsBackend(); });
  awaitInParent([] { return gInFactory.load(); }, "the first flag read reached the factory");
  const int child = forkAndWait([] {
    auto& backend = observer::getFlagsBackend();
    if (&backend != &observer::getFlagsBackend()) childFails("a second read made another backend");
    (void)backend.getFlagObserverBool("fork.half.made");
  });
  gRelease = true;
  reader.join();
  if (parentBackend != &observer::getFlagsBackend()) std::_Exit(4);
  if (gFactoryCalls.load() != 1) std::_Exit(5);  // the parent made one backend
  endCase(child);
}

TEST(ForkHalfMadeDeathTest, AFlagsBackendBeingMadeOnALostThreadDoesNotHoldTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runFlagsBackendCase(), ::testing::ExitedWithCode(0), "");
}

// ---- The list of every thread's request context ----
//
// Three threads take their static context and wait; the main thread took
// its own and forks. The child has one thread: the list names it alone,
// with the child's own pthread handle and OS thread id.

[[noreturn]] void runAllThreadsCase() {
  alarm(120);
  (void)RequestContext::getStaticContext();
  std::atomic<int> ready{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&] {
      (void)RequestContext::getStaticContext();
      ++ready;
      while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  awaitInParent([&] { return ready.load() == 3; }, "the threads took their contexts");
  if (RequestContext::getRootIdsFromAllThreads().size() != 4) std::_Exit(4);
  const int child = forkAndWait([] {
    auto listed = RequestContext::getRootIdsFromAllThreads();
    if (listed.size() != 1) {
      std::fprintf(stderr, "child: %zu threads listed\n", listed.size());
      childFails("the child lists threads it does not have");
    }
    if (!pthread_equal(listed[0].tid, pthread_self())) childFails("the listed thread is not the child's");
    if (listed[0].tidOS != static_cast<std::uint64_t>(gettid())) childFails("the listed OS thread id is the parent's");
    // A thread the child starts is listed beside it, and goes when it ends.
    std::thread([] { (void)RequestContext::getStaticContext(); }).join();
    if (RequestContext::getRootIdsFromAllThreads().size() != 1) childFails("an ended thread stays listed");
  });
  gRelease = true;
  for (auto& t : others) t.join();
  if (RequestContext::getRootIdsFromAllThreads().size() != 1) std::_Exit(5);
  endCase(child);
}

TEST(ForkHalfMadeDeathTest, TheChildListsOnlyItsOwnThreadsRequestContexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAllThreadsCase(), ::testing::ExitedWithCode(0), "");
}

// ---- A logging configuration update stopped in a handler factory ----
//
// Category x uses handlers a and b. A thread updates both and stops in the
// second factory call, the first handler rebuilt; the main thread forks.
// The child updates that first handler's options: the category must use
// the new handler and the registry report it; the other keeps its own.

std::atomic<bool> gFactoryArmed{false};
std::atomic<int> gHandlersMade{0};
std::string gFirstRebuilt;

struct TaggedHandler final : LogHandler {
  explicit TaggedHandler(LogHandlerOptions o) : options(std::move(o)) {}
  void handleMessage(const LogMessage&, const LogCategory*) override {}
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("tagged", options); }
  LogHandlerOptions options;
};

struct TaggedFactory final : LogHandlerFactory {
  std::string_view getType() const override { return "tagged"; }
  std::shared_ptr<LogHandler> createHandler(const LogHandlerOptions& options) override {
    if (gFactoryArmed.load() && getpid() == gCaseParent) {
      if (gHandlersMade.fetch_add(1) == 0) {
        gFirstRebuilt = options.at("name");
      } else {
        gStopped = true;
        while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return std::make_shared<TaggedHandler>(options);
  }
};

LogHandlerConfig tagged(const std::string& name, const std::string& tag) {
  return LogHandlerConfig("tagged", {{"name", name}, {"tag", tag}});
}

// name -> tag of the handlers category x uses.
std::map<std::string, std::string> tagsInUse(LoggerRegistry& registry) {
  std::map<std::string, std::string> out;
  for (const auto& h : registry.getCategory("x")->getHandlers()) {
    auto options = h->getConfig().options;
    out[options["name"]] = options["tag"];
  }
  return out;
}

std::map<std::string, std::string> tagsReported(LoggerRegistry& registry) {
  std::map<std::string, std::string> out;
  for (auto& [name, config] : registry.getConfig().handlerConfigs) out[name] = config.options["tag"];
  return out;
}

[[noreturn]] void runConfigUpdateCase() {
  alarm(120);
  gCaseParent = getpid();
  static LoggerRegistry registry{LoggerRegistry::TestConstructorArg{}};
  registry.registerHandlerFactory(std::make_unique<TaggedFactory>());
  registry.updateConfig(LogConfig({{"a", tagged("a", "0")}, {"b", tagged("b", "0")}},
                                  {{"x", LogCategoryConfig(LogLevel::INFO, true, {"a", "b"})}}));
  gFactoryArmed = true;
  std::thread updater([] { registry.updateConfig(LogConfig({{"a", tagged("a", "1")}, {"b", tagged("b", "1")}}, {})); });
  awaitInParent([] { return gStopped.load(); }, "the update stopped in its second factory call");
  const std::string first = gFirstRebuilt;
  const std::string other = first == "a" ? "b" : "a";
  const int child = forkAndWait([&] {
    // Before any update of its own the child reports the last finished
    // configuration.
    const std::map<std::string, std::string> before{{"a", "0"}, {"b", "0"}};
    if (tagsReported(registry) != before) childFails("the registry reports the lost update's handlers");
    registry.updateConfig(LogConfig({{first, tagged(first, "2")}}, {}));
    const std::map<std::string, std::string> after{{first, "2"}, {other, "0"}};
    if (tagsInUse(registry) != after) childFails("the category does not use the handler the update made");
    if (tagsReported(registry) != after) childFails("the registry does not report the handler the update made");
    // And so does a later update of both.
    registry.updateConfig(LogConfig({{"a", tagged("a", "3")}, {"b", tagged("b", "3")}}, {}));
    const std::map<std::string, std::string> both{{"a", "3"}, {"b", "3"}};
    if (tagsInUse(registry) != both || tagsReported(registry) != both) childFails("a second update was lost");
  });
  gRelease = true;
  updater.join();
  const std::map<std::string, std::string> parent{{"a", "1"}, {"b", "1"}};
  if (tagsInUse(registry) != parent || tagsReported(registry) != parent) std::_Exit(4);
  endCase(child);
}

TEST(ForkHalfMadeDeathTest, AConfigurationUpdateLeftHalfDoneByALostThreadDoesNotSwallowTheChildsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runConfigUpdateCase(), ::testing::ExitedWithCode(0), "");
}

// Without a fork, a failed update still leaves the categories and a later
// update as they were (the record of the update under way is dropped).
TEST(ForkHalfMadeTest, AFailedUpdateLeavesNoRecordForTheNext) {
  LoggerRegistry registry{LoggerRegistry::TestConstructorArg{}};
  registry.registerHandlerFactory(std::make_unique<TaggedFactory>());
  registry.updateConfig(LogConfig({{"a", tagged("a", "0")}, {"b", tagged("b", "0")}},
                                  {{"x", LogCategoryConfig(LogLevel::INFO, true, {"a", "b"})}}));
  EXPECT_THROW(registry.updateConfig(LogConfig({{"a", tagged("a", "1")}},
                                               {{"x", LogCategoryConfig(LogLevel::INFO, true, {"a", "zz"})}})),
               std::invalid_argument);
  const std::map<std::string, std::string> unchanged{{"a", "0"}, {"b", "0"}};
  EXPECT_EQ(tagsInUse(registry), unchanged);
  registry.updateConfig(LogConfig({{"b", tagged("b", "4")}}, {}));
  const std::map<std::string, std::string> later{{"a", "0"}, {"b", "4"}};
  EXPECT_EQ(tagsInUse(registry), later);
}

}  // namespace
}  // namespace drosk
