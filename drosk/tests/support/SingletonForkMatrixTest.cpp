// Forks from every state the singleton registry and the observer manager
// can be in, and lets each child end in each of the ways a child ends.
//
// Each case runs in a death test's own process, the parent of the case. It
// puts its registry (or the observer manager) into one state, placed by
// events rather than by time, forks there from another thread than the one
// in the middle of things, and reaps the child. The child, under an alarm,
// uses what it inherited and ends in one of the ways a child ends. An
// instance torn down twice ends the child with a report; a hang ends it by
// the alarm; the parent passes only when the child exited 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "drosk/Singleton.h"
#include "drosk/observer/Observable.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/detail/ObserverManager.h"
#include "drosk/system/AtFork.h"

// The children start threads of their own (a new observer manager's) after
// a fork of a threaded parent, which the race detector refuses by default;
// and they end by exit() with the parent's other threads gone, whose stacks
// the leak checker then cannot scan, so it reports what only those threads
// referred to. Neither tool can judge such a child; it is judged by how it
// ends. No process of this program ends by exit() otherwise but the test
// runner itself.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace drosk {
namespace {

using namespace std::chrono_literals;

// The child's exit code, or -1 when it did not end in time (it is killed)
// or ended otherwise.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t forkWithHooks() {
  return ForkHooks::forkWithHooks([] { return ::fork(); });
}

// A one-shot event over a pipe, usable across a fork.
class Event {
 public:
  Event() {
    if (pipe(fds_.data()) != 0) std::abort();
  }
  void post() {
    const char c = 1;
    if (write(fds_[1], &c, 1) != 1) std::abort();
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  std::array<int, 2> fds_{};
};

pid_t gCaseParent = 0;
bool inCaseParent() { return getpid() == gCaseParent; }

[[noreturn]] void childFails(const char* what) {
  std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), what);
  std::fflush(stderr);
  std::_Exit(70);
}

// Instances are never freed: a second teardown finds its mark instead of
// freed memory, in every build.
struct Tracked {
  std::atomic<bool> torn{false};
};
void tearDown(Tracked* p) {
  if (p->torn.exchange(true)) childFails("an instance was torn down twice");
}

enum class ForkState { Creating, Destroying, Reenabled, ObserversRunning, ObserversIdle };
enum class ChildEnd { ReenableAndDestroy, Exit, DestroyAndUnderscoreExit, ForkWithHooks };

struct MatrixRegistry {};
struct MadeFirst : Tracked {};
struct MadeSecond : Tracked {};
struct MadeThird : Tracked {};

Event* gHeld = nullptr;     // posted by the thread that the fork finds inside a creator or teardown
Event* gRelease = nullptr;  // lets that thread go on, in the case parent only

// In the parent, blocks inside a creator or teardown until released.
void holdHereInParent() {
  if (!inCaseParent()) return;
  gHeld->post();
  gRelease->wait();
}

Singleton<MadeFirst, detail::DefaultTag, MatrixRegistry>& first() {
  static Singleton<MadeFirst, detail::DefaultTag, MatrixRegistry> s([] { return new MadeFirst; },
                                                                   [](MadeFirst* p) { tearDown(p); });
  return s;
}
// Its creator is where the Creating state forks, its teardown where the
// Destroying state does.
std::atomic<bool> gHoldInSecondsCreator{false};
std::atomic<bool> gHoldInSecondsTeardown{false};
Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry>& second() {
  static Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry> s = std::move(
      Singleton<MadeSecond, detail::DefaultTag, MatrixRegistry>(
          [] {
            if (gHoldInSecondsCreator.load()) holdHereInParent();
            return new MadeSecond;
          },
          [](MadeSecond* p) {
            // Where the Destroying state forks: the third is already gone.
            if (gHoldInSecondsTeardown.load()) holdHereInParent();
            tearDown(p);
          })
          .shouldEagerInitOnReenable());
  return s;
}
Singleton<MadeThird, detail::DefaultTag, MatrixRegistry>& third() {
  static Singleton<MadeThird, detail::DefaultTag, MatrixRegistry> s = std::move(
      Singleton<MadeThird, detail::DefaultTag, MatrixRegistry>([] { return new MadeThird; },
                                                               [](MadeThird* p) { tearDown(p); })
          .shouldEagerInitOnReenable());
  return s;
}
SingletonRegistry& matrixRegistry() { return SingletonRegistry::singleton<MatrixRegistry>(); }

bool observerState(ForkState s) { return s == ForkState::ObserversRunning || s == ForkState::ObserversIdle; }

// What a child does with what it inherited before it ends: it asks for
// each singleton; in an observer state it also builds a new observer and
// waits for a change of its input to reach it.
void useInChild(ForkState state) {
  if (!observerState(state)) {
    (void)first().try_get();
    (void)second().try_get();
    (void)third().try_get();
    return;
  }
  observer::SimpleObservable<int> source(1);
  auto input = source.getObserver();
  auto doubled = observer::makeObserver([input] { return **input * 2; });
  source.setValue(21);
  if (!observer_detail::ObserverManager::tryWaitForAllUpdatesFor(std::chrono::seconds(30)))
    childFails("a change did not spread");
  if (**doubled != 42) childFails("a change did not reach its observer");
}

SingletonRegistry& childRegistry(ForkState state) {
  return observerState(state) ? SingletonRegistry::singleton() : matrixRegistry();
}

[[noreturn]] void runChild(ForkState state, ChildEnd end) {
  alarm(30);  // a hang ends the child
  auto& registry = childRegistry(state);
  switch (end) {
    case ChildEnd::ReenableAndDestroy:
      useInChild(state);
      if (!registry.stopping()) registry.destroyInstances();
      registry.reenableInstances();
      useInChild(state);
      registry.destroyInstances();
      std::_Exit(0);
    case ChildEnd::Exit:
      std::exit(0);
    case ChildEnd::DestroyAndUnderscoreExit:
      registry.destroyInstances();
      std::_Exit(0);
    case ChildEnd::ForkWithHooks: {
      useInChild(state);
      const pid_t grandchild = forkWithHooks();
      if (grandchild == 0) {
        alarm(30);
        std::exit(0);
      }
      if (reap(grandchild, 60s) != 0) childFails("the grandchild failed");
      std::exit(0);
    }
  }
  std::_Exit(71);
}

// Runs in the case parent: sets up the state, forks from a thread of its
// own, reaps the child, then lets the state finish.
[[noreturn]] void runCase(ForkState state, ChildEnd end) {
  alarm(120);
  gCaseParent = getpid();
  Event held;
  Event release;
  gHeld = &held;
  gRelease = &release;
  std::thread busy;
  std::optional<observer::SimpleObservable<int>> source;
  std::optional<observer::Observer<int>> derived;

  auto& registry = matrixRegistry();
  switch (state) {
    case ForkState::Creating:
      // The second's creator runs on another thread, holding its creation.
      if (!first().try_get()) std::_Exit(2);
      gHoldInSecondsCreator = true;
      busy = std::thread([] { (void)second().try_get(); });
      break;
    case ForkState::Destroying:
      // Made first, second, third: the destruction tears the third down,
      // then stops inside the second's teardown.
      if (!first().try_get() || !second().try_get() || !third().try_get()) std::_Exit(2);
      gHoldInSecondsTeardown = true;
      busy = std::thread([&registry] { registry.destroyInstances(); });
      break;
    case ForkState::Reenabled:
      if (!first().try_get() || !second().try_get() || !third().try_get()) std::_Exit(2);
      registry.destroyInstances();
      registry.reenableInstances();  // makes the second and third again
      held.post();
      break;
    case ForkState::ObserversRunning:
    case ForkState::ObserversIdle: {
      source.emplace(0);
      auto input = source->getObserver();
      const bool hold = state == ForkState::ObserversRunning;
      derived = observer::makeObserver([input, hold] {
        const int v = **input;
        if (v == 1 && hold) holdHereInParent();
        return v;
      });
      source->setValue(1);
      if (!hold) {
        observer_detail::ObserverManager::waitForAllUpdates();
        held.post();
      }
      break;
    }
  }
  if (!held.wait()) std::_Exit(3);

  int child = -2;
  std::thread forker([&] {
    const pid_t pid = ::fork();
    if (pid == 0) runChild(state, end);
    child = reap(pid, std::chrono::seconds(60));
  });
  forker.join();
  release.post();
  if (busy.joinable()) busy.join();
  if (observerState(state)) observer_detail::ObserverManager::waitForAllUpdates();
  if (child != 0) std::fprintf(stderr, "the child ended with %d\n", child);
  std::_Exit(child == 0 ? 0 : 1);
}

class SingletonForkMatrixDeathTest : public ::testing::TestWithParam<std::tuple<ForkState, ChildEnd>> {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_P(SingletonForkMatrixDeathTest, TheChildNeitherTearsDownTwiceNorHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto [state, end] = GetParam();
  // The address sanitizer's allocator does not take its own locks around a
  // fork: a grandchild forked while a pool thread of its parent allocates
  // now and then starts with that lock held and hangs at its first
  // allocation (about one run in a few hundred). The plain and
  // thread-sanitizer builds run these cases.
  if (kAddressSanitizer && observerState(state) && end == ChildEnd::ForkWithHooks) {
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
  }
  EXPECT_EXIT(runCase(state, end), ::testing::ExitedWithCode(0), "");
}

std::string matrixName(const ::testing::TestParamInfo<std::tuple<ForkState, ChildEnd>>& info) {
  static const char* const kStates[] = {"Creating", "Destroying", "Reenabled", "ObserversRunning", "ObserversIdle"};
  static const char* const kEnds[] = {"ReenableAndDestroy", "Exit", "DestroyAndUnderscoreExit", "ForkWithHooks"};
  return std::string(kStates[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kEnds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    EveryState, SingletonForkMatrixDeathTest,
    ::testing::Combine(::testing::Values(ForkState::Creating, ForkState::Destroying, ForkState::Reenabled,
                                         ForkState::ObserversRunning, ForkState::ObserversIdle),
                       ::testing::Values(ChildEnd::ReenableAndDestroy, ChildEnd::Exit,
                                         ChildEnd::DestroyAndUnderscoreExit, ChildEnd::ForkWithHooks)),
    matrixName);

}  // namespace
}  // namespace drosk
