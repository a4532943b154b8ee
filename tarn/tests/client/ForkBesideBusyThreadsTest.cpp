// Forks beside threads busy with the runtime's process-wide tables: clients
// made with the process's event handlers, the flag registry, and the
// process-wide pointers read on every request (the methods that bypass the
// event handlers, the custom compressor's factory). The child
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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tarn/Flags.h>
#include <tarn/core/ContextStack.h>
#include <tarn/rivet/payload/CustomCompressor.h>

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

// ---- Process-wide pointers read on every request ----
//
// Three threads read a pointer (as each client request asks whether its
// method bypasses the handlers, or a connection asks for the custom
// compressor's factory) and one replaces it; or the three only read. The
// child reads it, replaces it and reads its own value back. A child that
// found the pointer's guard held by a thread it lacks would wait for ever:
// the alarm ends it, and the case stops at the first such child.

struct SharedPointerCase {
  const char* name;
  void (*read)();
  void (*replace)(int);
  void (*readBack)(int);
};

std::shared_ptr<const detail::ClientMethodsToBypass> bypassList(int n) {
  auto b = std::make_shared<detail::ClientMethodsToBypass>();
  b->services.push_back("svc");
  b->methods.push_back("m" + std::to_string(n));
  return b;
}

class NoCompressor : public rivet::CustomCompressorFactory {
 public:
  std::shared_ptr<rivet::CustomCompressor> make(const CustomCompressionSetupRequest&,
                                                const CustomCompressionSetupResponse&) override {
    return nullptr;
  }
};

const SharedPointerCase kSharedPointerCases[] = {
    {"bypass lists",
     [] {
       if (!detail::EventHandlerRuntime::isClientMethodBypassed("svc", "none")) std::_Exit(2);
     },
     [](int n) { detail::EventHandlerRuntime::setClientMethodsToBypass(bypassList(n)); },
     [](int n) {
       if (!detail::EventHandlerRuntime::isClientMethodBypassed("other", "m" + std::to_string(n)))
         childFails("the child's bypass list is not read back");
     }},
    {"custom compressor",
     [] {
       if (rivet::CustomCompressorRegistry::get("factory") == nullptr) std::_Exit(2);
     },
     [](int) {
       rivet::CustomCompressorRegistry::registerFactory("factory", std::make_shared<NoCompressor>());
     },
     [](int) {
       if (rivet::CustomCompressorRegistry::get("factory") == nullptr) childFails("the child's factory is not read back");
     }},
};

[[noreturn]] void runSharedPointerCase(const SharedPointerCase& c, bool withWriter) {
  alarm(900);
  c.replace(-1);
  Busy readers(3, c.read);
  std::optional<Busy> writer;
  if (withWriter) writer.emplace(1, [&c, n = 0]() mutable { c.replace(n++ % 1000); });
  for (int i = 0; i < 40; ++i) {
    readers.awaitMore(200);
    const int code = drosk::test::forkAndRun([&c, i] {
      c.read();
      c.replace(100000 + i);
      c.readBack(100000 + i);
    });
    if (code != 0) {
      std::fprintf(stderr, "%s: fork %d: the child ended with %d\n", c.name, i, code);
      std::_Exit(1);
    }
  }
  if (writer) writer->stop();
  readers.stop();
  std::_Exit(0);
}

TEST(ForkBesideBusyThreadsDeathTest, SharedPointersReadAndReplacedOnOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : kSharedPointerCases) {
    for (const bool withWriter : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withWriter ? ", with a writer" : ", readers only"));
      EXPECT_EXIT(runSharedPointerCase(c, withWriter), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace tarn
