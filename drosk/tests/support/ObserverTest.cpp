#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observer.h"

namespace drosk::observer {
namespace {

using observer_detail::ObserverManager;

TEST(ObserverTest, DerivedValuesFollowTheirInputs) {
  SimpleObservable<int> base(1);
  auto input = base.getObserver();
  int runs = 0;
  auto doubled = makeObserver([input, &runs] {
    ++runs;
    return *input * 2;
  });
  auto text = makeObserver([doubled] { return std::to_string(*doubled); });
  EXPECT_EQ(*text, "2");
  base.setValue(21);
  ObserverManager::get().waitForAllUpdates();
  EXPECT_EQ(*doubled, 42);
  EXPECT_EQ(*text, "42");
  EXPECT_EQ(runs, 2);
  const auto before = doubled.getSnapshot().getVersion();
  base.setValue(21);  // a new value object: recomputed, same result
  ObserverManager::get().waitForAllUpdates();
  EXPECT_GE(doubled.getSnapshot().getVersion(), before);
  EXPECT_EQ(*text, "42");
}

TEST(ObserverTest, ChangesAreBatchedIntoVersionSteps) {
  auto& manager = ObserverManager::get();
  std::vector<std::unique_ptr<SimpleObservable<int>>> inputs;
  std::vector<Observer<int>> observers;
  for (int i = 0; i < 1500; ++i) {
    inputs.push_back(std::make_unique<SimpleObservable<int>>(i));
    observers.push_back(inputs.back()->getObserver());
  }
  manager.waitForAllUpdates();
  manager.setQueueGateForTesting(true);
  const auto before = manager.getVersion();
  for (int i = 0; i < 1500; ++i) inputs[i]->setValue(i + 1);
  std::thread waiter([&] { manager.waitForAllUpdates(); });
  while (manager.queuedForTesting() < 1501) std::this_thread::yield();
  manager.setQueueGateForTesting(false);
  waiter.join();
  // 1024 changes in the first step, the other 476 in the second.
  EXPECT_EQ(manager.getVersion() - before, 2u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(*observers[i], i + 1);
}

TEST(ObserverTest, PoolThreadsAreNamed) {
  SimpleObservable<int> x(0);
  auto o = x.getObserver();
  ObserverManager::get().waitForAllUpdates();
  // Each thread names itself when it starts.
  std::set<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(names.count("ObsUpdaterNQ") && names.count("ObsUpdater0") && names.count("ObsUpdater3")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
  }
  for (const char* n : {"ObsUpdaterNQ", "ObsUpdater0", "ObsUpdater3"}) EXPECT_TRUE(names.count(n)) << n;
}

}  // namespace
}  // namespace drosk::observer
