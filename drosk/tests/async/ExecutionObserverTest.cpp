/*
 * Checks that a scope guard notifies each observer in a list when it opens and again when it
 * closes. The recorders share one log, so a single vector comparison fixes both their order and
 * the interleaving with the guarded code.
 */
#include "drosk/executors/ExecutionObserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drosk {
namespace {

struct Recorder : ExecutionObserver {
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void notifyStart(std::uintptr_t, CallbackType t) noexcept override {
    log->push_back(name + ":start" + std::to_string(int(t)));
  }
  void notifyStop(std::uintptr_t, CallbackType t) noexcept override {
    log->push_back(name + ":stop" + std::to_string(int(t)));
  }
  std::string name;
  std::vector<std::string>* log;
};

TEST(ExecutionObserver, PairsInListOrderAndLeavingStopsNotifications) {
  std::vector<std::string> log;
  ExecutionObserverList list;
  { ExecutionObserverScopeGuard g(&list, &log, ExecutionObserver::CallbackType::Loop); }
  EXPECT_TRUE(log.empty());
  Recorder a("a", &log), b("b", &log);
  list.push_back(a);
  list.push_back(b);
  {
    ExecutionObserverScopeGuard g(&list, &log, ExecutionObserver::CallbackType::NotificationQueue);
    log.push_back("callback");
  }
  // Stops run in list order too, not reversed. The digit is the callback type's number, 2 for
  // NotificationQueue and 0 for Event below.
  EXPECT_EQ(log, (std::vector<std::string>{"a:start2", "b:start2", "callback", "a:stop2", "b:stop2"}));
  log.clear();
  list.erase(list.iterator_to(a));
  { ExecutionObserverScopeGuard g(&list, &log, ExecutionObserver::CallbackType::Event); }
  EXPECT_EQ(log, (std::vector<std::string>{"b:start0", "b:stop0"}));
  list.push_back(a);  // can join again
  // The list links the object itself rather than a copy, hence the equal addresses.
  EXPECT_EQ(&list.back(), &a);
  EXPECT_EQ(QueueObserverFactory::make("ctx", 3), nullptr);
}

}  // namespace
}  // namespace drosk
