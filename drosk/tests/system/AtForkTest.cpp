/*
 * Checks the order and pairing of fork handlers, first on separate ForkHookList objects and then
 * on real forks through ForkHooks. The list tests call prepare() and then parent() or child() by
 * hand, and a Recorder turns handler runs into words of a log, so a whole sequence is compared as
 * one string. The ForkHooks tests count runs in static variables, of which the child has its own
 * copy after the fork.
 */
#include "drosk/system/AtFork.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace drosk {
namespace {

using detail::ForkHookList;

// A log of which handler ran, as "<phase><task>" words.
struct Recorder {
  std::string log;
  void add(ForkHookList& list, void* handle, char name, int failPrepares = 0) {
    // The count of refusals left sits on the heap, so copies of the callable share it and the
    // const lambda can still change it. The handlers also keep a pointer to this Recorder, which
    // must outlive their last run.
    auto fails = std::make_shared<int>(failPrepares);
    list.append(
        handle,
        [this, name, fails] {
          log += std::string("p") + name + " ";
          // With failPrepares 1 the first call compares 1 and returns false, the second compares 0
          // and returns true.
          return (*fails)-- <= 0;
        },
        [this, name] { log += std::string("P") + name + " "; },
        [this, name] { log += std::string("C") + name + " "; });
  }
};

TEST(ForkHookList, PrepareRunsNewestFirstAndParentOrChildOldestFirst) {
  ForkHookList list;
  Recorder r;
  r.add(list, nullptr, 'A');
  r.add(list, nullptr, 'B');
  r.add(list, nullptr, 'C');
  list.prepare();
  list.parent();
  list.prepare();
  list.child();
  EXPECT_EQ(r.log, "pC pB pA PA PB PC pC pB pA CA CB CC ");
}

TEST(ForkHookList, FailedPrepareUndoesThisPassAndRestarts) {
  ForkHookList list;
  Recorder r;
  r.add(list, nullptr, 'A');
  r.add(list, nullptr, 'B', /*failPrepares=*/1);
  r.add(list, nullptr, 'C');
  list.prepare();
  list.parent();
  // C has prepared when B refuses, so C alone gets its parent handler as the undo; then the pass
  // starts again from C and completes.
  EXPECT_EQ(r.log, "pC pB PC pC pB pA PA PB PC ");
}

TEST(ForkHookList, EmptyCallablesAreSkipped) {
  ForkHookList list;
  list.append(nullptr, nullptr, nullptr, nullptr);
  Recorder r;
  r.add(list, nullptr, 'A');
  list.prepare();
  list.child();
  EXPECT_EQ(r.log, "pA CA ");
}

TEST(ForkHookList, HandlesAreUniqueAndRemovable) {
  ForkHookList list;
  int a = 0;
  list.append(&a, nullptr, nullptr, nullptr);
  EXPECT_TRUE(list.contains(&a));
  EXPECT_THROW(
      {
        try {
          list.append(&a, nullptr, nullptr, nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "at-fork: append: duplicate");
          throw;
        }
      },
      std::invalid_argument);
  list.append(nullptr, nullptr, nullptr, nullptr);
  list.append(nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(list.contains(nullptr));
  list.remove(nullptr);  // does nothing
  list.remove(&a);
  EXPECT_FALSE(list.contains(&a));
  try {
    list.remove(&a);
    FAIL() << "removing a missing handle must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "at-fork: remove: missing");
  }
}

// Counts written by the child into a pipe, read by the parent.
struct ForkCounts {
  int prepare = 0, parent = 0, child = 0;
};

TEST(ForkHooks, ForkWithHooksRunsEachHandlerOnce) {
  static ForkCounts counts;
  counts = {};
  int handle = 0;
  ForkHooks::registerHandler(
      &handle,
      [] {
        ++counts.prepare;
        return true;
      },
      [] { ++counts.parent; }, [] { ++counts.child; });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = ForkHooks::forkWithHooks([] { return fork(); });
  if (pid == 0) {
    ssize_t w = write(fds[1], &counts, sizeof(counts));
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(w == sizeof(counts) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  ForkCounts inChild;
  ASSERT_EQ(read(fds[0], &inChild, sizeof(inChild)), static_cast<ssize_t>(sizeof(inChild)));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  ForkHooks::unregisterHandler(&handle);
  // prepare ran before the fork, so both copies of the counts show it; the parent and child
  // handlers each raise their count on one side only.
  EXPECT_EQ(inChild.prepare, 1);
  EXPECT_EQ(inChild.child, 1);
  EXPECT_EQ(inChild.parent, 0);
  EXPECT_EQ(counts.prepare, 1);
  EXPECT_EQ(counts.parent, 1);
  EXPECT_EQ(counts.child, 0);
}

TEST(ForkHooks, PlainForkRunsTheHandlersThroughTheSystemHooks) {
  static int parents = 0;
  parents = 0;
  int handle = 0;
  ForkHooks::registerHandler(&handle, nullptr, [] { ++parents; }, nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  ForkHooks::unregisterHandler(&handle);
  EXPECT_EQ(parents, 1);
}

}  // namespace
}  // namespace drosk
