/*
 * Checks the cached process and thread ids, the CPU count limit, thread names and the set of
 * registered thread ids. The cached ids are compared with what the system reports, in the parent
 * and in forked children, and inChild brings a child's verdict back to the test. The name tests
 * read the kernel's own record under /proc, so they do not rely on the getter alone. Where two
 * threads must meet, promises or a held collection fix the order of their steps.
 */
#include "drosk/system/ThreadId.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "drosk/concurrency/ThreadIdSet.h"
#include "drosk/system/AtFork.h"
#include "drosk/system/ThreadName.h"

namespace drosk {
namespace {

// Runs body in a forked child and returns its verdict: 0 when all checks
// held, 1 when one failed, 100 when the child ended without a verdict. gtest
// cannot report from the child, so the verdict comes back as one byte on a
// pipe rather than as the exit status, which a sanitizer in the child may
// replace (it reports its own findings, copied from the parent, that way).
template <class Fork, class Body>
int inChild(Fork forkFn, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return 100;
  const pid_t pid = forkFn();
  if (pid == 0) {
    close(fds[0]);
    const char verdict = body() ? '0' : '1';
    // _exit keeps the child from running the exit handlers it inherited from the test process.
    _exit(write(fds[1], &verdict, 1) == 1 ? 0 : 1);
  }
  // The parent must drop its own write end before reading. Then a child that dies without a
  // verdict gives end of file, got is 0 and the result is 100, instead of a read that blocks.
  close(fds[1]);
  char verdict = 0;
  const ssize_t got = pid > 0 ? read(fds[0], &verdict, 1) : -1;
  close(fds[0]);
  // Reaps the child after the read; a failed fork has no child, and its got of -1 also gives 100.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return got == 1 ? verdict - '0' : 100;
}

TEST(ThreadId, CachedIdsAreRefreshedInAForkedChild) {
  // Fills both caches before the fork, so the child starts with the parent's values and has
  // something stale to replace.
  const auto parentTid = getOSThreadID();
  const auto parentPid = pid_from_cache();
  ASSERT_EQ(parentTid, static_cast<std::uint64_t>(gettid()));
  ASSERT_EQ(parentPid, getpid());
  auto childSeesItsOwnIds = [&] {
    return getOSThreadID() == static_cast<std::uint64_t>(gettid()) &&
           getOSThreadID() != parentTid && pid_from_cache() == getpid() &&
           pid_from_cache() != parentPid;
  };
  EXPECT_EQ(inChild([] { return fork(); }, childSeesItsOwnIds), 0);
  EXPECT_EQ(inChild([] { return ForkHooks::forkWithHooks([] { return fork(); }); },
                    childSeesItsOwnIds),
            0);
  // A grandchild too: the refresh is not a one-time event.
  EXPECT_EQ(inChild([] { return fork(); },
                    [&] {
                      // Anything but 0 from the grandchild, including the 100 for no verdict,
                      // becomes false here and reaches the test as 1.
                      return inChild([] { return fork(); }, childSeesItsOwnIds) == 0;
                    }),
            0);
  EXPECT_EQ(getOSThreadID(), parentTid);
  EXPECT_EQ(pid_from_cache(), parentPid);
}

TEST(ThreadId, EachThreadHasItsOwnOsId) {
  const auto mine = getOSThreadID();
  std::uint64_t other = 0;
  std::thread([&] { other = getOSThreadID(); }).join();
  EXPECT_NE(other, 0u);
  // The calling thread is still alive, so the system cannot have given its id to the other one.
  EXPECT_NE(other, mine);
}

TEST(ThreadId, DyingMarkIsPerThread) {
  // Both start at the opposite of what is expected, so a thread that wrote nothing would fail the
  // test. Marking twice must act like marking once.
  bool before = true, after = false;
  std::thread([&] {
    before = detail::thread_is_dying();
    detail::thread_is_dying_mark();
    detail::thread_is_dying_mark();
    after = detail::thread_is_dying();
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_FALSE(detail::thread_is_dying());
}

TEST(ThreadId, CpuCountLimitFromTheEnvironment) {
  const unsigned n = std::thread::hardware_concurrency();
  struct Case {
    const char* value;
    unsigned expected;
  } cases[] = {
      {"1", 1}, {"4", std::min(n, 4u)}, {"4 ", std::min(n, 4u)}, {" 4\n", std::min(n, 4u)},
      {"0", n}, {"abc", n},             {"12abc", n},            {"-3", n},
      {"", n},  {"99999999999", n},     {"100000", n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The variable is read anew on each call. Blanks around a number are accepted, but 0, a sign,
    // trailing letters or an overflowing number leave the limit unused, and a limit above n has no
    // effect.
    setenv("DROSK_CPU_COUNT_LIMIT", c.value, 1);
    EXPECT_EQ(available_concurrency(), c.expected);
  }
  unsetenv("DROSK_CPU_COUNT_LIMIT");
  EXPECT_EQ(available_concurrency(), n);
}

// getline drops the newline that ends the file's one line. If the thread is gone the file cannot
// be opened and the name is empty.
std::string commOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadName, NamesAreCutTo15BytesAndOnlyTheCallerNamesItself) {
  // named tells the test that the name is set; checked keeps the thread alive while its /proc
  // entry is read.
  std::promise<void> named, checked;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = gettid();
    // Linux stores 16 bytes including the ending zero, so the 20 letters are cut after the o.
    EXPECT_TRUE(setThreadName("abcdefghijklmnopqrst"));
    named.set_value();
    checked.get_future().wait();
  });
  named.get_future().wait();
  EXPECT_EQ(commOf(tid), "abcdefghijklmno");
  EXPECT_EQ(getThreadName(t.get_id()), "abcdefghijklmno");
  // Another thread's name cannot be set from here.
  EXPECT_FALSE(setThreadName(t.get_id(), "other"));
  EXPECT_FALSE(setThreadName(t.native_handle(), "other"));
  EXPECT_EQ(commOf(tid), "abcdefghijklmno");
  checked.set_value();
  t.join();

  // A default-made id stands for no thread, so there is no name to return.
  EXPECT_EQ(getThreadName(std::thread::id()), std::nullopt);
  const auto original = getCurrentThreadName();
  ASSERT_TRUE(original);
  EXPECT_TRUE(setThreadName(std::this_thread::get_id(), "Native"));
  EXPECT_EQ(commOf(gettid()), "Native");
  EXPECT_EQ(getCurrentThreadName(), "Native");
  // Puts the first name back, since this thread goes on to run other tests.
  setThreadName(*original);
}

TEST(ThreadIdSetProvider, RemoveWaitsForOutstandingCollections) {
  ThreadIdSetProvider provider;
  // 11 and 12 are only numbers to the set, so no such threads need to exist.
  provider.addTid(11);
  provider.addTid(12);
  auto collected = provider.collectThreadIds();
  // Sorted first, so the test does not depend on the order in which the set reports its ids.
  std::sort(collected.threadIds.begin(), collected.threadIds.end());
  EXPECT_EQ(collected.threadIds, (std::vector<pid_t>{11, 12}));

  std::atomic<bool> removed{false};
  std::thread leaver([&] {
    provider.removeTid(12);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT and not an ASSERT, so that release and join still run after a failure; without the
  // release the leaver would stay blocked in removeTid.
  EXPECT_FALSE(removed) << "removeTid returned while a collection was held";
  collected.release();
  leaver.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(provider.collectThreadIds().threadIds, (std::vector<pid_t>{11}));
}

}  // namespace
}  // namespace drosk
