/*
 * Checks the order in which an observer container calls its observers, and what happens when the
 * list changes during a call. Recorder writes one entry per callback into the global gLog, and the
 * tests compare whole sequences, so a missing, extra or misplaced call fails. A notification runs
 * in two passes: the event for the observers in turn, then the after-call for those still present.
 * The fixture empties gLog before each of its tests, and take() empties it between steps. The same
 * log serves the checks of constructor callbacks.
 */
#include "drosk/ObserverContainer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace drosk {
namespace {

struct Subject;
std::vector<std::string> gLog;

struct Interface {
  virtual ~Interface() = default;
  virtual void onEvent(Subject*) {}
};

using Container = ObserverContainer<Interface, Subject>;

struct Subject {
  // The container is given the address of its subject, which it passes on to the observers in the
  // callbacks.
  Container observers{this};
};

struct Recorder : Container::Observer {
  explicit Recorder(std::string n) : name(std::move(n)) {}
  void onEvent(Subject*) override {
    gLog.push_back(name);
    // Called after the name is logged, so entries caused by the hook follow the observer's own
    // entry.
    if (onEventHook) onEventHook(this);
  }
  void afterInvokeInterface(Subject*) override { gLog.push_back(name + ".after"); }
  void onAttach(Subject*) noexcept override { gLog.push_back(name + ".attach"); }
  void onDetach(Subject*) noexcept override { gLog.push_back(name + ".detach"); }
  void onAddedToContainer(ObserverContainerBase<Interface, Subject>*) noexcept override {
    gLog.push_back(name + ".added");
    // Must stay the last statement, since the members are gone afterwards. Meant for an observer
    // created with new; one held by a shared_ptr would be deleted twice.
    if (dieWhenAdded) delete this;
  }
  void onRemovedFromContainer(ObserverContainerBase<Interface, Subject>*) noexcept override {
    gLog.push_back(name + ".removed");
  }
  void onSubjectDestroyed(Subject*, void*) noexcept override { gLog.push_back(name + ".destroyed"); }
  void onSubjectMoved(Subject*, Subject*, void*) noexcept override { gLog.push_back(name + ".moved"); }
  std::string name;
  bool dieWhenAdded = false;
  std::function<void(Recorder*)> onEventHook;
};

void notify(Subject& s) {
  s.observers.invokeInterfaceMethodAllObservers([](Interface* i, Subject* subj) { i->onEvent(subj); });
}

class ObserverContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { gLog.clear(); }
  // Returns the entries and leaves the log empty, so the next expectation sees just what happened
  // since.
  std::vector<std::string> take() { return std::exchange(gLog, {}); }
};

TEST_F(ObserverContainerTest, AddRemoveAndTwoPassOrder) {
  Subject s;
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  s.observers.addObserver(a);
  s.observers.addObserver(a);  // already there: nothing happens
  s.observers.addObserver(b);
  EXPECT_EQ(take(), (std::vector<std::string>{"a.added", "a.attach", "b.added", "b.attach"}));
  EXPECT_EQ(s.observers.numObservers(), 2u);
  notify(s);
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "b", "a.after", "b.after"}));
  EXPECT_TRUE(s.observers.removeObserver(a));
  EXPECT_FALSE(s.observers.removeObserver(a));
  // Removal mirrors addition: added comes before attach, and detach before removed. The second,
  // failed removal logs nothing.
  EXPECT_EQ(take(), (std::vector<std::string>{"a.detach", "a.removed"}));
}

TEST_F(ObserverContainerTest, ChangesDuringANotification) {
  Subject s;
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  auto c = std::make_shared<Recorder>("c");
  auto late = std::make_shared<Recorder>("late");
  s.observers.addObserver(a);
  s.observers.addObserver(b);
  s.observers.addObserver(c);
  // b removes itself; a adds `late` in pass 1, so late is reached in both
  // passes; c stays in place after b is gone.
  b->onEventHook = [&](Recorder* self) { s.observers.removeObserver(self); };
  bool added = false;
  a->onEventHook = [&](Recorder*) {
    // The hook runs in both notifications below, but the flag lets it add the observer in the
    // first one alone.
    if (!std::exchange(added, true)) s.observers.addObserver(late);
  };
  take();
  notify(s);
  // There is no "b.after": b left in the first pass, so the second pass skips it without shifting
  // c.
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "late.added", "late.attach", "b", "b.detach",
                                              "b.removed", "c", "late", "a.after", "c.after",
                                              "late.after"}));
  notify(s);
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "c", "late", "a.after", "c.after", "late.after"}));
}

TEST_F(ObserverContainerTest, DestroyedObserverGetsNoSecondCall) {
  Subject s;
  auto* raw = new Recorder("raw");
  raw->dieWhenAdded = true;
  // Registered through a raw pointer, so the container does not keep the object alive.
  s.observers.addObserver(static_cast<Container::Observer*>(raw));
  // No "raw.attach" follows, because the observer deleted itself in the added callback and a
  // further call would use freed memory.
  EXPECT_EQ(take(), (std::vector<std::string>{"raw.added"}));
  // The raw observer's entry still exists but it is gone; remove it by
  // address without calling it.
  EXPECT_EQ(s.observers.numObservers(), 1u);
  // Has to happen before s goes out of scope, as a container being destroyed still calls the
  // observers it lists.
  s.observers.getStore().remove(raw);
}

TEST_F(ObserverContainerTest, SubjectDestroyedAndMoved) {
  auto a = std::make_shared<Recorder>("a");
  {
    Subject s1;
    s1.observers.addObserver(a);
    Subject s2;
    // Takes over the observers of s1 for the new subject s2. It is declared last, so it is
    // destroyed before both subjects.
    Container moved(&s2, std::move(s1.observers));
    EXPECT_EQ(s1.observers.numObservers(), 0u);
    EXPECT_EQ(moved.numObservers(), 1u);
    take();
  }
  // One set of entries shows that the emptied container of s1 has nobody left to tell.
  EXPECT_EQ(take(), (std::vector<std::string>{"a.destroyed", "a.removed"}));
}

TEST_F(ObserverContainerTest, EventFilter) {
  Subject s;
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  // Only a asks for event 3, so the call with that number passes b by; the calls without a number
  // in the other tests reach observers that subscribed to nothing.
  a->subscribe(3);
  s.observers.addObserver(a);
  s.observers.addObserver(b);
  take();
  s.observers.invokeInterfaceMethodAllObservers([](Interface* i, Subject* x) { i->onEvent(x); }, 3);
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "a.after"}));
  EXPECT_THROW(a->subscribe(32), std::out_of_range);
}

struct Counted;
using CountedList = ConstructorCallbackList<Counted, 4>;
struct Counted {
  CountedList callbacks{this};
};

TEST_F(ObserverContainerTest, ConstructorCallbacksInOrderAndBounded) {
  { Counted none; }
  EXPECT_TRUE(gLog.empty());
  // Callbacks are registered on the list type, not on an object, and run for Counted objects
  // constructed later. Four fill the bound, so the fifth is refused and leaves the first four in
  // place.
  for (int i = 0; i < 4; ++i) {
    CountedList::addCallback([i](Counted*) { gLog.push_back(std::to_string(i)); });
  }
  EXPECT_THROW(CountedList::addCallback([](Counted*) {}), std::length_error);
  { Counted c; }
  EXPECT_EQ(take(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ObserverContainerDeathTest, NestedNotificationAndPolicyFaults) {
  Subject s;
  auto a = std::make_shared<Recorder>("a");
  s.observers.addObserver(a);
  a->onEventHook = [&](Recorder*) { notify(s); };
  // The hook starts a second notification inside the first. This happens in the child process, so
  // the container here is not left in the middle of an iteration.
  EXPECT_DEATH(notify(s), "nested iteration is not allowed");
  a->onEventHook = nullptr;
  auto b = std::make_shared<Recorder>("b");
  // The policy decides: an ordinary notification accepts a new observer midway, while CheckNoAdded
  // aborts on the same call.
  EXPECT_DEATH(s.observers.getStore().invokeForEachObserver(
                   [&](const std::shared_ptr<Container::Observer>&) { s.observers.addObserver(b); },
                   InvokeWhileIteratingPolicy::CheckNoAdded),
               "Cannot add observers while iterating per current iteration policy \\(CheckNoAdded\\)");
}

}  // namespace
}  // namespace drosk
