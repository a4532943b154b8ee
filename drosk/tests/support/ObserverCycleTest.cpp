#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observer.h"

namespace drosk::observer {
namespace {

using observer_detail::ObserverManager;

// A deliberate input cycle; it runs outside the race detector, which rightly
// reports the inverted lock order that any cycle implies.
TEST(ObserverCycleTest, DependencyCycleThrowsInsteadOfDeadlocking) {
  static std::vector<std::string> warnings;
  static std::mutex warningsMutex;
  LoggerRegistry::setInternalWarningHandler([](std::string_view, int, std::string&& text) {
    std::lock_guard g(warningsMutex);
    warnings.push_back(std::move(text));
  });
  SimpleObservable<bool> closeLoop(false);
  auto toggle = closeLoop.getObserver();
  std::optional<Observer<int>> b;
  auto a = makeObserver([toggle, &b] { return *toggle && b ? **b + 1 : 0; });
  b = makeObserver([a] { return *a + 1; });
  closeLoop.setValue(true);
  ObserverManager::get().waitForAllUpdates();
  LoggerRegistry::setInternalWarningHandler(nullptr);
  bool sawCycle = false;
  std::lock_guard g(warningsMutex);
  for (const auto& w : warnings) sawCycle = sawCycle || w.find("Observer dependency cycle detected") != std::string::npos;
  EXPECT_TRUE(sawCycle);
  EXPECT_EQ(*a, 0);  // the old value stays
}

}  // namespace
}  // namespace drosk::observer
