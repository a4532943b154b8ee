// Delivering a message to a category's handlers allocates nothing for up to
// five handlers, and one block for the copy of a longer list. Every
// allocator call of the process is counted around the delivery.
#include <gtest/gtest.h>

#include <memory>

#include "drosk/logging/LogCategory.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LoggerRegistry.h"
// After every header that declares the allocator's functions itself.
#include "counting_allocator.h"

namespace drosk {
namespace {

#ifndef QLIX_TEST_ALLOCATOR_OWNED
class CountingHandler : public LogHandler {
 public:
  void handleMessage(const LogMessage&, const LogCategory*) override { ++seen; }
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("count", {}); }
  int seen = 0;
};

TEST(LogDeliveryAllocTest, UpToFiveHandlersOnTheStackMoreInOneBlock) {
  struct Case {
    int handlers;
    std::size_t allocations;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 0}, Case{6, 1}, Case{9, 1}}) {
    LoggerRegistry registry;
    auto* category = registry.getCategory("alloc.delivery");
    std::vector<std::shared_ptr<CountingHandler>> handlers;
    for (int i = 0; i < c.handlers; ++i) {
      handlers.push_back(std::make_shared<CountingHandler>());
      category->addHandler(handlers.back());
    }
    const LogMessage message(category, LogLevel::ERR, "dir/File.cpp", 7, "fn", std::string(64, 'x'));
    counting_allocator::calls = 0;
    counting_allocator::counting = true;
    category->processMessage(message);
    counting_allocator::counting = false;
    EXPECT_EQ(counting_allocator::calls, c.allocations) << c.handlers << " handlers";
    for (const auto& h : handlers) EXPECT_EQ(h->seen, 1) << c.handlers << " handlers";
  }
}
#else
TEST(LogDeliveryAllocTest, UpToFiveHandlersOnTheStackMoreInOneBlock) {
  GTEST_SKIP() << "the sanitizer's runtime owns the allocator";
}
#endif

}  // namespace
}  // namespace drosk
