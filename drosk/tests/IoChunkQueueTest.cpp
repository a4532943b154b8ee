/*
 * Runs IoChunkQueue through fixed scenarios and then random ones, checking both the bytes it holds
 * and how they are spread over buffers. One helper walks the ring from front() and records
 * capacities, another copies the bytes out, so a test can tell bytes copied into the tail from a
 * buffer that was linked. Many checks depend on the order of earlier calls on the same queue,
 * because each step starts from the room and sharing the previous one left. The last test hands
 * control to a BufferModel, and a std::logic_error thrown from one of its steps fails the run.
 */
#include "drosk/io/IoChunkQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BufferModel.h"
#include "BufferTestUtil.h"

namespace drosk {
namespace {

// The chain is a ring, so the walk ends when it is back at the head rather than at a null pointer.
// The do/while visits a lone head exactly once, and a null head gives an empty vector.
std::vector<std::size_t> capacities(const IoChunk* head) {
  std::vector<std::size_t> out;
  if (!head) return out;
  const IoChunk* p = head;
  do {
    out.push_back(p->capacity());
    p = p->next();
  } while (p != head);
  return out;
}

// Copies through a const reference, so a test can check the bytes in the middle of a scenario and
// go on with the same queue.
std::string contents(const IoChunkQueue& q) {
  std::string s;
  q.appendToString(s);
  return s;
}

using testing::messageOf;

TEST(IoChunkQueue, RawAppendsAllocateBetween2000And8000Bytes) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> buffers;
  };
  // New buffers are clamped at both ends: 1 byte still gets 2000, 3000 lies in range and is taken
  // as is, and 20000 is cut into 8000 + 8000 with the last 4000 in a buffer of their own.
  const Case cases[] = {
      {1, {2000}},
      {3000, {3000}},
      {20000, {8000, 8000, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    IoChunkQueue q;
    const std::string s(c.bytes, 'r');
    q.append(s.data(), s.size());
    EXPECT_EQ(capacities(q.front()), c.buffers);
    EXPECT_EQ(contents(q), s);
  }
  // Later raw bytes fill the tail's room first.
  IoChunkQueue q;
  // The first append leaves 1997 of 2000 bytes free, so the second must not add a buffer.
  q.append("abc", 3);
  q.append("def", 3);
  EXPECT_EQ(capacities(q.front()), std::vector<std::size_t>{2000});
  EXPECT_EQ(contents(q), "abcdef");
}

TEST(IoChunkQueue, PackingCopiesSmallBuffersIntoTheTail) {
  IoChunkQueue q;
  auto tail = IoChunk::create(200);
  tail->append(100);  // 100 bytes of room left
  q.append(std::move(tail));
  // Ten bytes fit the 100 left, so they are copied behind the 100 already counted: still one
  // element, now 110 bytes long.
  q.append(IoChunk::copyBuffer(std::string(10, 's')), /*pack=*/true);
  EXPECT_EQ(q.front()->countChainElements(), 1u);
  EXPECT_EQ(q.front()->length(), 110u);
  // Only 90 bytes of room remain, so this buffer is linked even though packing was asked for.
  q.append(IoChunk::copyBuffer(std::string(5000, 'L')), true);
  EXPECT_EQ(q.front()->countChainElements(), 2u);
  // Without packing everything is linked.
  q.append(IoChunk::copyBuffer("x"), false);
  EXPECT_EQ(q.front()->countChainElements(), 3u);

  // A chain whose leading elements fit is copied until the first that does
  // not, which is linked together with the rest.
  IoChunkQueue p;
  p.append(IoChunk::create(2000));
  auto chain = IoChunk::copyBuffer("aa");
  chain->appendToChain(IoChunk::copyBuffer("bb"));
  chain->appendToChain(IoChunk::copyBuffer(std::string(3000, 'c')));
  // "dd" would fit the 1996 bytes still free in the tail, but copying it there would put it before
  // the 3000-byte element. Once one element is linked, the rest has to follow it to keep the byte
  // order.
  chain->appendToChain(IoChunk::copyBuffer("dd"));
  p.append(*chain, true);
  EXPECT_EQ(capacities(p.front()).size(), 3u);  // tail + the 3000-byte element + "dd"
  EXPECT_EQ(p.front()->length(), 4u);
  EXPECT_EQ(chain->countChainElements(), 4u);  // the caller's chain is untouched
  EXPECT_EQ(contents(p), "aabb" + std::string(3000, 'c') + "dd");

  // The per-append budget is 4096 bytes.
  IoChunkQueue b;
  // With 20000 bytes of room the budget is the only limit that can stop the copying. 3000 + 1096
  // uses up exactly 4096, so the single byte "z" is linked as a second element.
  b.append(IoChunk::create(20000));
  auto many = IoChunk::copyBuffer(std::string(3000, 'x'));
  many->appendToChain(IoChunk::copyBuffer(std::string(1096, 'y')));
  many->appendToChain(IoChunk::copyBuffer("z"));
  b.append(std::move(many), true);
  EXPECT_EQ(b.front()->length(), 4096u);
  EXPECT_EQ(b.front()->countChainElements(), 2u);

  // A value whose bytes were copied stays with the caller.
  IoChunkQueue v;
  v.append(IoChunk::create(100));
  IoChunk value(IoChunk::COPY_BUFFER, "val", 3);
  // std::move only offers the value. Its 3 bytes fit the empty 100-byte tail, so nothing is taken
  // over and the value still reports its length afterwards.
  v.append(std::move(value), true);
  EXPECT_EQ(value.length(), 3u);
  EXPECT_EQ(v.front()->countChainElements(), 1u);
  EXPECT_EQ(contents(v), "val");
}

TEST(IoChunkQueue, TailReuseKeepsSpareRoomWritable) {
  IoChunkQueue q;
  auto first = IoChunk::create(4096);
  std::memcpy(first->writableData(), "one", 3);
  // append(n) on a chunk only extends its length over tailroom, so the bytes have to be written
  // there first.
  first->append(3);
  q.append(std::move(first));
  // wrapBuffer refers to these bytes without copying them, so they must outlive each queue that
  // links them.
  static const char kShared[] = "two";
  q.append(IoChunk::wrapBuffer(kShared, 3), false, /*allowTailReuse=*/true);
  // The first buffer's room was split off and linked after the wrapped one.
  ASSERT_EQ(q.front()->countChainElements(), 3u);
  // The request was for 1 byte at least, but the room handed back is all that was left of the
  // first buffer: 4096 - 3 = 4093. That proves the spare room was reused and no new buffer was
  // made.
  auto [p, room] = q.preallocate(1, 100);
  EXPECT_EQ(room, 4093u);
  std::memcpy(p, "three", 5);
  q.markWritten(5);
  EXPECT_EQ(contents(q), "onetwothree");
  // Without reuse the wrapped tail is not writable and nothing is published.
  IoChunkQueue r;
  // This buffer has at least 100 bytes to spare, but once the wrapped chunk follows it, bytes
  // written there would come out before "two".
  r.append(IoChunk::copyBuffer("one", 0, 100));
  r.append(IoChunk::wrapBuffer(kShared, 3));
  EXPECT_EQ(r.front()->countChainElements(), 2u);
  auto [p2, room2] = r.preallocate(1, 10);
  EXPECT_EQ(r.front()->countChainElements(), 3u);  // a new buffer was needed
  EXPECT_GE(room2, 10u);
  (void)p2;
}

TEST(IoChunkQueue, SplitTrimAndPop) {
  // cachedChainLength() works only on a queue built with this option; a plain queue throws, as
  // RangeWritesCountBeforeAnyFlush checks.
  IoChunkQueue q(IoChunkQueue::cacheChainLength());
  q.append(IoChunk::copyBuffer("hello"));
  q.append(IoChunk::copyBuffer(" world"));
  // Splitting off nothing still returns a chunk, empty and unchained, so the result can be used
  // without a null check.
  auto none = q.split(0);
  EXPECT_EQ(none->length(), 0u);
  EXPECT_FALSE(none->isChained());
  // Seven bytes take all of "hello" and 2 bytes of " world", so the cut falls inside the second
  // element and both sides keep a part of it. The cached length drops from 11 to 4.
  auto part = q.split(7);
  EXPECT_EQ(part->to<std::string>(), "hello w");
  EXPECT_EQ(part->countChainElements(), 2u);
  EXPECT_EQ(q.cachedChainLength(), 4u);
  EXPECT_EQ(contents(q), "orld");
  // With false as the second argument a request for more than is present returns what there is,
  // here 4 bytes instead of 100. Without it the same situation throws, as the split(3) below
  // shows.
  auto rest = q.split(100, false);
  EXPECT_EQ(rest->to<std::string>(), "orld");
  EXPECT_TRUE(q.empty());
  q.append(IoChunk::copyBuffer("ab"));
  EXPECT_EQ(messageOf<std::underflow_error>([&] { q.split(3); }),
            "Attempt to remove more bytes than are present in IoChunkQueue");

  struct Case {
    bool fromStart;
    std::size_t n;
    bool throws;
    std::string left;
  };
  // Each queue holds "abc" and "defgh", 8 bytes. Trimming 3 from the start removes exactly the
  // first element, and trimming 4 from the end cuts inside the second, leaving "abcd". Asking for
  // 9 throws, but only after all 8 bytes have been dropped.
  const Case cases[] = {
      {true, 3, false, "defgh"}, {true, 8, false, ""}, {true, 9, true, ""},
      {false, 4, false, "abcd"}, {false, 8, false, ""}, {false, 9, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fromStart ? "start " : "end ") + std::to_string(c.n));
    IoChunkQueue t;
    t.append(IoChunk::copyBuffer("abc"));
    t.append(IoChunk::copyBuffer("defgh"));
    // Wrapped in a lambda so that the same call can run under messageOf or on its own.
    auto trim = [&] { c.fromStart ? t.trimStart(c.n) : t.trimEnd(c.n); };
    if (c.throws)
      EXPECT_EQ(messageOf<std::underflow_error>(trim), "Attempt to trim more bytes than are present in IoChunkQueue");
    else
      trim();
    EXPECT_EQ(contents(t), c.left);  // what was there is gone either way
  }

  IoChunkQueue p;
  p.append(IoChunk::copyBuffer("a"));
  p.append(IoChunk::copyBuffer("bc"));
  // Each pop returns one element, not one byte, and an empty queue gives null.
  EXPECT_EQ(p.pop_front()->to<std::string>(), "a");
  EXPECT_EQ(p.pop_front()->to<std::string>(), "bc");
  EXPECT_EQ(p.pop_front(), nullptr);
}

TEST(IoChunkQueue, RangeWritesCountBeforeAnyFlush) {
  IoChunkQueue q(IoChunkQueue::cacheChainLength());
  // The third argument caps the room reported: 50 bytes come back although a new buffer of 100 was
  // asked for.
  auto [p, room] = q.preallocate(10, 100, 50);
  EXPECT_EQ(room, 50u);
  std::memcpy(p, "0123456789", 10);
  q.markWritten(10);
  // contents() and the cached length are checked before front() on purpose. front() brings the
  // chain up to date, so calling it first would hide an error in counting bytes that are not yet
  // in the chain.
  EXPECT_EQ(contents(q), "0123456789");
  EXPECT_EQ(q.cachedChainLength(), 10u);
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.front()->length(), 10u);  // reading the chain accounts for them

  IoChunkQueue plain;
  plain.append(IoChunk::copyBuffer("abc"));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { (void)plain.cachedChainLength(); }),
            "IoChunkQueue: chain length not cached");

  // Queues handed over: counts follow the counting rule.
  IoChunkQueue other;
  other.append("xyz", 3);
  other.append(IoChunk::copyBuffer("uvw"));
  // The source keeps no cached length, yet the target's must stay right: 10 + 3 + 3 = 16. The
  // source ends up empty.
  q.append(other);
  EXPECT_EQ(q.cachedChainLength(), 16u);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(contents(q), "0123456789xyzuvw");
  // Moving has to carry over the cached count together with the chain, or the new queue would
  // throw or report a wrong length.
  IoChunkQueue moved(std::move(q));
  EXPECT_EQ(contents(moved), "0123456789xyzuvw");
  EXPECT_EQ(moved.cachedChainLength(), 16u);
}

TEST(IoChunkQueue, PrependNeedsUnsharedHeadroom) {
  IoChunkQueue q;
  q.append(IoChunk::copyBuffer(std::string_view("body"), 8));
  // The copy was made with 8 bytes of headroom, so 2 used leave 6, and the 7-byte prepend below
  // must fail without changing anything.
  q.prepend("hd", 2);
  EXPECT_EQ(contents(q), "hdbody");
  EXPECT_EQ(q.headroom(), 6u);
  EXPECT_EQ(messageOf<std::overflow_error>([&] { q.prepend("1234567", 7); }), "Not enough room to prepend");
  EXPECT_EQ(contents(q), "hdbody");

  // After a split the head shares its buffer with the split-off bytes, which
  // sit right in front of it: writing there would change them.
  auto front = q.split(2);
  EXPECT_EQ(messageOf<std::overflow_error>([&] { q.prepend("XY", 2); }), "Not enough room to prepend");
  EXPECT_EQ(front->to<std::string>(), "hd");
  EXPECT_EQ(contents(q), "body");
  // A queue without buffers has no headroom, so even one byte is refused.
  IoChunkQueue empty;
  EXPECT_THROW(empty.prepend("a", 1), std::overflow_error);
}

TEST(IoChunkQueue, GatherAndReuse) {
  IoChunkQueue q;
  q.append(IoChunk::copyBuffer("ab"));
  q.append(IoChunk::copyBuffer("cd"));
  q.append(IoChunk::copyBuffer("ef"));
  // Whole elements are merged until at least 3 bytes are contiguous: "ab" and "cd" become one run
  // of 4, and "ef" stays a separate element. Asking for 7 of the 6 bytes throws.
  const std::uint8_t* p = q.gather(3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "abcd");
  EXPECT_EQ(q.front()->countChainElements(), 2u);
  EXPECT_THROW(q.gather(7), std::overflow_error);

  IoChunkQueue r;
  r.append(IoChunk::create(3000));
  r.append(IoChunk::create(5000));
  r.append(IoChunk::create(5000));
  r.append("data", 4);
  // The address is noted before clearing, since capacity alone could not tell the two 5000-byte
  // buffers apart. "data" went into the last of them, so the winner is not simply the buffer
  // written to last.
  const std::uint8_t* second = r.front()->next()->buffer();
  r.clearAndTryReuseLargestBuffer();
  ASSERT_NE(r.front(), nullptr);
  EXPECT_EQ(r.front()->countChainElements(), 1u);
  EXPECT_EQ(r.front()->buffer(), second);  // the earlier of the two largest
  EXPECT_EQ(r.front()->length(), 0u);
  EXPECT_EQ(r.preallocate(1, 1).second, 5000u);

  static const char kWrapped[] = "wrapped";
  IoChunkQueue s;
  s.append(IoChunk::wrapBuffer(kWrapped, 7));
  // Neither buffer may be kept: the first is not owned by the queue, and the second is still held
  // by this variable. Writing new data into either would change bytes that someone else reads.
  auto shared = IoChunk::copyBuffer("shared");
  s.append(*shared);
  s.clearAndTryReuseLargestBuffer();
  EXPECT_EQ(s.front(), nullptr);
  EXPECT_TRUE(s.empty());
}

TEST(IoChunkQueue, AllocatorSuppliesNewTailBuffers) {
  int calls = 0;
  // Declared before the queue, which is given only its address, so it outlives the queue. The
  // extra byte makes its buffers recognizable: the usual 2000 becomes a request for 2001, and
  // split(0), which asks for 0, gets a capacity of 1.
  IoChunkQueue::AllocateFn fn = [&](std::size_t n) {
    ++calls;
    return IoChunk::create(n + 1);
  };
  IoChunkQueue q;
  q.setAllocateFn(&fn);
  q.append("abc", 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(q.front()->capacity(), IoChunk::goodSize(2001));
  EXPECT_EQ(q.split(0)->capacity(), 1u);
  EXPECT_EQ(calls, 2);
}

TEST(IoChunkQueue, RandomOperationsMatchAStringModel) {
  for (std::uint32_t seed : {1u, 2u, 3u, 17u, 2026u}) {
    SCOPED_TRACE(seed);
    // std::mt19937 yields the same sequence for a seed on each platform, so the traced seed and
    // the step number are enough to repeat a failure.
    std::mt19937 rng(seed);
    testing::BufferModel m;
    for (int i = 0; i < 3000; ++i) {
      try {
        m.step([&] { return rng(); });
      } catch (const std::logic_error& e) {
        // FAIL() returns from the test body, so the first mismatch also ends the remaining seeds;
        // continuing with a model that has diverged would only add noise.
        FAIL() << "step " << i << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace drosk
