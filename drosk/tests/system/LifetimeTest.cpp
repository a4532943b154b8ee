// Delayed destruction, per-thread reference counts (across threads, also
// under the thread sanitizer), the read-mostly owner and its batch release,
// and the storage wrappers.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drosk/memory/GuardedDestruction.h"
#include "drosk/memory/LazyInit.h"
#include "drosk/memory/PerThreadRefCount.h"
#include "drosk/memory/ReadOptimizedOwnerPtrDeleter.h"
#include "drosk/system/CacheLocality.h"

namespace drosk {
namespace {

struct Tracked : GuardedDestruction {
  int* deletions;
  explicit Tracked(int* d) : deletions(d) {}
  ~Tracked() override { ++*deletions; }
};

TEST(GuardedDestruction, DestroyInsideAGuardWaitsForIt) {
  int deletions = 0;
  auto* t = new Tracked(&deletions);
  {
    GuardedDestructionBase::DestructorGuard outer(t);
    {
      GuardedDestructionBase::DestructorGuard inner(t);
      t->destroy();
      t->destroy();  // a second request changes nothing
      EXPECT_TRUE(t->isDestroyPending());
    }
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(t->getDestructorGuardCount(), 1u);
  }
  EXPECT_EQ(deletions, 1);

  auto* u = new Tracked(&deletions);
  { GuardedDestructionBase::DestructorGuard g(u); }  // guards alone never delete
  EXPECT_EQ(deletions, 1);
  u->destroy();
  EXPECT_EQ(deletions, 2);
  GuardedDestructionBase::DestructorGuard none(nullptr);
}

TEST(PerThreadRefCount, LocalCountsFoldIntoOneGlobalCount) {
  PerThreadRefCount count;
  EXPECT_EQ(++count, 42);
  constexpr int kThreads = 3, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ++count;
    });
  }
  for (auto& th : threads) th.join();
  --count;  // the extra one from the start
  count.useGlobal();
  EXPECT_TRUE(count.isGlobal());
  EXPECT_EQ(*count, 1 + kThreads * kEach);
  int zeros = 0;
  for (int i = 0; i < kThreads * kEach + 1; ++i) zeros += --count == 0;
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(++count, 0);  // dead counts stay dead
  EXPECT_EQ(*count, 0);
}

// Threads keep counting while the count switches to global mode: no update
// is lost or counted twice.
TEST(PerThreadRefCount, SwitchWhileOtherThreadsCount) {
  for (int round = 0; round < 20; ++round) {
    PerThreadRefCount count;
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++started;
        for (int i = 0; i < kEach; ++i) {
          ++count;
          ++count;
          --count;
        }
      });
    }
    while (started < kThreads) std::this_thread::yield();
    count.useGlobal();
    for (auto& th : threads) th.join();
    ASSERT_EQ(*count, 1 + kThreads * kEach) << round;
  }
}

TEST(PerThreadRefCount, ThreadsThatLeftStillCountAndCountsMayDieFirst) {
  auto* count = new PerThreadRefCount;
  std::thread([&] {
    ++*count;
    ++*count;
  }).join();
  count->useGlobal();
  EXPECT_EQ(**count, 3);
  delete count;

  // A count destroyed while another thread still holds its local share.
  std::atomic<bool> go{false}, holding{false};
  auto* early = new PerThreadRefCount;
  std::thread holder([&] {
    ++*early;
    holding = true;
    while (!go) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();  // the share exists before the count goes
  delete early;
  go = true;
  holder.join();  // its exit frees the local share without touching the count
}

// A child forked while another thread is inside an update of its local
// share still switches the count to global mode: the share's "updating"
// mark belonged to a thread the child lacks.
TEST(PerThreadRefCount, ChildForkedBesideACountingThreadSwitchesToGlobal) {
  PerThreadRefCount count;
  std::atomic<bool> stop{false}, counting{false};
  std::thread counter([&] {
    ++count;
    counting = true;
    while (!stop.load(std::memory_order_relaxed)) {
      ++count;
      --count;
    }
  });
  while (!counting) std::this_thread::yield();
  int hung = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);
      count.useGlobal();
      std::_Exit(count.isGlobal() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    if (hung + failed != 0) break;  // each hung child costs its whole alarm
  }
  stop = true;
  counter.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// A thread that counted on many owners since gone forgets their counts in
// sweeps; the last reference to a gone owner's registry is dropped only
// after its lock is released (the race detector sees the lock otherwise
// released in freed memory).
TEST(PerThreadRefCount, CountsOfOwnersThatAreGoneAreSweptAway) {
  std::thread([] {
    for (int i = 0; i < 100; ++i) {
      PerThreadRefCount count;
      ++count;
      EXPECT_EQ(--count, 42);  // still local
    }
    PerThreadRefCount last;
    EXPECT_EQ(++last, 42);
  }).join();
}

struct Payload {
  std::atomic<int>* destroyed;
  std::string name;
  ~Payload() { ++*destroyed; }
};

TEST(ReadOptimizedOwnerPtr, CopiesAcrossThreadsOutliveTheOwner) {
  std::atomic<int> destroyed{0};
  ReadOptimizedOwnerPtr<Payload> owner(std::make_shared<Payload>(Payload{&destroyed, "p"}));
  destroyed = 0;  // the temporary above
  auto copy = owner.getShared();
  ReadOptimizedSharedPtr<Payload> fromThread;
  std::thread([&] { fromThread = owner.getShared(); }).join();
  owner.reset();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(copy->name, "p");
  copy = {};
  EXPECT_EQ(destroyed, 0);
  fromThread = {};
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(owner.getShared());
}

TEST(ReadOptimizedOwnerPtrDeleter, ReleasesManyOwnersInOneSwitch) {
  { ReadOptimizedOwnerPtrDeleter nothing; }
  std::atomic<int> destroyed{0};
  std::vector<ReadOptimizedOwnerPtr<Payload>> owners;
  for (int i = 0; i < 5; ++i) owners.emplace_back(std::make_shared<Payload>(Payload{&destroyed, std::to_string(i)}));
  destroyed = 0;
  auto survivor = owners[2].getShared();
  ReadOptimizedOwnerPtr<Payload> empty;
  {
    ReadOptimizedOwnerPtrDeleter deleter;
    for (auto& o : owners) deleter.add(o);
    deleter.add(empty);
    for (auto& o : owners) EXPECT_FALSE(o);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 4);
  EXPECT_EQ(survivor->name, "2");
  auto again = survivor;  // the count is global now and still correct
  survivor = {};
  EXPECT_EQ(destroyed, 4);
  again = {};
  EXPECT_EQ(destroyed, 5);
}

TEST(PerThreadRefCount, BatchSwitchPassesOverGlobalCounts) {
  PerThreadRefCount a, b;
  ++a;
  a.useGlobal();
  EXPECT_EQ(*a, 2);
  ++b;
  PerThreadRefCount::useGlobal({&a, &b});
  EXPECT_EQ(*a, 2);
  EXPECT_EQ(*b, 2);
}

TEST(LazyInit, BuildsOnceAcrossThreads) {
  LazyInit<std::string> lazy;
  EXPECT_FALSE(lazy.has_value());
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &lazy.try_emplace_with([&] {
        ++builds;
        return std::string("built");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], "built");
  EXPECT_TRUE(lazy.has_value());

  LazyInit<int> retry;
  EXPECT_THROW(retry.try_emplace_with([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(retry.try_emplace(7), 7);
}

TEST(NeverDestroyed, ValueOutlivesTheWrapper) {
  static std::atomic<int> destroyed{0};
  struct Noisy {
    int v;
    ~Noisy() { ++destroyed; }
  };
  {
    NeverDestroyed<Noisy> n(Noisy{3});
    EXPECT_EQ(n->v, 3);
    destroyed = 0;  // the temporary
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(SlotsConfig, BetweenOneAndTheMaximum) {
  EXPECT_EQ(SlotsConfig<64>::slotsFor(128), 64u);
  EXPECT_EQ(SlotsConfig<64>::slotsFor(0), 1u);
  EXPECT_EQ(SlotsConfig<64>::slotsFor(15), 15u);
  EXPECT_EQ(SlotsConfig<64>::get(), SlotsConfig<64>::slotsFor(CpuCacheTopology::system().cpuCount));
}

}  // namespace
}  // namespace drosk
