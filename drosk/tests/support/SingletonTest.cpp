/*
 * Drives singleton registries through creation, destruction, re-enabling, eager creation, leaks,
 * forks and racing threads, and also checks the striped shared pointer and the type-keyed statics
 * beneath them. An empty struct names a registry, so stopping one test's registry leaves the
 * singletons of another alone. Singletons at namespace scope register during static
 * initialization; a test body then fetches its registry by the same tag, makes instances with
 * try_get and ends them with destroyInstances. A stopped registry hands out null and refuses
 * registrations until reenableInstances. Expectations read side effects: event lists, construction
 * counters, the shutdown log, captured standard error and the exit codes of child processes.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include <algorithm>
#include <cstdint>
#include <barrier>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/executors/Executor.h"
#include "drosk/system/AtFork.h"

namespace drosk {
namespace {

// Shared by all Recorder types and not locked, so they must be made and dropped on one thread. A
// test clears it before the events it wants to compare.
std::vector<std::string> gEvents;

// The number only makes distinct types, since a registry holds one entry per type and tag, and
// shows which of them an event came from.
template <int N>
struct Recorder {
  Recorder() { gEvents.push_back("make " + std::to_string(N)); }
  ~Recorder() { gEvents.push_back("drop " + std::to_string(N)); }
};

struct OrderRegistry {};
Singleton<Recorder<1>, detail::DefaultTag, OrderRegistry> gOne;
Singleton<Recorder<2>, detail::DefaultTag, OrderRegistry> gTwo;
Singleton<Recorder<3>, detail::DefaultTag, OrderRegistry> gThree;

// First use runs 2, 3, 1 while registration ran 1, 2, 3. The expected teardown 1, 3, 2 therefore
// cannot be mistaken for reversed registration, which would give 3, 2, 1.
TEST(SingletonTest, DestroyedInReverseCreationOrderThenNull) {
  auto& registry = SingletonRegistry::singleton<OrderRegistry>();
  gEvents.clear();
  // Created in the order of first use, not of registration.
  ASSERT_TRUE(gTwo.try_get());
  ASSERT_TRUE(gThree.try_get());
  ASSERT_TRUE(gOne.try_get());
  // The returned pointers are temporaries that end with the statement. A reference kept in a
  // variable would still be held at the destruction below and turn it into a leak.
  EXPECT_EQ(gTwo.try_get().get(), gTwo.try_get().get());
  registry.destroyInstances();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"make 2", "make 3", "make 1", "drop 1", "drop 3", "drop 2"}));
  EXPECT_EQ(gOne.try_get(), nullptr);
  EXPECT_EQ(gTwo.try_get(), nullptr);

  const auto log = registry.getShutdownLog();
  // Each teardown writes two lines, one before and one after, so three singletons give 6.
  // Recorder<1> goes first and fills entries 0 and 1.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[0].find(" Destroying drosk::(anonymous namespace)::Recorder<1>"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("Recorder<1> destroyed."), std::string::npos);
  EXPECT_EQ(log[0][2], ':');  // "HH:MM:SS.mmm " before the line

  // None of these types is marked for creation on re-enable, so the registry comes back empty and
  // the single "make 1" below stems from the try_get.
  registry.reenableInstances();
  gEvents.clear();
  EXPECT_TRUE(gOne.try_get());
  EXPECT_EQ(gEvents, (std::vector<std::string>{"make 1"}));
  registry.destroyInstances();
}

struct EagerRegistry {};
struct Eager {
  static inline int made = 0;
  Eager() { ++made; }
};
// The marks are set on a temporary that is then moved into the global. They outlive it: the test
// below sees the type created without ever calling try_get.
Singleton<Eager, detail::DefaultTag, EagerRegistry> gEager = std::move(
    Singleton<Eager, detail::DefaultTag, EagerRegistry>().shouldEagerInit().shouldEagerInitOnReenable());

// The counter moves only through the registry: it is 1 after doEagerInit and 2 after the
// re-enabling. The early doEagerInit must throw without creating, or the first count would already
// be off.
TEST(SingletonTest, EagerInitAfterRegistrationComplete) {
  auto& registry = SingletonRegistry::singleton<EagerRegistry>();
  try {
    registry.doEagerInit();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "finishRegistration() not yet called");
  }
  registry.finishRegistration();
  registry.doEagerInit();
  EXPECT_EQ(Eager::made, 1);
  registry.destroyInstances();
  registry.reenableInstances();  // marked for creation on re-enable
  EXPECT_EQ(Eager::made, 2);
  registry.destroyInstances();
}

struct LeakRegistry {};
struct Leaky {};
Singleton<Leaky, detail::DefaultTag, LeakRegistry> gLeaky;

TEST(SingletonTest, HeldReferenceAtShutdownLeaksInsteadOfTearingDown) {
  auto& registry = SingletonRegistry::singleton<LeakRegistry>();
  // The reference taken below is held throughout the destruction, so waiting longer could not
  // help; a short limit keeps the test quick.
  registry.setLeakWait(std::chrono::milliseconds(50));
  auto kept = gLeaky.try_get();
  ::testing::internal::CaptureStderr();
  registry.destroyInstances();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] Singleton of type drosk::(anonymous namespace)::Leaky is still referenced when "
                     "destroyInstances runs; raw pointer 0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(". Another singleton probably holds a shared_ptr to it, so this instance is leaked even if "
                     "that reference goes away later. Declare the dependencies between these singletons.\n"),
            std::string::npos)
      << err;
  // The log records teardowns, and a leaked instance is not torn down, so nothing is written for
  // it.
  EXPECT_TRUE(registry.getShutdownLog().empty());
  EXPECT_TRUE(kept);  // still usable by its holder
  const auto leaked = detail::singletonLeakedTypes();
  // The list is fetched without naming a registry, so leaks from elsewhere in the process may be
  // in it too. Hence a search for Leaky and no comparison of the whole list.
  EXPECT_TRUE(std::any_of(leaked.begin(), leaked.end(), [](const auto& t) { return *t.type == typeid(Leaky); }));

  // The last release of a leaked instance says so.
  ::testing::internal::CaptureStderr();
  kept.reset();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] Singleton drosk::(anonymous namespace)::Leaky was released.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("] Stacktrace:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("] (not available)\n"), std::string::npos) << err;
}

struct ExitLeakRegistry {};
struct ExitLeaky {};
Singleton<ExitLeaky, detail::DefaultTag, ExitLeakRegistry> gExitLeaky;

// The block runs in a process of its own. The reference is static so that it is still held when
// destroyInstances gives up after 10 ms, and the process leaves by std::exit because _exit would
// skip the handlers that run at exit. The bracketed characters in the pattern stand for literal
// parentheses and a literal full stop.
TEST(SingletonDeathTest, LeakedTypesAreListedAgainAtExit) {
  EXPECT_EXIT(
      {
        auto& registry = SingletonRegistry::singleton<ExitLeakRegistry>();
        registry.setLeakWait(std::chrono::milliseconds(10));
        static auto kept = gExitLeaky.try_get();
        registry.destroyInstances();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Singleton types still referenced after destroyInstances completed:\n.*\tdrosk::[(]anonymous "
      "namespace[)]::ExitLeaky\n.*These singleton instances are probably leaked[.]");
}

struct ForkRegistry {};
struct Forked {};
Singleton<Forked, detail::DefaultTag, ForkRegistry> gForked;

// Runs child() in a forked child with its standard error captured; the
// child's result is its exit code.
template <class F>
std::pair<int, std::string> inForkedChild(F child) {
  int pipeFds[2];
  // No caller accepts a status of -1, so a failed pipe shows up as a failed expectation.
  if (pipe(pipeFds) != 0) return {-1, ""};
  // Forking through the hooks runs the handlers registered with ForkHooks around the fork, which a
  // bare fork() would bypass.
  const pid_t pid = ForkHooks::forkWithHooks([] { return ::fork(); });
  if (pid == 0) {
    dup2(pipeFds[1], 2);
    // Leaves without exit handlers or static destructors, which are copies of the parent's and
    // would act a second time on its behalf.
    _exit(child());
  }
  // The read loop ends only when no write end is open. Were the parent to keep its own, read would
  // block forever even after the child had gone.
  close(pipeFds[1]);
  std::string err;
  char buf[512];
  // Drained before waitpid: a child that writes more than the pipe can hold blocks until someone
  // reads, and would never exit if the parent waited first.
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1, which differs from any code
  // it could return.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// The instance is made in the parent and then used twice in the child. Both uses must still
// succeed, giving status 0, while the report appears once.
TEST(SingletonTest, UseInForkedChildIsReportedOnce) {
  ASSERT_TRUE(gForked.try_get());
  auto [status, err] = inForkedChild([] { return gForked.try_get() && gForked.try_get() ? 0 : 1; });
  EXPECT_EQ(status, 0);
  // One ERROR line, from the holder's own source location.
  EXPECT_EQ(err.rfind('E', 0), 0u) << err;
  // The first newline is also the last character, so the output is exactly one line; empty output
  // fails as well.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find(" Singleton-inl:0] Attempting to use singleton drosk::(anonymous namespace)::Forked in child "
                     "process after fork\n"),
            std::string::npos)
      << err;

  // Destroyed in the child before any use there.
  std::tie(status, err) = inForkedChild([] {
    // This child starts from the parent's memory, where nothing has been reported yet, so the
    // earlier child's report does not silence this one.
    SingletonRegistry::singleton<ForkRegistry>().destroyInstances();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find(" Singleton-inl:0] Attempting to destroy singleton drosk::(anonymous namespace)::Forked in "
                     "child process after fork\n"),
            std::string::npos)
      << err;
}

struct ForkKeptRegistry {};
struct ForkKept {};
Singleton<ForkKept, detail::DefaultTag, ForkKeptRegistry> gForkKept;

// A reference taken before the fork keeps the instance in a child that
// destroys it; the report gives that reason, not a leak between singletons
// (which a reference held in one process still gets: see the leak test).
TEST(SingletonTest, AnInstanceKeptInAForkedChildIsReportedAsHeldFromBeforeTheFork) {
  // Only the parent's test body names this reference, but the fork copies its count into the
  // child, where nothing ever releases it.
  auto kept = gForkKept.try_get();
  ASSERT_TRUE(kept);
  auto [status, err] = inForkedChild([] {
    SingletonRegistry::singleton<ForkKeptRegistry>().destroyInstances();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(err.find("Singleton of type drosk::(anonymous namespace)::ForkKept is still referenced when "
                     "destroyInstances runs; raw pointer 0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(". A reference to it was taken before this process was forked, perhaps by a thread this child "
                     "does not have, which never gives it back: the instance is kept in this child, not destroyed.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Another singleton probably holds a shared_ptr"), std::string::npos) << err;
}

struct UnlistedRegistry {};
struct Unlisted {};
struct NeverMade {};
// Keeps the table at least as large as the creation order, so the size
// check passes and the lookup is reached.
Singleton<NeverMade, detail::DefaultTag, UnlistedRegistry> gNeverMade;

// Brings about a creation order that names a type the table lacks. The refused constructor leaves
// Unlisted known to its holder but not to the table; once re-enabled, the static try_get creates
// it from that holder. The order then has one entry, Unlisted, and the table one, NeverMade, so
// the sizes agree and the lookup by type fails.
TEST(SingletonRegistryTest, ACreatedTypeMissingFromTheTableIsAnOutOfRangeLookupAtDestruction) {
  using UnlistedSingleton = Singleton<Unlisted, detail::DefaultTag, UnlistedRegistry>;
  auto& registry = SingletonRegistry::singleton<UnlistedRegistry>();
  // Nothing has been created yet; the call only stops the registry, so that the registration below
  // is refused.
  registry.destroyInstances();
  // Registered with its holder, refused by the stopped registry.
  EXPECT_THROW(UnlistedSingleton(), std::logic_error);
  registry.reenableInstances();
  auto instance = UnlistedSingleton::try_get();
  ASSERT_TRUE(instance);
  // Released so that the destruction meets no outstanding reference and the lookup failure is the
  // only thing that can go wrong.
  instance.reset();
  // The exception leaves destroyInstances midway. Locks taken there must be released during
  // unwinding, or the fork further down, which needs the table lock, would hang.
  try {
    registry.destroyInstances();
    FAIL() << "destroyed a type it has no holder for";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
  }
  // A fork still goes through.
  auto [status, err] = inForkedChild([] { return 0; });
  EXPECT_EQ(status, 0) << err;
}

struct CreatorRegistry {};
struct ByDefault {
  int value = 5;
};
struct NeedsCreator {};

// A literal nullptr asks for default construction, shown by the value 5 from the member
// initializer. An empty std::function is a different argument and is refused when the singleton is
// constructed, before any use.
TEST(SingletonTest, NullptrMeansDefaultConstructionAndAnEmptyCreatorThrows) {
  Singleton<ByDefault, detail::DefaultTag, CreatorRegistry> byDefault(nullptr);
  auto instance = byDefault.try_get();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->value, 5);
  try {
    Singleton<NeedsCreator, detail::DefaultTag, CreatorRegistry> empty{std::function<NeedsCreator*()>()};
    FAIL() << "an empty creator was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "nullptr_t should be passed if you want drosk::(anonymous namespace)::NeedsCreator to be default "
                 "constructed");
  }
  // Given up before the destruction, which would otherwise report the instance as still
  // referenced.
  instance.reset();
  SingletonRegistry::singleton<CreatorRegistry>().destroyInstances();
}

struct DeathRegistry {};
// Declared ahead of its body because the constructor calls through gCircular, whose type names
// Circular.
struct Circular;
Singleton<Circular, detail::DefaultTag, DeathRegistry>* gCircular = nullptr;
struct Circular {
  Circular() { gCircular->try_get(); }
};

// The constructor asks for the very instance being made. gCircular must be set first, since the
// constructor dereferences it. The try_get runs in the death test's process, so the parent never
// starts this creation.
TEST(SingletonDeathTest, CircularCreationEndsTheProcess) {
  static Singleton<Circular, detail::DefaultTag, DeathRegistry> circular;
  gCircular = &circular;
  EXPECT_DEATH(circular.try_get(), "circular");
}

TEST(SingletonTest, StaticGlobalsAreOnePerTypeAndTag) {
  struct A {};
  auto& x = createGlobal<std::vector<int>, A>();
  x.push_back(1);
  EXPECT_EQ((&createGlobal<std::vector<int>, A>()), &x);
  EXPECT_NE(&createGlobal<std::vector<int>>(), &x);
}

// The owner word at the start of the 4096-byte block that a small object
// of the stripe allocator lives in.
const void* stripeBlockOwnerOf(const void* p) {
  // Clearing the low 12 bits gives the start of the block: an object at 0x12a40 lies in the block
  // at 0x12000, whose first word is returned. The pointer must come from the stripe allocator, or
  // the word read means nothing.
  return *reinterpret_cast<const void* const*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095});
}

TEST(StripedSharedPtrTest, EachSlotsCountComesFromItsOwnProcessorsArena) {
  using Striped = detail::StripedSharedPtr<int>;
  const std::size_t n = Striped::slotCount();
  ASSERT_EQ(n, SlotsConfig<detail::kSingletonStripes>::get());
  auto main = std::make_shared<int>(7);
  Striped striped;
  striped.reset(main);
  // Each slot in use holds one reference to main, and main itself is one more: with 4 slots the
  // count is 5.
  EXPECT_EQ(main.use_count(), static_cast<long>(n) + 1);
  std::set<const void*> owners;
  for (std::size_t i = 0; i < detail::kSingletonStripes; ++i) {
    const auto& slot = striped.slot(i);
    // The array has room for kSingletonStripes slots, but those from n upward stay empty.
    if (i >= n) {
      EXPECT_FALSE(slot) << "slot " << i << " of " << n;
      continue;
    }
    ASSERT_EQ(slot.get(), main.get());
    // The deleter is stored inside the slot's control block, so its address tells which allocator
    // block the count lives in. slot.get() would not do: it points to the int, which every slot
    // shares.
    const auto* ref = std::get_deleter<Striped::SlotReference>(slot);
    ASSERT_NE(ref, nullptr);
    // The slot's count is a small object of stripe i: its block belongs to
    // one of the size classes of that stripe's arena.
    std::set<const void*> classes;
    // The test does not know which size class the control block falls in, so it takes one probe
    // per class from stripe i and accepts the owner of any of them.
    for (std::size_t size : {8, 16, 32, 64}) {
      void* probe = stripeMalloc(size, n, i);
      classes.insert(stripeBlockOwnerOf(probe));
      stripeFree(probe);
    }
    const void* owner = stripeBlockOwnerOf(ref);
    EXPECT_TRUE(classes.count(owner)) << "slot " << i;
    owners.insert(owner);
  }
  EXPECT_EQ(owners.size(), n);  // no two slots share an arena

  detail::StripedWeakPtr<int> weak;
  weak.reset(striped);
  // Another thread may run on another processor and so lock a different slot; it must still reach
  // the same object. The temporary is gone before join returns, so it does not disturb the count
  // checked below.
  std::thread([&] { EXPECT_EQ(weak.lock().get(), main.get()); }).join();
  striped.reset(nullptr);
  EXPECT_EQ(main.use_count(), 1);
  // The int is still alive through main. The weak pointer follows the counts of the slots, and
  // those ended with the reset.
  EXPECT_EQ(weak.lock(), nullptr);
}

}  // namespace

// Lives in drosk itself: a struct of this name in the unnamed namespace would be a different type,
// without this one's access to the registry's table.
struct SingletonRegistryTestPeer {
  // Runs fn with the registry's table of singletons locked exclusively.
  template <class F>
  static void withTableLocked(SingletonRegistry& registry, F fn) {
    // Holds the lock until the function returns, so fn must not register, create or otherwise take
    // the table on this thread.
    auto locked = registry.singletons_.wlock();
    fn();
  }
};

namespace {

TEST(SingletonRegistryTest, TypeEnumerationAsNumbered) {
  EXPECT_EQ(static_cast<int>(SingletonRegistry::Type::Enforcing), 0);
  EXPECT_EQ(static_cast<int>(SingletonRegistry::Type::Lenient), 1);
  EXPECT_EQ(SingletonRegistry::defaultRegistryType(), SingletonRegistry::Type::Lenient);
}

struct ReenableRegistry {};
// Each number has its own counter, which is never reset, so a number belongs to one test: 1 and 2
// to the re-enable test, 3 to the final destruction.
template <int N>
struct Counted {
  static inline int made = 0;
  Counted() { ++made; }
};
Singleton<Counted<1>, detail::DefaultTag, ReenableRegistry> gUsed = std::move(
    Singleton<Counted<1>, detail::DefaultTag, ReenableRegistry>().shouldEagerInitOnReenable());
Singleton<Counted<2>, detail::DefaultTag, ReenableRegistry> gNeverUsed = std::move(
    Singleton<Counted<2>, detail::DefaultTag, ReenableRegistry>().shouldEagerInitOnReenable());

TEST(SingletonRegistryTest, ReenableRecreatesOnlyMarkedTypesThatHadAnInstance) {
  auto& registry = SingletonRegistry::singleton<ReenableRegistry>();
  ASSERT_TRUE(gUsed.try_get());
  // Taken before the destruction, which requests cancellation through it. The token fetched after
  // re-enabling must start uncancelled again.
  auto token = registry.getDestructionCancellationToken();
  EXPECT_FALSE(token.isCancellationRequested());
  registry.destroyInstances();
  EXPECT_TRUE(token.isCancellationRequested());
  registry.destroyInstances();  // a second call destroys nothing
  EXPECT_EQ(gUsed.try_get(), nullptr);

  // Registration while destroyed is a state error; re-enabling twice too.
  struct Late {};
  try {
    Singleton<Late, detail::DefaultTag, ReenableRegistry> late;
    FAIL() << "registered after destroyInstances";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected singleton state change");
  }

  registry.reenableInstances();
  EXPECT_EQ(Counted<1>::made, 2);
  EXPECT_EQ(Counted<2>::made, 0);  // marked, but never created before
  EXPECT_FALSE(registry.getDestructionCancellationToken().isCancellationRequested());
  try {
    registry.reenableInstances();
    FAIL() << "re-enabled a running registry";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected singleton state change");
  }
  registry.destroyInstances();
  registry.reenableInstances();
}

// Builds registry and holders by hand so that two holders can carry the same type and tag, which
// makes the second emplace fail. Each failed check is recognised by the start of its message only.
TEST(SingletonRegistryTest, RegistrationChecksKeepTheFirstEntry) {
  SingletonRegistry registry;
  struct A {};
  detail::SingletonHolder<A> first(detail::TypeDescriptor{&typeid(A), &typeid(detail::DefaultTag)}, registry);
  detail::SingletonHolder<A> second(detail::TypeDescriptor{&typeid(A), &typeid(detail::DefaultTag)}, registry);
  // Two separate steps: this gives the holder its creator and teardown, and the next line enters
  // the holder in the registry's table.
  first.registerSingleton([] { return new A(); }, [](A* p) { delete p; });
  registry.registerSingleton(&first);
  try {
    registry.registerSingleton(&second);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Check failed: singletons->emplace(entry->type(), entry).second, in ", 0),
              0u)
        << e.what();
  }
  struct B {};
  detail::SingletonHolder<B> unregistered(detail::TypeDescriptor{&typeid(B), &typeid(detail::DefaultTag)}, registry);
  try {
    registry.addEagerInitSingleton(&unregistered);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Check failed: singletons_.rlock()->count(entry->type()), in ", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(first.try_get());
  // The holders are declared after the registry and so go out of scope before it; their instances
  // must be destroyed while the holders still exist.
  registry.destroyInstances();
}

// The two registries differ in one step. The first has finishRegistration called before its first
// use and creates normally; the second is used without it, and that use ends the process.
TEST(SingletonRegistryTest, EnforcingRegistryRefusesToCloseOverALiveInstance) {
  SingletonRegistry registry(SingletonRegistry::Type::Enforcing);
  struct E {};
  detail::SingletonHolder<E> holder(detail::TypeDescriptor{&typeid(E), &typeid(detail::DefaultTag)}, registry);
  holder.registerSingleton([] { return new E(); }, [](E* p) { delete p; });
  registry.registerSingleton(&holder);
  registry.finishRegistration();
  ASSERT_TRUE(holder.try_get());
  SingletonRegistry early(SingletonRegistry::Type::Enforcing);
  detail::SingletonHolder<E> created(detail::TypeDescriptor{&typeid(E), &typeid(detail::DefaultTag)}, early);
  created.registerSingleton([] { return new E(); }, [](E* p) { delete p; });
  early.registerSingleton(&created);
  EXPECT_DEATH(created.try_get(), "");
  registry.destroyInstances();
}

// Keeps tasks until the test runs them on its own thread, so the state between two tasks can be
// inspected.
class QueueExecutor final : public Executor {
 public:
  void add(Func f) override { tasks.push_back(std::move(f)); }
  // Takes a task off the queue before running it, and drops its std::exception, because one of the
  // eager creations throws by design and the tasks behind it must still run.
  void runAll() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      try {
        f();
      } catch (const std::exception&) {
      }
    }
  }
  std::deque<Func> tasks;
};

struct ViaRegistry {};
struct ViaGood {
  static inline int made = 0;
  ViaGood() { ++made; }
};
struct ViaBad {
  ViaBad() { throw std::runtime_error("no"); }
};
Singleton<ViaGood, detail::DefaultTag, ViaRegistry> gViaGood =
    std::move(Singleton<ViaGood, detail::DefaultTag, ViaRegistry>().shouldEagerInit());
Singleton<ViaBad, detail::DefaultTag, ViaRegistry> gViaBad =
    std::move(Singleton<ViaBad, detail::DefaultTag, ViaRegistry>().shouldEagerInit());

TEST(SingletonRegistryTest, EagerInitViaAnExecutorPostsOnceAfterTheLastTask) {
  QueueExecutor executor;
  Baton<> done;
  {
    // With nothing to create there is no last task, so the queue stays empty and the baton is not
    // posted.
    SingletonRegistry empty;
    empty.finishRegistration();
    empty.doEagerInitVia(executor, &done);
    EXPECT_TRUE(executor.tasks.empty());
    EXPECT_FALSE(done.ready());
  }
  auto& registry = SingletonRegistry::singleton<ViaRegistry>();
  EXPECT_THROW(registry.doEagerInitVia(executor, &done), std::logic_error);
  registry.finishRegistration();
  registry.doEagerInitVia(executor, &done);
  ASSERT_EQ(executor.tasks.size(), 2u);
  // One of the two tasks is held back. Once the other has run, a creation is still outstanding and
  // the baton must not be ready.
  auto last = std::move(executor.tasks.back());
  executor.tasks.pop_back();
  executor.runAll();
  EXPECT_FALSE(done.ready());
  // The test does not rely on which creation is last. If it is ViaBad, the exception surfaces
  // here; otherwise runAll has already dropped it. The baton must be posted either way.
  try {
    last();
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(done.ready());  // also when that creation threw
  EXPECT_EQ(ViaGood::made, 1);
  registry.destroyInstances();
}

struct HoldRegistry {};
struct SlowTeardown {};
// 0 until the first teardown begins, 1 while that teardown waits, 2 once the re-enabling thread
// lets it go on. It is never set back, so later teardowns see 2.
std::atomic<int> gSlowState{0};
std::vector<std::string> gHoldEvents;
// Events come from the main, the destroying and the re-enabling thread.
std::mutex gHoldMutex;
void holdEvent(const std::string& e) {
  std::lock_guard g(gHoldMutex);
  gHoldEvents.push_back(e);
}
Singleton<SlowTeardown, detail::DefaultTag, HoldRegistry> gSlow = std::move(
    Singleton<SlowTeardown, detail::DefaultTag, HoldRegistry>(
        [] {
          holdEvent("made");
          return new SlowTeardown();
        },
        [](SlowTeardown* p) {
          int expected = 0;
          if (!gSlowState.compare_exchange_strong(expected, 1)) {  // only the first teardown waits
            delete p;
            return;
          }
          while (gSlowState.load() != 2) std::this_thread::yield();
          // The re-enabling thread has had time to run, were it not held.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          holdEvent("torn down");
          delete p;
        })
        .shouldEagerInitOnReenable());

// The main thread starts the re-enabling only after the teardown has reported 1, so the
// destruction is certainly under way. Had reenableInstances not waited, the second "made" would
// come during the teardown's 50 ms pause and stand before "torn down".
TEST(SingletonRegistryTest, ReenableWaitsForADestructionUnderWay) {
  auto& registry = SingletonRegistry::singleton<HoldRegistry>();
  ASSERT_TRUE(gSlow.try_get());
  std::thread destroyer([&] { registry.destroyInstances(); });
  while (gSlowState.load() != 1) std::this_thread::yield();
  std::thread reenabler([&] {
    gSlowState = 2;
    for (;;) {
      try {
        registry.reenableInstances();
        return;
      } catch (const std::logic_error&) {  // not stopping yet: cannot happen here
        std::this_thread::yield();
      }
    }
  });
  destroyer.join();
  reenabler.join();
  {
    std::lock_guard g(gHoldMutex);
    EXPECT_EQ(gHoldEvents, (std::vector<std::string>{"made", "torn down", "made"}));
  }
  registry.destroyInstances();
}

struct RaceRegistry {};
struct Raced {
  // Atomic because a registry that failed to serialize creation would run this constructor on
  // several threads, and the count must still be exact then.
  static inline std::atomic<int> made{0};
  Raced() {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window
  }
};
Singleton<Raced, detail::DefaultTag, RaceRegistry> gRaced;

TEST(SingletonRegistryTest, RacingFirstUsesMakeOneInstance) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<Raced*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is never resized, so no lock is
      // needed. The raw pointer is only compared; the registry keeps the instance alive after the
      // temporary ends.
      seen[t] = gRaced.try_get().get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Raced::made.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  SingletonRegistry::singleton<RaceRegistry>().destroyInstances();
}

struct FinalRegistry {};
Singleton<Counted<3>, detail::DefaultTag, FinalRegistry> gFinal = std::move(
    Singleton<Counted<3>, detail::DefaultTag, FinalRegistry>().shouldEagerInitOnReenable());

// No shutdown timer is armed, so the final destruction leaves the registry
// as any other destruction does: re-enabling brings the marked singletons
// back and the process goes on.
TEST(SingletonRegistryTest, ReenableAfterTheFinalDestructionRecreatesTheMarkedSingletons) {
  auto& registry = SingletonRegistry::singleton<FinalRegistry>();
  ASSERT_TRUE(gFinal.try_get());
  registry.destroyInstancesFinal();
  EXPECT_EQ(gFinal.try_get(), nullptr);
  registry.reenableInstances();
  // Checked before any new use, so the second instance is the registry's own work: 1 from the
  // first try_get, 2 here, 3 after the second round.
  EXPECT_EQ(Counted<3>::made, 2);
  EXPECT_TRUE(gFinal.try_get_existing());
  registry.destroyInstancesFinal();
  EXPECT_EQ(gFinal.try_get(), nullptr);
  registry.reenableInstances();
  EXPECT_EQ(Counted<3>::made, 3);
}

// Calls the timer's action directly, so the 300000 ms in the message are not waited for. The
// pattern's digits, colons and dots match the time that precedes the logged line.
TEST(SingletonDeathTest, FiringTheShutdownTimerEndsTheProcessWithTheLog) {
  EXPECT_DEATH(
      {
        SingletonRegistry registry;
        registry.addToShutdownLog("Destroying x");
        registry.fireShutdownTimer();
      },
      "Failed to complete shutdown within 300000ms. Shutdown log:\n[0-9:.]+ Destroying x\n");
}

struct ForkLockRegistry {};
struct AfterFork {};

// The phases put the fork inside the other thread's hold: 1 means the table is locked, 2 that the
// fork is about to start, after which the holder keeps the lock another 100 ms. A child that
// inherited the lock as held would wait for a thread it does not have.
TEST(SingletonForkTest, ForkWhileAnotherThreadHoldsTheTableDoesNotDeadlockTheChild) {
  auto& registry = SingletonRegistry::singleton<ForkLockRegistry>();
  std::atomic<int> phase{0};
  std::thread holder([&] {
    SingletonRegistryTestPeer::withTableLocked(registry, [&] {
      phase = 1;
      while (phase.load() != 2) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fork is under way
    });
  });
  while (phase.load() != 1) std::this_thread::yield();
  phase = 2;
  const pid_t pid = ForkHooks::forkWithHooks([] { return ::fork(); });
  if (pid == 0) {
    // The child registers and creates: both need the table.
    static Singleton<AfterFork, detail::DefaultTag, ForkLockRegistry> late;
    // Straight out: the race detector would report the parent's thread,
    // which the child has only as a copied record, as never joined.
    syscall(SYS_exit_group, late.try_get() ? 0 : 1);
  }
  holder.join();
  int status = 0;
  pid_t done = 0;
  // Polls at most 3000 times with 10 ms between, about 30 seconds. WNOHANG returns 0 while the
  // child still runs, so done stays 0 only if the limit is reached.
  for (int i = 0; i < 3000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    // The kill lets the blocking waitpid return, so a hung child is reaped before the test fails.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child deadlocked on the inherited table lock";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct StaticTag {};
struct StaticMade {
  static inline std::atomic<int> count{0};
  StaticMade() { ++count; }
};
// Throws on the first construction only, so a retry after a failed creation can be told from a
// creation that was never repeated.
struct StaticFlaky {
  static inline int attempts = 0;
  StaticFlaky() {
    if (++attempts == 1) throw std::runtime_error("first");
  }
};

TEST(TypeKeyedStaticInstancesTest, OneObjectPerPairMadeOnceAndRetriedAfterAThrow) {
  using S = detail::TypeKeyedStaticInstances;
  EXPECT_EQ((S::get_existing<StaticMade, StaticTag>()), nullptr);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<StaticMade*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &S::create<StaticMade, StaticTag>();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(StaticMade::count.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ((S::get_existing<StaticMade, StaticTag>()), seen[0]);
  EXPECT_EQ((S::Src<StaticMade, StaticTag>::debug), seen[0]);

  // A throw must leave nothing behind for the pair: the lookup still gives null and the next
  // create constructs again. The last create returns the stored object, so the attempts stay at 2,
  // one failed and one successful.
  EXPECT_THROW((S::create<StaticFlaky, StaticTag>()), std::runtime_error);
  EXPECT_EQ((S::get_existing<StaticFlaky, StaticTag>()), nullptr);
  auto* flaky = &S::create<StaticFlaky, StaticTag>();
  EXPECT_EQ((&S::create<StaticFlaky, StaticTag>()), flaky);
  EXPECT_EQ(StaticFlaky::attempts, 2);
}

}  // namespace
}  // namespace drosk
