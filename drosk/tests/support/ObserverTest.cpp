/*
 * Drives observers through their whole path: a value set on an observable goes through the next
 * queue into a version step, the pool threads refresh what depends on it, and the test reads the
 * result. Updates are asynchronous, so a check on a derived value has to follow settle() or
 * another wait. Two peers reach into private state, Records captures log records, and
 * ScriptedObservable decides what a read returns. Tests in one process share the manager, its
 * queues and the pool size flag, so a test that blocks a thread or changes the flag undoes that
 * before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "drosk/Singleton.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/logging/LogHandler.h"
#include "drosk/logging/LogMessage.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/observer/Observer.h"
#include "drosk/observer/RuntimeFlag.h"

namespace drosk::observer_detail {

struct CoreTestPeer {
  // Counts list entries, not live dependents: an expired one stays in the number until the core
  // removes it. The temporary read lock lasts until the end of the return expression, so the size
  // is read under it.
  static std::size_t readerCount(Core& core) { return core.readers_.rlock()->readerList.size(); }
};

struct ObserverManagerTestPeer {
  static CurrentTask makeRefreshTask(const Core::Ptr& core) { return ObserverManager::makeRefreshTask(core); }
  // Probes with try_lock, so false means that somebody holds the lock, shared or exclusive, at
  // that moment. A successful probe is undone at once, because a lock kept here would hold up the
  // next version step.
  static bool versionLockFree() {
    auto& m = ObserverManager::getInstance().versionLock_;
    if (!m.try_lock()) return false;
    m.unlock();
    return true;
  }
};

}  // namespace drosk::observer_detail

namespace drosk::observer {
namespace {

using observer_detail::Core;
using observer_detail::CoreTestPeer;
using observer_detail::ObserverManager;
using observer_detail::ObserverManagerTestPeer;

// Must not be called by a thread that still has to open a gate the queue or the pool is blocked
// on: the wait would never end. Such tests wait on a second thread or with a time limit.
void settle() { ObserverManager::waitForAllUpdates(); }

// The ERROR records of one logging category.
class Records : public LogHandler {
 public:
  explicit Records(std::string_view location) : category_(LoggerRegistry::get().getCategory(location)) {}
  // The deleter does nothing because the object lives in the test's own frame and the category
  // only borrows it. The destructor therefore has to detach it before its members go.
  void attach() { category_->addHandler(self_ = std::shared_ptr<Records>(this, [](Records*) {})); }
  ~Records() override {
    // Clears the handlers of the whole category, so two attached Records on one category would
    // detach each other.
    if (self_) category_->clearHandlers();
  }
  // Runs on whichever thread logs, often a manager or pool thread, while the test thread reads;
  // hence the mutex. Records of every level passed in are stored, and has() does the filtering by
  // level.
  void handleMessage(const LogMessage& m, const LogCategory*) override {
    std::lock_guard g(mutex_);
    seen_.push_back({m.getLevel(), std::string(m.getFileName()), m.getMessage()});
  }
  void flush() override {}
  LogHandlerConfig getConfig() const override { return LogHandlerConfig("records", {}); }
  struct Record {
    LogLevel level;
    std::string file;
    std::string text;
  };
  // Returns a copy, so callers can iterate without the lock while other threads go on logging.
  std::vector<Record> seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }
  bool has(std::string_view prefix) {
    // The copy returned by seen() lives for the whole loop. Searching with rfind from position 0
    // can match only at the start of the text, which makes this a prefix test.
    for (const auto& r : seen())
      if (r.level == LogLevel::ERR && r.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  LogCategory* category_;
  // Set by attach() alone; the destructor reads it to know whether there is anything to detach.
  std::shared_ptr<Records> self_;
  std::mutex mutex_;
  std::vector<Record> seen_;
};

// Linux keeps one directory per thread of the process here, with the thread's name in its comm
// file. Threads with equal names become one entry of the set.
std::set<std::string> threadNames() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; getline then fails and the name is left
    // out.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Waits (bounded) until `want` holds for the thread names.
template <class F>
std::set<std::string> waitForNames(F want) {
  // Gives up after 10000 sleeps of 1 ms, so after ten seconds or a little more. A timeout is not
  // reported: the last names seen are returned, and the caller has to assert on them.
  auto names = threadNames();
  for (int i = 0; i < 10000 && !want(names); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    names = threadNames();
  }
  return names;
}

TEST(ObserverTest, DerivedValuesFollowTheirInputs) {
  SimpleObservable<int> base(1);
  auto input = base.getObserver();
  std::atomic<int> runs{0};
  auto doubled = makeObserver([input, &runs] {
    ++runs;
    return **input * 2;
  });
  auto text = makeObserver([doubled] { return std::to_string(**doubled); });
  EXPECT_EQ(**text, "2");
  base.setValue(21);
  settle();
  EXPECT_EQ(**doubled, 42);
  EXPECT_EQ(**text, "42");
  // One run at creation and one for the change to 21. Creating `text` on top and reading the
  // values caused no further run.
  EXPECT_EQ(runs.load(), 2);
  // A snapshot keeps its value and tells when it was made.
  auto snapshot = *doubled;
  base.setValue(5);
  settle();
  EXPECT_EQ(*snapshot, 42);
  EXPECT_EQ(**doubled, 10);
  EXPECT_GT((*doubled).getVersion(), snapshot.getVersion());
  EXPECT_LE((*doubled).getTimestamp(), std::chrono::system_clock::now());
  EXPECT_EQ(snapshot.getCore(), doubled.getCore().get());
}

TEST(ObserverTest, CreatorContextNamesTheCreatorAndItsResult) {
  auto plain = makeObserver([] { return 7; });
  EXPECT_EQ(*plain.getCore()->creatorContext().resultType, typeid(int));
  EXPECT_TRUE(plain.getCore()->creatorContext().label.empty());
  // A plain lambda leaves the label empty; NamedCreator is what supplies one. The result type is
  // that of the value, long long, not of the std::function around it.
  auto named = makeValueObserver(NamedCreator<std::function<long long()>>{"TARN_FLAG_int64_x", [] { return 1LL; }});
  EXPECT_EQ(named.getCore()->creatorContext().label, "TARN_FLAG_int64_x");
  EXPECT_EQ(*named.getCore()->creatorContext().resultType, typeid(long long));
}

TEST(ObserverTest, ChangesAreBatchedIntoVersionStepsOfAtMost1024) {
  std::vector<std::unique_ptr<SimpleObservable<int>>> inputs;
  std::vector<Observer<int>> observers;
  for (int i = 0; i < 1500; ++i) {
    inputs.push_back(std::make_unique<SimpleObservable<int>>(i));
    observers.push_back(inputs.back()->getObserver());
  }
  // Lets earlier entries finish first, so that the version steps counted below come from this
  // test's entries alone.
  settle();
  // An entry that holds the next-queue thread until every change is queued.
  std::atomic<int> gate{0};
  // The gate goes to 1 when the entry runs, which proves the thread is held, and to 2 to let it
  // go. Returning nullptr names no core to refresh.
  ObserverManager::scheduleNext([&]() -> Core::Ptr {
    gate = 1;
    while (gate.load() != 2) std::this_thread::yield();
    return nullptr;
  });
  while (gate.load() != 1) std::this_thread::yield();
  // Read only once the thread is held, so no version step can slip in between this reading and the
  // changes.
  const auto before = ObserverManager::getInstance().getVersion();
  for (int i = 0; i < 1500; ++i) inputs[i]->setValue(i + 1);
  // The wait cannot end before the gate opens, and this thread opens it, so the wait needs a
  // thread of its own.
  std::thread waiter([] { settle(); });
  while (ObserverManager::nextQueue().size() < 1501) std::this_thread::yield();  // and the wait's entry
  gate = 2;
  waiter.join();
  // 1024 changes in the first step, the other 476 (and the wait's own
  // empty entry) in the second.
  EXPECT_EQ(ObserverManager::getInstance().getVersion() - before, 2u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(**observers[i], i + 1);
}

TEST(ObserverTest, SettingTheSameObjectForcesNoRefresh) {
  // Kept in a variable so that the very same object can be set twice. What counts is the pointer,
  // not the value: the new object further down also holds 3 and still causes a refresh.
  auto value = std::make_shared<const int>(3);
  SimpleObservable<int> input(value);
  auto observer = input.getObserver();
  settle();
  const auto refreshed = observer.getCore()->refreshedVersion();
  input.setValue(value);
  settle();
  EXPECT_EQ(observer.getCore()->refreshedVersion(), refreshed);
  // The manager did move on to a later version, so the unchanged refreshed version above is not
  // just a step that never ran.
  EXPECT_GT(ObserverManager::getInstance().getVersion(), refreshed);
  input.setValue(std::make_shared<const int>(3));  // a new object: refreshed
  settle();
  EXPECT_GT(observer.getCore()->refreshedVersion(), refreshed);
  EXPECT_EQ(**observer, 3);
}

// An observable whose reads the test controls.
struct ScriptedObservable {
  // Held through a shared_ptr, so copies of the observable act on the same value, callback and
  // read log as the test's own instance.
  struct State {
    std::mutex mutex;
    std::shared_ptr<const int> value = std::make_shared<const int>(1);
    bool throwOnRead = false;
    // One entry for each read, in order. A read that goes on to throw is recorded too, since the
    // entry is added first.
    std::vector<bool> readOnManagerThread;
    Function<void()> callback;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<const int> get() {
    std::lock_guard g(state->mutex);
    state->readOnManagerThread.push_back(ObserverManager::inManagerThread());
    if (state->throwOnRead) throw std::runtime_error("source broke");
    return state->value;
  }
  void subscribe(Function<void()> cb) {
    std::lock_guard g(state->mutex);
    state->callback = std::move(cb);
  }
  // Takes the mutex that set() holds during the callback, so once this returns no callback is
  // running or will start from set().
  void unsubscribe() {
    std::lock_guard g(state->mutex);
    state->callback = nullptr;
  }
  void set(std::shared_ptr<const int> v) {
    std::lock_guard g(state->mutex);
    state->value = std::move(v);
    // Called with the mutex held. A callback that read the value at once would deadlock in get(),
    // which locks the same non-recursive mutex.
    if (state->callback) state->callback();  // it only queues an update
  }
};

TEST(ObserverCreatorTest, UpdatesBeforeTheRefreshAreFoldedIntoOne) {
  using Context = detail::ObserverCreatorContext<ScriptedObservable, ObservableTraits<ScriptedObservable>>;
  ScriptedObservable source;
  Context context(source);
  // Its value plays no part; the core only has to be recognisable when update() hands it back.
  auto core = makeObserver([] { return 0; }).getCore();
  context.setCore(core);
  EXPECT_EQ(context.update(), nullptr);  // the same object as at construction
  // Written straight into the state instead of through set(), so no callback fires and the
  // explicit update() calls alone look at the source.
  source.state->value = std::make_shared<const int>(2);
  EXPECT_EQ(context.update(), core);
  source.state->value = std::make_shared<const int>(3);
  EXPECT_EQ(context.update(), nullptr);  // a refresh is pending already
  // Taking the value ends the pending state, which is why the change to 4 is reported with the
  // core again. The value 2 is never delivered: 2 and 3 became one refresh that read 3.
  EXPECT_EQ(*context.takeLatest(), 3);   // and it reads the newest value
  source.state->value = std::make_shared<const int>(4);
  EXPECT_EQ(context.update(), core);
  context.setCore(nullptr);  // the observer is gone
  // Clears the refresh still pending from 4. Without this the nullptr below could come from that
  // pending refresh and would say nothing about the missing core.
  context.takeLatest();
  source.state->value = std::make_shared<const int>(5);
  EXPECT_EQ(context.update(), nullptr);
}

TEST(ObserverCreatorTest, UpdatesRunOffTheManagerThreadsAndFailuresAreLogged) {
  Records records("drosk/observer/Observable-inl");
  records.attach();
  ScriptedObservable source;
  auto observer = ObserverCreator<ScriptedObservable>(source).getObserver();
  settle();
  source.set(std::make_shared<const int>(2));
  settle();
  EXPECT_EQ(**observer, 2);
  {
    // The inner block ends this lock before source.set(), which takes the same mutex.
    std::lock_guard g(source.state->mutex);
    ASSERT_GE(source.state->readOnManagerThread.size(), 3u);
    // The read at construction, then updates on the next-queue thread.
    for (bool onManager : source.state->readOnManagerThread) EXPECT_FALSE(onManager);
    // From here on each read throws, so the change to 3 fails and the observer keeps 2.
    source.state->throwOnRead = true;
  }
  source.set(std::make_shared<const int>(3));
  settle();
  EXPECT_EQ(**observer, 2);
  EXPECT_TRUE(records.has("Observer update failed: std::runtime_error: source broke")) << records.seen().size();
  for (const auto& r : records.seen()) EXPECT_EQ(r.file, "drosk/observer/Observable-inl");

  ScriptedObservable empty;
  empty.state->value = nullptr;
  try {
    // The null value is refused during construction, so FAIL() is reached only if the constructor
    // accepted it.
    ObserverCreator<ScriptedObservable> creator(empty);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Observable returned nullptr.");
  }
}

TEST(ObserverCoreTest, CreatorFailuresAreErrorRecordsOfTheCoresCategory) {
  Records records("drosk/observer/detail/Core");
  records.attach();
  SimpleObservable<int> input(1);
  auto in = input.getObserver();
  // The input picks the outcome: 1 succeeds, which the creation needs, 2 throws a standard
  // exception, 3 returns null and 4 throws an int.
  auto failing = makeObserver([in] {
    if (**in == 2) throw std::runtime_error("bad input");
    if (**in == 3) return std::shared_ptr<const int>();
    if (**in == 4) throw 4;  // not a std::exception
    return std::make_shared<const int>(**in);
  });
  input.setValue(2);
  settle();
  EXPECT_EQ(**failing, 1);  // the old value stays
  input.setValue(3);
  settle();
  EXPECT_EQ(**failing, 1);
  EXPECT_TRUE(records.has("Exception while refreshing Observer: std::runtime_error: bad input"));
  EXPECT_TRUE(records.has("Exception while refreshing Observer: std::logic_error: Observer creator returned nullptr."));
  // Any exception is a creator failure: logged, the old value kept, and the
  // version completed so that it is not retried.
  const auto refreshed = failing.getCore()->refreshedVersion();
  const auto changed = failing.getCore()->changedVersion();
  input.setValue(4);
  settle();
  EXPECT_EQ(**failing, 1);
  EXPECT_TRUE(records.has("Exception while refreshing Observer: int"));
  EXPECT_GT(failing.getCore()->refreshedVersion(), refreshed);
  // The refreshed version moves while the changed version stays: the attempt is over, but there is
  // no new value.
  EXPECT_EQ(failing.getCore()->changedVersion(), changed);
  // On the first run there is no old value to keep, so the exception goes to the caller of
  // makeObserver.
  EXPECT_THROW(makeObserver([]() -> int { throw std::runtime_error("first"); }), std::runtime_error);
}

TEST(ObserverCoreDeathTest, RefreshOffTheManagerThreadsEndsTheProcess) {
  auto observer = makeObserver([] { return 1; });
  // The statement runs in a child process, so the test itself survives. The expected text is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(observer.getCore()->refresh(1u << 30), "Check failed: ObserverManager::inManagerThread\\(\\) ");
}

TEST(ObserverCoreTest, StaleDependentsGoInBatchesOfAQuarter) {
  auto base = makeObserver([] { return 1; });
  std::vector<Observer<int>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(makeObserver([base] { return **base + 1; }));
  EXPECT_EQ(CoreTestPeer::readerCount(*base.getCore()), 8u);
  // A quarter of 8 entries is 2. The first drop makes 1 and leaves the list alone; the second
  // reaches 2, and both expired entries go together, leaving 6.
  readers.pop_back();  // one drop: below a quarter of 8, nothing removed
  EXPECT_EQ(CoreTestPeer::readerCount(*base.getCore()), 8u);
  readers.pop_back();  // two drops: the expired ones go
  EXPECT_EQ(CoreTestPeer::readerCount(*base.getCore()), 6u);

  auto lone = makeObserver([] { return 1; });
  // The optional lets the test destroy the dependent at a chosen moment while `lone` lives on.
  std::optional<Observer<int>> reader = makeObserver([lone] { return **lone; });
  EXPECT_EQ(CoreTestPeer::readerCount(*lone.getCore()), 1u);
  reader.reset();  // a quarter of 1 is 0: removed at once
  EXPECT_EQ(CoreTestPeer::readerCount(*lone.getCore()), 0u);
}

TEST(ObserverManagerTest, TimedWaitGivesUpWhileRefreshesWaitForThePool) {
  SimpleObservable<int> input(1);
  auto observer = input.getObserver();
  settle();
  const int pool = FLAGS_observer_manager_pool_size;
  // Shared with the blocking tasks, which may still be on their way out
  // when the test ends.
  struct Gate {
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
  };
  auto gate = std::make_shared<Gate>();
  // One spinning task for each pool thread leaves none to run a refresh. The loop after it waits
  // until all of them have been entered, so the pool is known to be full.
  for (int i = 0; i < pool; ++i)
    ObserverManager::scheduleCurrent([gate] {
      ++gate->entered;
      while (!gate->release.load()) std::this_thread::yield();
    });
  while (gate->entered.load() != pool) std::this_thread::yield();
  // The change and the wait's own entry go into one batch, so its version
  // step comes before the refresh that waits for the pool.
  std::atomic<int> held{0};
  ObserverManager::scheduleNext([&]() -> Core::Ptr {
    held = 1;
    while (held.load() != 2) std::this_thread::yield();
    return nullptr;
  });
  while (held.load() != 1) std::this_thread::yield();
  input.setValue(2);
  // Written by the waiter and read only after join(), so it needs no atomic.
  bool waited = true;
  std::thread waiter([&] { waited = ObserverManager::tryWaitForAllUpdatesFor(std::chrono::milliseconds(20)); });
  while (ObserverManager::nextQueue().size() < 2) std::this_thread::yield();
  held = 2;
  waiter.join();
  EXPECT_FALSE(waited);
  // Has to come before the next wait, which needs the pool. Its 60 seconds only turn a hang into a
  // failure; normally it returns much sooner.
  gate->release = true;
  EXPECT_TRUE(ObserverManager::tryWaitForAllUpdatesFor(std::chrono::seconds(60)));
  EXPECT_EQ(**observer, 2);
}

TEST(ObserverManagerTest, ADroppedRefreshTaskReleasesItsShareOfTheVersionLock) {
  auto observer = makeObserver([] { return 1; });
  // A refresh still under way would hold a share of its own and blur both probes.
  settle();
  {
    // The task is made but never run. It takes its share when made, and its destruction at the end
    // of the block has to give that share back.
    auto task = ObserverManagerTestPeer::makeRefreshTask(observer.getCore());
    EXPECT_FALSE(ObserverManagerTestPeer::versionLockFree());
  }
  EXPECT_TRUE(ObserverManagerTestPeer::versionLockFree());
  settle();  // and the next version step is not held up
}

TEST(ObserverManagerDeathTest, WaitingBeforeAnyObserverStartsNoThreads) {
  // A fresh process, in which no observer was ever made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child answers through its exit code: 0 only if the zero-length wait succeeded, no
  // ObsUpdater thread exists and no manager was made. The threadsafe style starts the test binary
  // afresh, so earlier tests leave nothing behind in it.
  EXPECT_EXIT(
      {
        const bool done = ObserverManager::tryWaitForAllUpdatesFor(std::chrono::milliseconds(0));
        ObserverManager::waitForAllUpdates();
        bool started = false;
        for (const auto& n : threadNames()) started = started || n.rfind("ObsUpdater", 0) == 0;
        std::exit(done && !started && !ObserverManager::getExistingUpdatesManager() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ObserverManagerTest, ThreadsFollowTheRegistryAndThePoolSizeFlag) {
  SimpleObservable<int> x(0);
  auto o = x.getObserver();
  settle();
  // Polls, because a thread's name may appear a little after settle() returns. With the default
  // pool of 4 the pool threads run from ObsUpdater0 to ObsUpdater3.
  auto names = waitForNames(
      [](const auto& n) { return n.count("ObsUpdaterNQ") && n.count("ObsUpdater0") && n.count("ObsUpdater3"); });
  for (const char* n : {"ObsUpdaterNQ", "ObsUpdater0", "ObsUpdater3"}) EXPECT_TRUE(names.count(n)) << n;

  auto& registry = SingletonRegistry::singleton();
  registry.destroyInstances();
  // A joined thread may linger in /proc for a moment.
  names = waitForNames([](const auto& n) {
    for (const auto& name : n)
      if (name.rfind("ObsUpdater", 0) == 0) return false;
    return true;
  });
  for (const auto& n : names) EXPECT_EQ(n.rfind("ObsUpdater", 0), std::string::npos) << n;
  EXPECT_TRUE(ObserverManager::tryWaitForAllUpdatesFor(std::chrono::milliseconds(0)));  // no manager: at once
  x.setValue(1);  // waits in the queue

  // Attached before the manager is made again, since the complaint about the pool size is logged
  // during that call.
  Records records("drosk/observer/detail/ObserverManager");
  records.attach();
  FLAGS_observer_manager_pool_size = 0;
  registry.reenableInstances();  // the manager is made again at once
  EXPECT_TRUE(records.has("--observer_manager_pool_size should be >= 1"));
  EXPECT_EQ(FLAGS_observer_manager_pool_size, 1);
  names = waitForNames([](const auto& n) { return n.count("ObsUpdaterNQ") && n.count("ObsUpdater0"); });
  EXPECT_TRUE(names.count("ObsUpdater0"));
  // The flag was raised from 0 to 1, so the pool has a single thread, number 0.
  EXPECT_FALSE(names.count("ObsUpdater1"));
  settle();
  EXPECT_EQ(**o, 1);  // the queued change was served by the new manager

  // Restores the pool of 4 for other tests. The flag is changed while no manager exists, so that
  // flag and running pool agree; the timed-wait test uses the flag as its count of threads to
  // block.
  registry.destroyInstances();
  FLAGS_observer_manager_pool_size = 4;
  registry.reenableInstances();
  settle();
}

TEST(ObserverManagerTest, APoolTaskThatThrowsIsLoggedAndTheThreadGoesOn) {
  Records records("drosk/observer/detail/ObserverManager");
  records.attach();
  // More throwing tasks than the default 4 threads: if each throw cost a thread, none would be
  // left for the task that sets `ran`.
  for (int i = 0; i < 8; ++i) ObserverManager::scheduleCurrent([] { throw std::runtime_error("task"); });
  std::atomic<bool> ran{false};
  ObserverManager::scheduleCurrent([&] { ran = true; });
  for (int i = 0; i < 10000 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran.load());
  // `ran` may be set while another pool thread is still logging its failure, so the records need a
  // bounded wait of their own.
  for (int i = 0; i < 10000 && records.seen().size() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(records.has("Exception while running CurrentQueue task: std::runtime_error: task"));
}

TEST(RuntimeFlagObserverTest, ACreatorReadingAFlagFollowsItsOverride) {
  RuntimeFlag<std::int64_t> rate("tarn_client_checksum_sampling_rate", 0);
  EXPECT_EQ(rate.get(), 0);
  // Reading the flag inside a creator makes it an input, with no observer named: the override of
  // 21 leads to a refresh that gives 42. The flag is captured by reference and declared first, so
  // it outlives the observer.
  auto doubled = makeObserver([&rate] { return rate.get() * 2; });
  EXPECT_EQ(**doubled, 0);
  rate.setOverride(21);
  settle();
  EXPECT_EQ(**doubled, 42);
  EXPECT_EQ(rate.getObserver().getCore()->creatorContext().label,
            "TARN_FLAG_int64_tarn_client_checksum_sampling_rate");
  // Clearing is a change like any other: the creator runs again and reads the default, 0.
  rate.clearOverride();
  settle();
  EXPECT_EQ(**doubled, 0);

  RuntimeFlag<std::string> parser("rivet_frame_parser", "strict");
  auto upper = makeObserver([&parser] { return parser.get() + "!"; });
  parser.setOverride("lenient");
  settle();
  EXPECT_EQ(**upper, "lenient!");
}

}  // namespace
}  // namespace drosk::observer
