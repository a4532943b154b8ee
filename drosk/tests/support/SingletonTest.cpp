#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "drosk/Singleton.h"
#include "drosk/system/AtFork.h"

namespace drosk {
namespace {

std::vector<std::string> gEvents;

template <int N>
struct Recorder {
  Recorder() { gEvents.push_back("make " + std::to_string(N)); }
  ~Recorder() { gEvents.push_back("drop " + std::to_string(N)); }
};

struct OrderRegistry {};
Singleton<Recorder<1>, detail::DefaultTag, OrderRegistry> gOne;
Singleton<Recorder<2>, detail::DefaultTag, OrderRegistry> gTwo;
Singleton<Recorder<3>, detail::DefaultTag, OrderRegistry> gThree;

TEST(SingletonTest, DestroyedInReverseCreationOrderThenNull) {
  auto& registry = SingletonRegistry::singleton<OrderRegistry>();
  gEvents.clear();
  // Created in the order of first use, not of registration.
  ASSERT_TRUE(gTwo.try_get());
  ASSERT_TRUE(gThree.try_get());
  ASSERT_TRUE(gOne.try_get());
  EXPECT_EQ(gTwo.try_get().get(), gTwo.try_get().get());
  registry.destroyInstances();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"make 2", "make 3", "make 1", "drop 1", "drop 3", "drop 2"}));
  EXPECT_EQ(gOne.try_get(), nullptr);
  EXPECT_EQ(gTwo.try_get(), nullptr);

  const auto log = registry.getShutdownLog();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[0].find(" Destroying drosk::(anonymous namespace)::Recorder<1>"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("Recorder<1> destroyed."), std::string::npos);
  EXPECT_EQ(log[0][2], ':');  // "HH:MM:SS.mmm " before the line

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
Singleton<Eager, detail::DefaultTag, EagerRegistry> gEager = std::move(
    Singleton<Eager, detail::DefaultTag, EagerRegistry>().shouldEagerInit().shouldEagerInitOnReenable());

TEST(SingletonTest, EagerInitAfterRegistrationComplete) {
  auto& registry = SingletonRegistry::singleton<EagerRegistry>();
  try {
    registry.doEagerInit();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "finishRegistration() not yet called");
  }
  registry.registrationComplete();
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
  EXPECT_TRUE(registry.getShutdownLog().empty());
  EXPECT_TRUE(kept);  // still usable by its holder
  const auto leaked = detail::singletonLeakedTypes();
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

TEST(SingletonTest, UseInForkedChildIsReportedOnce) {
  ASSERT_TRUE(gForked.try_get());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = ForkHooks::forkWithHooks([] { return ::fork(); });
  if (pid == 0) {
    dup2(pipeFds[1], 2);
    const bool ok = gForked.try_get() && gForked.try_get();
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // One ERROR line.
  EXPECT_EQ(err.rfind('E', 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("] Attempting to use singleton drosk::(anonymous namespace)::Forked in child process after fork\n"),
            std::string::npos)
      << err;
}

struct DeathRegistry {};
struct Circular;
Singleton<Circular, detail::DefaultTag, DeathRegistry>* gCircular = nullptr;
struct Circular {
  Circular() { gCircular->try_get(); }
};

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

}  // namespace
}  // namespace drosk
