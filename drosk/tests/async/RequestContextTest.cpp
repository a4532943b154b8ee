/*
 * Checks how a RequestContext stores, replaces and clears values, which callbacks a switch of
 * context runs, and when a displaced value is deleted. Entry objects append their name and the
 * event to the vector behind gLog, and a LogScope points gLog at its own vector for one stretch of
 * a test. The tests then compare the exact list of events, emptying it first where setup would
 * have added to it. The fresh-thread test needs a thread that has never had a context, and the
 * last test races readers against one writer.
 */
#include "drosk/io/async/RequestContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace drosk {

struct RequestContextTestPeer {
  static std::pair<std::size_t, std::size_t> snapshotCapacities(const RequestContext& ctx) {
    return ctx.snapshotCapacities();
  }
};

namespace {

// Null outside a LogScope, so entries that outlive the scope, or are written in the concurrent
// test, log nothing.
std::vector<std::string>* gLog = nullptr;

struct Entry : ContextEntry {
  explicit Entry(std::string n, bool wantsCallbacks = false) : name(std::move(n)), callbacks(wantsCallbacks) {}
  ~Entry() override {
    if (gLog) gLog->push_back(name + ".delete");
  }
  // Fixed at construction. An entry made without callbacks still logs onClear when it is replaced,
  // but no onUnset.
  bool hasCallback() const override { return callbacks; }
  void onSet() override {
    // The suffix is 1 if a context is current during the callback. When none was current before
    // the switch, "@1" shows that the new context is in place before onSet runs.
    if (gLog) gLog->push_back(name + ".onSet@" + std::to_string(RequestContext::try_get() ? 1 : 0));
  }
  void onUnset() override {
    if (gLog) gLog->push_back(name + ".onUnset");
  }
  void onClear() override {
    if (gLog) gLog->push_back(name + ".onClear");
  }
  std::string name;
  bool callbacks;
};

struct LogScope {
  std::vector<std::string> log;
  LogScope() { gLog = &log; }
  ~LogScope() { gLog = nullptr; }
};

TEST(RequestContext, SwitchingRunsOnlyTheCallbacksOfValuesNotShared) {
  const ContextSlotId a("rc.a"), b("rc.b"), c("rc.c");
  auto first = std::make_shared<RequestContext>();
  auto second = std::make_shared<RequestContext>();
  auto* shared = new Entry("B", true);
  first->setContextData(a, std::make_unique<Entry>("A", true));
  {
    LogScope scope;
    // The same entry may not sit in two contexts; a copy shares it.
    first->setContextData(b, std::unique_ptr<ContextEntry>(shared));
    // After these steps first holds A and B, and second holds the same B plus its own C. Clearing
    // A in the copy leaves it in first, as the callbacks below show.
    second = RequestContext::copyAsChild(*first);
    second->clearContextData(a);
    second->setContextData(c, std::make_unique<Entry>("C", true));
    scope.log.clear();
    RequestContextScopeGuard g(first);
    std::sort(scope.log.begin(), scope.log.end());  // slot order follows the entries' addresses
    EXPECT_EQ(scope.log, (std::vector<std::string>{"A.onSet@1", "B.onSet@1"}));
    scope.log.clear();
    // B is in both contexts and so gets no callback. This list is not sorted: A must be unset
    // before C is set.
    RequestContext::setContext(second);
    EXPECT_EQ(scope.log, (std::vector<std::string>{"A.onUnset", "C.onSet@1"}));
    scope.log.clear();
  }
}

TEST(RequestContext, SettingTheCurrentContextAgainDoesNothing) {
  auto ctx = std::make_shared<RequestContext>();
  RequestContextScopeGuard g(ctx);
  static int calls;
  // Reset after the guard has installed ctx, because in a repeated run the watcher is already
  // registered and counts that switch too.
  calls = 0;
  static bool installed = false;
  if (!installed) {
    RequestContext::addSetContextWatcher([](const auto&, const auto&) { ++calls; });
    installed = true;
  }
  auto same = RequestContext::setContext(ctx);
  EXPECT_EQ(same, ctx);
  EXPECT_EQ(calls, 0);
  // Switching to no context is a real change, so the watcher counts it.
  RequestContext::setContext(std::shared_ptr<RequestContext>());
  EXPECT_EQ(calls, 1);
  RequestContext::setContext(ctx);
  EXPECT_EQ(getCachedRequestContext(), ctx.get());
}

TEST(RequestContext, StoringTwiceKeepsTheFirstValueAndWarnsOnce) {
  const ContextSlotId key("rc.twice");
  RequestContext ctx;
  LogScope scope;
  ::testing::internal::CaptureStderr();
  ctx.setContextData(key, std::make_unique<Entry>("first"));
  ctx.setContextData(key, std::make_unique<Entry>("second"));
  ctx.setContextData(key, std::make_unique<Entry>("third"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<Entry*>(ctx.getContextData(key))->name, "first");
  // A refused value is deleted during the test while "first" stays, so its name is missing from
  // the log.
  EXPECT_EQ(scope.log, (std::vector<std::string>{"second.delete", "third.delete"}));
  EXPECT_NE(err.find("Calling RequestContext::setContextData for rc.twice but it is already set"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("already set", err.find("already set") + 1), std::string::npos);  // once
}

TEST(RequestContext, IfAbsentOverwriteAndNullValues) {
  const ContextSlotId key("rc.absent");
  RequestContext ctx;
  LogScope scope;
  // A null value still occupies its key: the key counts as present, although the lookup returns
  // null, and the next setContextDataIfAbsent is refused.
  EXPECT_TRUE(ctx.setContextDataIfAbsent(key, nullptr));
  EXPECT_TRUE(ctx.hasContextData(key));
  EXPECT_EQ(ctx.getContextData(key), nullptr);
  EXPECT_FALSE(ctx.setContextDataIfAbsent(key, std::make_unique<Entry>("x")));
  EXPECT_EQ(scope.log, (std::vector<std::string>{"x.delete"}));
  ctx.overwriteContextData(key, std::make_unique<Entry>("y"));
  EXPECT_EQ(static_cast<Entry*>(ctx.getContextData(key))->name, "y");
  ctx.overwriteContextData(key, std::make_unique<Entry>("z"), /*unlocked=*/true);
  EXPECT_EQ(static_cast<Entry*>(ctx.getContextData(key))->name, "z");
  // Replacing the null value logged nothing. Replacing y with z cleared and deleted y while ctx
  // was still alive.
  EXPECT_EQ(scope.log, (std::vector<std::string>{"x.delete", "y.onClear", "y.delete"}));
}

TEST(RequestContext, TheFourthTokenDoublesTheDataMap) {
  RequestContext ctx;
  EXPECT_EQ(RequestContextTestPeer::snapshotCapacities(ctx).first, 0u);
  const ContextSlotId k1("rc.g1"), k2("rc.g2"), k3("rc.g3"), k4("rc.g4");
  ctx.setContextData(k1, nullptr);
  ctx.setContextData(k2, nullptr);
  ctx.setContextData(k3, nullptr);
  EXPECT_EQ(RequestContextTestPeer::snapshotCapacities(ctx), (std::pair<std::size_t, std::size_t>(4, 4)));
  // The map grows on reaching four tokens, not on passing four: three leave it at capacity 4 and
  // the fourth takes it to 8, while the second capacity stays 4.
  ctx.setContextData(k4, std::make_unique<Entry>("v"));
  EXPECT_EQ(RequestContextTestPeer::snapshotCapacities(ctx), (std::pair<std::size_t, std::size_t>(8, 4)));
  for (const auto* k : {&k1, &k2, &k3, &k4}) EXPECT_TRUE(ctx.hasContextData(*k));
}

TEST(RequestContext, ClearRunsUnsetThenClearAndDeletesWhenTheSnapshotGoes) {
  const ContextSlotId key("rc.clear");
  LogScope scope;
  {
    auto ctx = std::make_shared<RequestContext>();
    ctx->setContextData(key, std::make_unique<Entry>("v", true));
    scope.log.clear();
    ctx->clearContextData(key);
    EXPECT_FALSE(ctx->hasContextData(key));
    // onUnset runs although ctx was never made current. No delete is logged yet; it comes once ctx
    // is gone.
    EXPECT_EQ(scope.log, (std::vector<std::string>{"v.onUnset", "v.onClear"}));
  }
  EXPECT_EQ(scope.log.back(), "v.delete");
}

TEST(RequestContext, DefaultsOnAFreshThread) {
  std::thread([] {
    EXPECT_EQ(RequestContext::saveContext(), nullptr);
    EXPECT_EQ(RequestContext::tryGetStaticContext(), nullptr);  // not created by saveContext
    EXPECT_EQ(RequestContext::try_get(), nullptr);
    // Unlike try_get, get supplies a context even when none is set, with root id 0. The null
    // checks come first so that they see the thread untouched.
    EXPECT_EQ(RequestContext::get()->getRootId(), 0);
    auto prev = RequestContext::setShallowCopyContext();
    EXPECT_EQ(prev, nullptr);
    ASSERT_NE(RequestContext::try_get(), nullptr);
    EXPECT_EQ(RequestContext::try_get()->getRootId(), 0);
    auto root = std::make_shared<RequestContext>();
    RequestContext::setContext(root);
    bool found = false;
    // A context made without an explicit root id uses its own address as the id. The thread is
    // compared as well, since the list covers other threads.
    for (const auto& info : RequestContext::getRootIdsFromAllThreads())
      found |= info.id == reinterpret_cast<std::intptr_t>(root.get()) && pthread_equal(info.tid, pthread_self());
    EXPECT_TRUE(found);
    EXPECT_EQ(RequestContext::copyAsRoot(*root, 77)->getRootId(), 77);
    EXPECT_EQ(RequestContext::copyAsChild(*root)->getRootId(), root->getRootId());
  }).join();
}

TEST(RequestContextConcurrent, ReadersAndAWriter) {
  auto ctx = std::make_shared<RequestContext>();
  std::vector<ContextSlotId> keys;
  for (int i = 0; i < 40; ++i) keys.emplace_back("rc.conc" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      // A value read here may be replaced and freed by the writer at once, so
      // the readers only look values up; what is under test is that the
      // snapshot they search is never freed beneath them.
      while (!stop.load(std::memory_order_relaxed)) {
        for (const auto& k : keys) {
          (void)ctx->getContextData(k);
          (void)ctx->hasContextData(k);
        }
      }
    });
  for (int round = 0; round < 20; ++round) {
    for (const auto& k : keys) ctx->overwriteContextData(k, std::make_unique<Entry>("v" + std::to_string(round)));
    for (const auto& k : keys) ctx->clearContextData(k);
  }
  // Each round ends with the keys cleared, so this last pass gives every key a value to check.
  for (const auto& k : keys) ctx->overwriteContextData(k, std::make_unique<Entry>("last"));
  stop = true;
  for (auto& t : readers) t.join();
  // With the readers joined and the writer done, nothing can free an entry, so it may be
  // dereferenced here.
  for (const auto& k : keys) {
    auto* e = static_cast<Entry*>(ctx->getContextData(k));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "last");
  }
}

}  // namespace
}  // namespace drosk
