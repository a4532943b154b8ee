/*
 * Exercises the per-thread storage classes through their public calls and, in places, through
 * their id and capacity bookkeeping. A tag type picks a family with ids of its own, so tests that
 * expect exact ids bring their own tag. Worker threads report through atomics and captured locals,
 * which are read after a spin on an atomic or after join, since join also waits for the thread's
 * exit processing. The Counted totals are static and shared between tests, so a test must leave
 * them at zero for the next one's absolute checks to hold.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "drosk/concurrency/ThreadLocal.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadId.h"

namespace drosk {
namespace {

using threadlocal_detail::StaticMeta;

struct Counted {
  static inline std::atomic<int> alive{0};
  // Raised by deleters called with EveryThread, which tells destruction along with the object from
  // destruction at a thread's exit.
  static inline std::atomic<int> everyThread{0};
  int value;
  explicit Counted(int v = 0) : value(v) { ++alive; }
  ~Counted() { --alive; }
};

// No other test uses this tag, so the id counter starts untouched and exact ids can be expected.
struct IdTag {};
TEST(ThreadLocalTest, IdsStartAtOneAndAreReusedLastInFirstOut) {
  auto& meta = StaticMeta<IdTag>::instance();
  std::vector<std::unique_ptr<ThreadLocalPtr<int, IdTag>>> ptrs;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    ptrs.push_back(std::make_unique<ThreadLocalPtr<int, IdTag>>());
    ptrs.back()->reset(new int(i));
    // The counter holds the next unused id, so this object's id is one below it: a counter of 2
    // after the first object means id 1.
    ids.push_back(meta.idCounter() - 1);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  ptrs[2].reset();  // id 3
  ptrs[4].reset();  // id 5
  std::vector<std::uint32_t> reused;
  threadlocal_detail::EntryID a{threadlocal_detail::kInvalidId}, b{threadlocal_detail::kInvalidId};
  // Freed ids come back like a stack: 3 was freed first and 5 last, so 5 is handed out before 3.
  reused.push_back(meta.allocate(a));
  reused.push_back(meta.allocate(b));
  EXPECT_EQ(reused, (std::vector<std::uint32_t>{5, 3}));
  EXPECT_EQ(meta.allocate(a), 5u);  // a valid id is kept
  meta.destroy(a);
  meta.destroy(b);
  meta.destroy(b);  // a second destroy does nothing
}

TEST(ThreadLocalTest, SlotArraysGrowByThePolicy) {
  using threadlocal_detail::StaticMetaBase;
  struct Case {
    std::uint32_t id, counter;
    std::size_t capacity;
  };
  // The expected sizes fit one rule: (id + 5) * 1.7 rounded down if the counter has reached that
  // number, otherwise (id + 5) * 1.1 rounded down. For {9, 24} the large size is 23 and 24 reaches
  // it; for {4, 14} the large size is 15, so the small one, 9, applies.
  const Case cases[] = {{1, 2, 6}, {1, 100, 10}, {100, 101, 115}, {100, 1000, 178},
                        {0, 1, 5}, {2, 6, 7}, {4, 14, 9}, {9, 24, 23}};
  for (const auto& c : cases)
    EXPECT_EQ(StaticMetaBase::newCapacity(c.id, c.counter), c.capacity) << c.id << "/" << c.counter;

  // A fresh family: its first object gets id 1 and a thread touching it
  // gets six slots.
  struct GrowTag {};
  ThreadLocalPtr<int, GrowTag> first;
  // A new thread has no slots yet, so its first reset sizes the array: id 1 with counter 2 gives
  // 6, as in the first case above.
  std::thread([&] {
    first.reset(new int(1));
    EXPECT_EQ(StaticMeta<GrowTag>::instance().elementsCapacity(), 6u);
  }).join();
}

TEST(ThreadLocalTest, ResetToTheHeldPointerKeepsIt) {
  ThreadLocalPtr<Counted> p;
  auto* c = new Counted(7);
  p.reset(c);
  // Storing the held pointer again must not run the deleter, or the slot would keep a pointer to a
  // freed object.
  p.reset(c);
  ASSERT_EQ(p.get(), c);
  EXPECT_EQ(p->value, 7);
  EXPECT_EQ(Counted::alive.load(), 1);
  // release empties the slot without destroying the value, so the caller owns it and has to delete
  // it.
  auto* out = p.release();
  EXPECT_EQ(out, c);
  EXPECT_EQ(p.get(), nullptr);
  delete out;
  p.reset(nullptr);  // storing null with nothing stored changes nothing
  EXPECT_EQ(p.accessAllThreads().size(), 0u);
}

TEST(ThreadLocalTest, AccessAllThreadsAndDestroyEveryThread) {
  {
    ThreadLocalPtr<Counted> p;
    std::atomic<int> stored{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::set<std::uint64_t> tids;
    std::mutex m;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        p.reset(new Counted(i), [](Counted* c, TLPDestructionMode mode) {
          if (mode == TLPDestructionMode::EveryThread) ++Counted::everyThread;
          delete c;
        });
        {
          std::lock_guard g(m);
          tids.insert(getOSThreadID());
        }
        // Raised last, once the value and the thread id are in place, so after the count reaches 4
        // the main thread can read tids without the mutex.
        ++stored;
        while (!go) std::this_thread::yield();
      });
    while (stored < 4) std::this_thread::yield();
    {
      // The workers still spin on go, so their values stay alive while they are read; the accessor
      // is gone before go is set.
      auto all = p.accessAllThreads();
      int sum = 0;
      std::set<std::uint64_t> seen;
      for (const auto& item : all) {
        sum += item.value->value;
        seen.insert(item.osThreadId);
      }
      EXPECT_EQ(sum, 0 + 1 + 2 + 3);
      EXPECT_EQ(seen, tids);
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::alive.load(), 0);  // destroyed at each thread's exit

    // Values still held when the object goes are destroyed for every thread.
    p.reset(new Counted(9), [](Counted* c, TLPDestructionMode mode) {
      if (mode == TLPDestructionMode::EveryThread) ++Counted::everyThread;
      delete c;
    });
  }
  EXPECT_EQ(Counted::alive.load(), 0);
  // The four workers' values went at thread exit in another mode; the one counted here is the
  // value 9, destroyed with p at the end of the block.
  EXPECT_EQ(Counted::everyThread.load(), 1);
  Counted::everyThread = 0;
}

struct LateTag {};
TEST(ThreadLocalTest, ValuesStoredAtThreadExitAreDestroyed) {
  // Static because a local class's member functions cannot use the enclosing function's automatic
  // variables.
  static ThreadLocalPtr<Counted, LateTag> later;
  static ThreadLocalPtr<Counted> otherFamily;
  struct StoresOnExit {
    // Runs while the thread's values are being destroyed and stores new ones, in another family
    // and in the family being cleaned up. A single pass over the slots could miss them, yet both
    // must be gone by the time join returns.
    ~StoresOnExit() {
      later.reset(new Counted(1));
      otherFamily.reset(new Counted(2));
    }
  };
  ThreadLocalPtr<StoresOnExit> first;
  std::thread([&] {
    first.reset(new StoresOnExit());
    EXPECT_EQ(Counted::alive.load(), 0);
  }).join();
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(ThreadLocalTest, ForkedChildKeepsOnlyItsOwnThread) {
  ThreadLocalPtr<Counted> p;
  p.reset(new Counted(1));
  std::atomic<bool> stored{false}, done{false};
  std::thread other([&] {
    p.reset(new Counted(2));
    stored = true;
    while (!done) std::this_thread::yield();
  });
  while (!stored) std::this_thread::yield();
  ASSERT_EQ(p.accessAllThreads().size(), 2u);
  // The child's memory holds copies of both values, but only the forking thread runs there, so one
  // entry must remain.
  const pid_t pid = ForkHooks::forkWithHooks([] { return ::fork(); });
  if (pid == 0) {
    // A failed gtest expectation would be recorded only in the child's memory, so the result
    // travels as the exit code. Later checks overwrite earlier ones.
    int code = 0;
    {
      auto all = p.accessAllThreads();
      if (all.size() != 1 || all.begin()->value->value != 1) code = 1;
    }
    if (Counted::alive.load() != 2) code = 2;  // the other thread's value is not destroyed
    p.reset(new Counted(3));                   // the child goes on using it
    if (p->value != 3) code = 3;
    // Ends the child without static destructors and without returning into the test runner.
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's reset worked on its own copy of memory, so the parent still sees both values.
  EXPECT_EQ(p.accessAllThreads().size(), 2u);
  done = true;
  other.join();
}

TEST(ThreadLocalTest, ThreadLocalMakesValuesOnFirstAccess) {
  // The function supplies a starting value per thread: this thread's 40 becomes 41, while the
  // other thread starts from 40 again.
  ThreadLocal<int> counter([] { return 40; });
  ++*counter;
  int other = 0;
  std::thread([&] { other = *counter; }).join();
  EXPECT_EQ(*counter, 41);
  EXPECT_EQ(other, 40);
}

TEST(ThreadLocalTest, KeyRecordIsBounded) {
  threadlocal_detail::PthreadKeyUnregister record;
  // Plain index numbers serve as keys. The record accepts kMaxKeys of them and refuses the next
  // with an exception.
  for (std::size_t i = 0; i < threadlocal_detail::PthreadKeyUnregister::kMaxKeys; ++i)
    record.registerKeyImpl(pthread_key_t(i));
  try {
    record.registerKeyImpl(0);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "pthread_key limit has already been reached");
  }
}

}  // namespace
}  // namespace drosk

namespace drosk::threadlocal_detail {
namespace {

// Each family registers with the unique-instance check at process start,
// keyed by its tag, whatever thread-locals of it a program makes.
struct RegisteredFamilyTag {};
// Declaring it is enough for the family to register; no test stores a value in it.
ThreadLocalPtr<int, RegisteredFamilyTag> gRegisteredFamilyValue;

TEST(ThreadLocalFamilyTest, FamiliesRegisterWithTheUniqueInstanceCheckByTag) {
  using detail::SingletonDuplicateCheck;
  const auto& value =
      detail::TypeKeyedStaticInstances::createNoexcept<SingletonDuplicateCheck::Value,
                                                        StaticMetaUniqueKey<RegisteredFamilyTag>>();
  ASSERT_NE(value.templateKey, nullptr);
  ASSERT_EQ(value.keyCount, 1u);
  ASSERT_EQ(value.mappedCount, 1u);
  // Key types come first and mapped types after them, so with one of each, index 0 is the tag and
  // index 1 is void.
  EXPECT_EQ(*value.types[0], typeid(RegisteredFamilyTag));
  EXPECT_EQ(*value.types[1], typeid(void));
  const auto text = SingletonDuplicateCheck::render(value);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("drosk::threadlocal_detail::StaticMeta<", 0), 0u) << text;
  EXPECT_NE(text.find("RegisteredFamilyTag, void>"), std::string::npos) << text;
}

}  // namespace
}  // namespace drosk::threadlocal_detail

#include "drosk/concurrency/PerThreadSingleton.h"

namespace drosk {
namespace {

struct PerThreadTag {};
struct PerThreadObject {
  static inline std::atomic<int> made{0}, dropped{0};
  int uses = 0;
  PerThreadObject() { ++made; }
  ~PerThreadObject() { ++dropped; }
};
using PerThread = PerThreadSingleton<PerThreadObject, PerThreadTag>;

TEST(PerThreadSingletonTest, OnePerThreadGoneWithItsThread) {
  EXPECT_EQ(PerThread::try_get(), nullptr);
  ++PerThread::get().uses;
  ++PerThread::get().uses;
  EXPECT_EQ(PerThread::get().uses, 2);
  PerThreadObject* other = nullptr;
  std::thread([&] {
    other = &PerThread::get();
    EXPECT_EQ(other->uses, 0);
    int seen = 0;
    PerThread::forEachThread([&](PerThreadObject&) { ++seen; });
    // The main thread's object and this thread's own.
    EXPECT_EQ(seen, 2);
  }).join();
  EXPECT_NE(other, &PerThread::get());
  EXPECT_EQ(PerThreadObject::made.load(), 2);
  // Only the joined thread's object is gone; the main thread still holds its own.
  EXPECT_EQ(PerThreadObject::dropped.load(), 1);
}

// Runs in its thread's exit processing, after the thread is marked dying.
struct DyingTag {};
struct DyingObject {
  int uses = 0;
};
using PerThreadDying = PerThreadSingleton<DyingObject, DyingTag>;
struct DyingProbe {
  DyingObject** gotten;
  DyingObject** tried;
  ~DyingProbe() {
    *gotten = &PerThreadDying::get();  // reached through the slot, not cached
    *tried = PerThreadDying::try_get();
  }
};

TEST(PerThreadSingletonTest, TryGetIsNullWhileItsThreadExits) {
  DyingObject* gotten = nullptr;
  // Starts non-null, so a null afterwards proves that the probe's destructor ran and wrote it.
  DyingObject* tried = &PerThreadDying::get();
  static ThreadLocalPtr<DyingProbe, DyingTag> probe;
  std::thread([&] {
    ++PerThreadDying::get().uses;
    probe.reset(new DyingProbe{&gotten, &tried});
  }).join();
  EXPECT_NE(gotten, nullptr);
  EXPECT_EQ(tried, nullptr);
  // A living thread still finds its object.
  EXPECT_NE(PerThreadDying::try_get(), nullptr);
}

// The exit processing of a thread-local whose key was made before the
// singleton's runs first: the singleton's object is still alive and cached
// then, and try_get must be null all the same.
struct EarlierFamilyTag {};
struct LaterFamilyTag {};
struct LaterObject {
  int uses = 0;
};
using PerThreadLater = PerThreadSingleton<LaterObject, LaterFamilyTag>;
struct EarlierProbe {
  bool* dying;
  LaterObject** tried;
  ~EarlierProbe() {
    *dying = detail::thread_is_dying();
    *tried = PerThreadLater::try_get();
  }
};

TEST(PerThreadSingletonTest, TryGetIsNullFromTheExitOfAnEarlierThreadLocal) {
  static ThreadLocalPtr<EarlierProbe, EarlierFamilyTag> probe;
  EXPECT_EQ(probe.get(), nullptr);  // this family and its key first
  // Made after the probe's family on purpose: swapping these two steps would change which exit
  // processing runs first.
  LaterObject* cached = &PerThreadLater::get();
  bool dying = false;
  LaterObject* tried = cached;
  std::thread([&] {
    probe.reset(new EarlierProbe{&dying, &tried});
    ++PerThreadLater::get().uses;  // cached on this thread
    EXPECT_NE(PerThreadLater::try_get(), nullptr);
  }).join();
  // The thread must be marked before its first exit destructor runs, or the probe would read false
  // here.
  EXPECT_TRUE(dying);
  EXPECT_EQ(tried, nullptr);
  EXPECT_EQ(PerThreadLater::try_get(), cached);
}

}  // namespace
}  // namespace drosk
