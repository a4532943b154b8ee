#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("has a living reference at destroyInstances time"), std::string::npos) << err;
  EXPECT_TRUE(registry.getShutdownLog().empty());
  EXPECT_TRUE(kept);  // still usable by its holder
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
  EXPECT_EQ(err,
            "[drosk/Singleton] Attempting to use singleton drosk::(anonymous namespace)::Forked in child "
            "process after fork\n");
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
