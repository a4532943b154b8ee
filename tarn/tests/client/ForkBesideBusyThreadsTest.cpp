// Forks beside threads busy with the runtime's process-wide tables: clients
// made with the process's event handlers, and the flag registry. The child
// has only the forking thread; it must neither hang on what the others
// held nor find a table half-changed.
//
// Each case runs in a death test's own process (the case parent), forks
// many times beside the busy threads and reaps every child under a bound;
// it passes only when every child exited 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tarn/Flags.h>
#include <tarn/core/ContextStack.h>

#include "ForkTestSupport.h"

DROSK_FORK_TEST_SANITIZER_OPTIONS()

namespace tarn {
namespace {

using drosk::test::Busy;
using drosk::test::childFails;
using drosk::test::forkRepeatedly;

// ---- Clients made with the process's event handlers ----
//
// Other threads make clients that start with the process's handlers (the
// handler lock held shared over the copy). The child adds a handler the
// documented way, under the lock held exclusively, and makes a client
// that starts with every handler.

class Quiet : public RpcProcessorEventHandler {};

[[noreturn]] void runClientHandlersCase() {
  alarm(600);
  constexpr std::size_t kHandlers = 50;
  {
    std::unique_lock lock(RpcClientBase::getRWMutex());
    for (std::size_t i = 0; i < kHandlers; ++i) RpcClientBase::getHandlers().push_back(std::make_shared<Quiet>());
  }
  Busy busy(3, [] {
    RpcClientBase client(RpcClientBase::kIncludeGlobalEventHandlers);
    if (client.getEventHandlersSharedPtr() == nullptr) std::_Exit(2);
  });
  std::_Exit(forkRepeatedly(busy, 40, [] {
    {
      std::unique_lock lock(RpcClientBase::getRWMutex());
      RpcClientBase::getHandlers().push_back(std::make_shared<Quiet>());
    }
    RpcClientBase client(RpcClientBase::kIncludeGlobalEventHandlers);
    const auto& handlers = client.getEventHandlersSharedPtr();
    if (handlers == nullptr || handlers->size() < kHandlers + 1) childFails("the client lacks handlers");
  }));
}

TEST(ForkBesideBusyThreadsDeathTest, ClientsMadeWithTheProcessHandlersOnOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runClientHandlersCase(), ::testing::ExitedWithCode(0), "");
}

// ---- The flag registry ----
//
// Two threads look flags up, one registers names (each already there, so
// the registry stays as large as it began, under its write lock all the
// same). The child registers a flag of its own and finds it.

[[noreturn]] void runFlagRegistryCase() {
  alarm(600);
  // Names and wrappers live for the whole process, as the registry asks.
  static auto* names = new std::vector<std::string>();
  for (int i = 0; i < 200; ++i) names->push_back("fork_registry_flag_" + std::to_string(i));
  static auto* wrapper = new detail::FlagWrapper<bool>("fork_registry_flag", false);
  for (const auto& name : *names) detail::registerFlagWrapper(name, wrapper);
  static std::atomic<int> next{0};
  Busy busy(3, [i = std::size_t{0}]() mutable {
    // The first thread to start registers, the others look up.
    static thread_local const bool registers = next++ == 0;
    const auto& name = (*names)[i++ % names->size()];
    if (registers) {
      detail::registerFlagWrapper(name, wrapper);
    } else if (detail::findRegisteredFlagWrapper<bool>(name) != wrapper) {
      std::_Exit(2);
    }
  });
  std::_Exit(forkRepeatedly(busy, 40, [] {
    static std::string mine = "fork_registry_flag_of_child_" + std::to_string(getpid());
    auto* own = new detail::FlagWrapper<std::int64_t>(mine, 7);
    if (detail::findRegisteredFlagWrapper<std::int64_t>(mine) != own) childFails("the child's flag is not found");
    if (detail::findRegisteredFlagWrapper<bool>((*names)[3]) != wrapper) childFails("a flag made before is lost");
    if (own->get() != 7) childFails("the child's flag does not read its default");
  }));
}

TEST(ForkBesideBusyThreadsDeathTest, FlagsLookedUpAndRegisteredOnOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runFlagRegistryCase(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
