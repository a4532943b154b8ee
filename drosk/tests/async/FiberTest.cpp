#include "drosk/fibers/FiberScheduler.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace drosk::fibers {
namespace {

std::unique_ptr<FiberScheduler> makeManager(SimpleLoopController** controller) {
  auto c = std::make_unique<SimpleLoopController>();
  *controller = c.get();
  return std::make_unique<FiberScheduler>(std::move(c));
}

TEST(Fibers, BatonsSuspendFibersAndOtherFibersRunMeanwhile) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  std::vector<std::string> log;
  Baton baton;
  manager->addTask([&] {
    log.push_back("a waits");
    EXPECT_TRUE(FiberScheduler::getCurrentFiberScheduler()->onFiber());
    baton.wait();
    log.push_back("a resumed");
  });
  manager->addTask([&] {
    log.push_back("b posts");
    baton.post();
    log.push_back("b done");
  });
  manager->loopUntilNoReady();
  EXPECT_EQ(log, (std::vector<std::string>{"a waits", "b posts", "b done", "a resumed"}));
  EXPECT_FALSE(manager->hasTasks());
  EXPECT_EQ(manager->fibersAllocated(), 2u);
  EXPECT_EQ(manager->fibersPoolSize(), 2u);
  EXPECT_EQ(FiberScheduler::getCurrentFiberScheduler(), nullptr);
}

TEST(Fibers, RemoteTasksAndRemotePostsWakeTheLoop) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  Baton baton;
  std::atomic<int> stage{0};
  std::thread driver([&] { loop->loop(); });
  manager->add([&] {
    stage = 1;
    baton.wait();  // posted from the test thread
    stage = 2;
    loop->stop();
  });
  while (stage.load() != 1) std::this_thread::yield();
  baton.post();
  driver.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST(Fibers, RunOnCallerStackAndExceptionsAndContext) {
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  int got = 0;
  std::string thrown, reported;
  manager->setExceptionCallback([&](std::exception_ptr e, std::string_view context) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported = std::string(context) + ": " + ex.what();
    }
  });
  auto ctx = std::make_shared<RequestContext>();
  {
    RequestContextScopeGuard g(ctx);
    manager->addTask([&] {
      EXPECT_EQ(RequestContext::saveContext(), ctx);
      got = manager->runOnCallerStack([] { return 41 + 1; });
      try {
        manager->runOnCallerStack([]() -> int { throw std::runtime_error("on the manager stack"); });
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      throw std::logic_error("escaped");
    });
  }
  manager->loopUntilNoReady();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(thrown, "on the manager stack");
  EXPECT_EQ(reported, "running Fiber func_/resultFunc_: escaped");
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
  EXPECT_EQ(manager->fibersPoolSize(), 1u);  // the fiber went back to the pool
}

TEST(Fibers, ObserversSeeEachRun) {
  struct Count : ExecutionObserver {
    int starts = 0, stops = 0;
    void notifyStart(std::uintptr_t, CallbackType) noexcept override { ++starts; }
    void notifyStop(std::uintptr_t, CallbackType) noexcept override { ++stops; }
  } count;
  SimpleLoopController* loop;
  auto manager = makeManager(&loop);
  manager->addObserver(&count);
  manager->addTask([] {});
  manager->loopUntilNoReady();
  manager->removeObserver(&count);
  manager->addTask([] {});
  manager->loopUntilNoReady();
  EXPECT_EQ(count.starts, 1);
  EXPECT_EQ(count.stops, 1);
}

TEST(StackCache, SizesSlotsAndFallbacks) {
  const std::size_t ps = StackCache::pagesize();
  if (ps == 4096) {
    EXPECT_EQ(StackCache::allocSize(16384, 1), 20480u);
    EXPECT_EQ(StackCache::allocSize(16384, 1) * StackCache::kNumGuarded, 2048000u);
  }
  GuardPageAllocator alloc(1);
  unsigned char* a = alloc.allocate(16384);
  EXPECT_TRUE(alloc.usesCache());
  EXPECT_TRUE(isInGuardPage(a - 1));  // the guard page sits right below
  EXPECT_FALSE(isInGuardPage(a));
  a[0] = 1;
  a[16383] = 1;
  // A different size is mapped on its own, with its own guard page.
  unsigned char* b = alloc.allocate(32768);
  EXPECT_TRUE(isInGuardPage(b - 1));
  alloc.deallocate(b, 32768);
  EXPECT_FALSE(isInGuardPage(b - 1));
  // 100 slots; the 101st stack comes from a mapping of its own.
  std::vector<unsigned char*> stacks{a};
  for (int i = 1; i < 100; ++i) stacks.push_back(alloc.allocate(16384));
  unsigned char* extra = alloc.allocate(16384);
  EXPECT_TRUE(isInGuardPage(extra - 1));
  alloc.deallocate(extra, 16384);
  for (auto* s : stacks) alloc.deallocate(s, 16384);
  // A returned slot is reused, its guard still in place.
  unsigned char* again = alloc.allocate(16384);
  EXPECT_TRUE(isInGuardPage(again - 1));
  alloc.deallocate(again, 16384);
}

TEST(StackCache, AtMostOneHundredCaches) {
  std::vector<std::unique_ptr<StackCacheEntry>> caches;
  const std::size_t before = CacheManager::instance().inUse();
  while (auto c = CacheManager::instance().getStackCache(4096, 1)) caches.push_back(std::move(c));
  EXPECT_EQ(caches.size() + before, CacheManager::kMaxInUse);
  caches.pop_back();
  EXPECT_NE(CacheManager::instance().getStackCache(4096, 1), nullptr);
}

int recurse(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (n > (1 << 30)) return pad[0];  // never: the stack ends long before
  return recurse(n + 1) + pad[0];
}

TEST(FibersDeathTest, StackOverflowIntoTheGuardPageIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SimpleLoopController* loop;
        auto manager = makeManager(&loop);
        manager->addTask([] { recurse(0); });
        manager->loopUntilNoReady();
      },
      "drosk::fibers Fiber stack overflow detected.");
}

TEST(FibersDeathTest, AFaultOutsideGuardPagesPrintsNoOverflowLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    SimpleLoopController* loop;
    auto manager = makeManager(&loop);
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(p) = 1;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // the fault still ended the child
  EXPECT_EQ(err.find("overflow detected"), std::string::npos) << err;
}

}  // namespace
}  // namespace drosk::fibers
