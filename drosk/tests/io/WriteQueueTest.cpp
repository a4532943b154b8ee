// The write queue and its entry arithmetic on their own, without a socket:
// requests are plain objects that record what was done to them, in one
// shared log, so the order of callbacks and releases is visible.
#include "drosk/io/async/WriteQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace drosk {
namespace {

struct Failure {
  std::string what;
};

struct Log {
  std::vector<std::string> events;
};

struct Callback {
  Log* log;
  std::string name;
  std::function<void()> onErr = nullptr;
  void writeErr(std::size_t bytes, const Failure& ex) noexcept {
    log->events.push_back("err " + name + " " + std::to_string(bytes) + " " + ex.what);
    if (onErr) onErr();
  }
};

struct Request {
  Request(Log* l, std::string n, Callback* cb, std::uint64_t written = 0)
      : log(l), name(std::move(n)), callback(cb), totalBytesWritten(written) {}
  Request* getNext() const noexcept { return next; }
  void append(Request* r) noexcept { next = r; }
  Callback* getCallback() const noexcept { return callback; }
  std::uint64_t getTotalBytesWritten() const noexcept { return totalBytesWritten; }
  void destroy() {
    ++destroyed;
    log->events.push_back("destroy " + name);
  }

  Log* log;
  std::string name;
  Callback* callback;
  std::uint64_t totalBytesWritten;
  Request* next = nullptr;
  int destroyed = 0;
};

TEST(WriteQueue, KeepsRequestsInOrderAndSaysWhenTheFirstArrives) {
  Log log;
  Request a(&log, "a", nullptr), b(&log, "b", nullptr), c(&log, "c", nullptr);
  WriteQueue<Request> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_EQ(q.popFront(), nullptr);

  EXPECT_TRUE(q.pushBack(&a));
  EXPECT_FALSE(q.pushBack(&b));
  EXPECT_EQ(q.front(), &a);
  EXPECT_EQ(q.popFront(), &a);
  EXPECT_FALSE(q.pushBack(&c));
  EXPECT_EQ(q.popFront(), &b);
  EXPECT_EQ(q.popFront(), &c);
  EXPECT_TRUE(q.empty());
  // Drained to empty, the tail is gone too: the next request is first
  // again. A request taken out carries no link to the one behind it, so
  // queueing it again brings nothing stale along.
  EXPECT_EQ(a.next, nullptr);
  EXPECT_TRUE(q.pushBack(&a));
  EXPECT_EQ(q.front(), &a);
  EXPECT_EQ(q.popFront(), &a);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(log.events.empty());
}

TEST(WriteQueue, FailAllDestroysEachRequestThenTellsItsCallbackFrontToBack) {
  Log log;
  Callback ca{&log, "a"}, cc{&log, "c"};
  Request a(&log, "a", &ca, 7), b(&log, "b", nullptr, 3), c(&log, "c", &cc, 0);
  WriteQueue<Request> q;
  q.pushBack(&a);
  q.pushBack(&b);
  q.pushBack(&c);
  q.failAll(Failure{"closed"});
  EXPECT_TRUE(q.empty());
  const std::vector<std::string> want = {"destroy a", "err a 7 closed", "destroy b",
                                         "destroy c", "err c 0 closed"};
  EXPECT_EQ(log.events, want);
  for (auto* r : {&a, &b, &c}) EXPECT_EQ(r->destroyed, 1) << r->name;
  // Failing an empty queue does nothing.
  q.failAll(Failure{"again"});
  EXPECT_EQ(log.events, want);
}

TEST(WriteQueue, FailAllAlsoFailsARequestQueuedByACallback) {
  Log log;
  WriteQueue<Request> q;
  Callback ca{&log, "a"}, cl{&log, "late"};
  Request a(&log, "a", &ca, 1), late(&log, "late", &cl, 0);
  ca.onErr = [&] { q.pushBack(&late); };
  q.pushBack(&a);
  q.failAll(Failure{"reset"});
  EXPECT_TRUE(q.empty());
  const std::vector<std::string> want = {"destroy a", "err a 1 reset", "destroy late",
                                         "err late 0 reset"};
  EXPECT_EQ(log.events, want);
}

TEST(WriteQueue, FailFrontDestroysTheRequestBeingSentBeforeTellingIt) {
  Log log;
  Callback ca{&log, "a"}, cb{&log, "b"};
  Request a(&log, "a", &ca, 5), b(&log, "b", &cb, 0);
  WriteQueue<Request> q;
  q.failFront(Failure{"none queued"});
  EXPECT_TRUE(log.events.empty());
  q.pushBack(&a);
  q.pushBack(&b);
  q.failFront(Failure{"timed out"});
  const std::vector<std::string> want = {"destroy a", "err a 5 timed out"};
  EXPECT_EQ(log.events, want);
  EXPECT_EQ(q.front(), &b);
  EXPECT_EQ(b.destroyed, 0);
}

// A send over entries of 4, 0, 6 and 3 bytes that stopped after `bytes`.
TEST(WriteQueue, SentPositionFindsWhereAPartialSendStopped) {
  char buf[16];
  const iovec vec[] = {{buf, 4}, {buf, 0}, {buf, 6}, {buf, 3}};
  const struct {
    std::uint64_t bytes;
    SentPosition want;
  } cases[] = {
      {0, {0, 0}},   // nothing sent
      {3, {0, 3}},   // inside the first entry
      {4, {2, 0}},   // on the first boundary: the empty entry counts as sent
      {5, {2, 1}},   // one byte into the third entry
      {10, {3, 0}},  // the third entry whole
      {12, {3, 2}},  // one byte short of everything
      {13, {4, 0}},  // everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sentPosition(vec, 4, c.bytes), c.want);
  }
  EXPECT_EQ(sentPosition(vec, 0, 0), (SentPosition{0, 0}));
}

TEST(WriteQueue, OneSendCarriesAtMostTheSystemLimitOfEntries) {
  EXPECT_EQ(kMaxIovPerSend, std::size_t(IOV_MAX));
  EXPECT_EQ(iovecsPerSend(0), 0u);
  EXPECT_EQ(iovecsPerSend(1), 1u);
  EXPECT_EQ(iovecsPerSend(IOV_MAX - 1), std::size_t(IOV_MAX - 1));
  EXPECT_EQ(iovecsPerSend(IOV_MAX), std::size_t(IOV_MAX));
  EXPECT_EQ(iovecsPerSend(IOV_MAX + 1), std::size_t(IOV_MAX));
  EXPECT_EQ(iovecsPerSend(SIZE_MAX), std::size_t(IOV_MAX));
}

// Entries of 3, 0, 5 and 2 bytes (offsets 0-2, 3-7, 8-9) cut to a range;
// each result is written as {source entry, front trim, length}.
TEST(WriteQueue, SplitIovecArrayCutsToTheRangeAtEveryBoundary) {
  char a[3], c[5], d[2];
  const iovec src[] = {{a, 3}, {nullptr, 0}, {c, 5}, {d, 2}};
  struct Piece {
    int entry;
    std::size_t front;
    std::size_t len;
  };
  const struct {
    std::size_t start, end;
    std::vector<Piece> want;
  } cases[] = {
      {0, 0, {{0, 0, 1}}},                        // the first byte only
      {0, 9, {{0, 0, 3}, {2, 0, 5}, {3, 0, 2}}},  // everything, empty entry gone
      {2, 3, {{0, 2, 1}, {2, 0, 1}}},             // across a boundary and the empty entry
      {3, 7, {{2, 0, 5}}},                        // exactly one entry
      {4, 6, {{2, 1, 3}}},                        // inside one entry, trimmed both ends
      {9, 9, {{3, 1, 1}}},                        // the last byte only
      {8, 9, {{3, 0, 2}}},                        // starting on the last entry
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(std::to_string(c2.start) + ".." + std::to_string(c2.end));
    iovec dst[4] = {};
    std::size_t n = 4;
    splitIovecArray(c2.start, c2.end, src, 4, dst, n);
    ASSERT_EQ(n, c2.want.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& w = c2.want[i];
      EXPECT_EQ(dst[i].iov_base, static_cast<char*>(src[w.entry].iov_base) + w.front) << i;
      EXPECT_EQ(dst[i].iov_len, w.len) << i;
    }
  }
}

TEST(WriteQueueDeathTest, SplitOutsideTheArrayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char a[4];
  const iovec src[] = {{a, 4}, {nullptr, 0}};
  iovec dst[2];
  std::size_t n = 2;
  // One byte past the end, and a start past the end.
  EXPECT_DEATH(splitIovecArray(0, 4, src, 2, dst, n), "Check failed: targetBytes == dstBytes");
  EXPECT_DEATH(splitIovecArray(4, 4, src, 2, dst, n), "Check failed: targetBytes == dstBytes");
  n = 1;
  EXPECT_DEATH(splitIovecArray(0, 1, src, 2, dst, n), "Check failed: dstCount >= srcCount");
}

}  // namespace
}  // namespace drosk
