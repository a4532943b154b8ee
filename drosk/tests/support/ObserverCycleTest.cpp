/*
 * Checks that two observers which come to read each other report a cycle in the log and keep their
 * old values instead of hanging.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observer.h"

namespace drosk::observer {
namespace {

using observer_detail::ObserverManager;

class Collect : public LogHandler {
 public:
  void handleMessage(const LogMessage& m, const LogCategory*) override {
    std::lock_guard g(mutex);
    texts.push_back(m.getMessage());
  }
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("collect", {}); }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// A deliberate input cycle; it runs outside the race detector, which rightly
// reports the inverted lock order that any cycle implies.
TEST(ObserverCycleTest, DependencyCycleThrowsInsteadOfDeadlocking) {
  // The cycle is reported through this category, so a handler here is how the test sees it.
  auto* category = LoggerRegistry::get().getCategory("drosk/observer/detail/ObserverManager");
  auto collect = std::make_shared<Collect>();
  category->addHandler(collect);
  SimpleObservable<bool> closeLoop(false);
  auto toggle = closeLoop.getObserver();
  std::optional<Observer<int>> b;
  // b is still empty when a first runs, so a starts at 0 and b at 1. Setting closeLoop makes a
  // read b, which itself reads a.
  auto a = makeObserver([toggle, &b] { return **toggle && b ? **(*b) + 1 : 0; });
  b = makeObserver([a] { return **a + 1; });
  closeLoop.setValue(true);
  // Without this wait the texts could be searched before the update has run.
  ObserverManager::waitForAllUpdates();
  category->clearHandlers();
  bool sawCycle = false;
  std::lock_guard g(collect->mutex);
  for (const auto& t : collect->texts)
    sawCycle = sawCycle || t.find("Observer dependency cycle detected") != std::string::npos;
  EXPECT_TRUE(sawCycle);
  EXPECT_EQ(**a, 0);  // the old value stays
}

}  // namespace
}  // namespace drosk::observer
