#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "drosk/logging/LoggerRegistry.h"

namespace drosk {
namespace {

// Readers take the context string without a lock while callbacks are being
// registered: each read sees a whole prefix of the registered callbacks.
TEST(LoggerRegistryConcurrentTest, ContextStringReadWhileCallbacksAreAdded) {
  LoggerRegistry registry;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> badReads{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const std::string got = registry.getContextString();
        // " c0 c1 ... ck": every piece in order, none torn.
        std::string prefix;
        for (int i = 0; prefix.size() < got.size(); ++i) prefix += " c" + std::to_string(i);
        if (prefix != got) badReads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 16; ++i) {
    registry.addContextCallback([i] { return "c" + std::to_string(i); });
    std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(badReads.load(), 0);
  std::string all;
  for (int i = 0; i < 16; ++i) all += " c" + std::to_string(i);
  EXPECT_EQ(registry.getContextString(), all);
}

}  // namespace
}  // namespace drosk
