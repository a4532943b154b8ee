/*
 * Checks reading and writing over byte chains made of several buffers. Cursors walk chains built
 * by chainOf, where the same bytes must read alike however they are split; appenders fill a queue,
 * whose bytes are then compared through contents(). Reading moves a cursor, and a failed read may
 * use up bytes too, so most cases start a fresh one. Appenders on one queue share its writable
 * tail, and they must give it up before the queue is written to directly.
 */
#include "drosk/io/Cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BufferTestUtil.h"

namespace drosk::io {
namespace {

using testing::chainOf;

std::string contents(const IoChunkQueue& q) {
  std::string s;
  q.appendToString(s);
  return s;
}

TEST(Cursor, ValuesReadTheSameWhateverTheSplit) {
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
  // The splits fall inside the values read below. In the last shape the four-byte read covers
  // offsets 1 to 4 and crosses the cuts at 3 and 4, and the final pull crosses the cut at 8. The
  // third shape puts empty elements at the front and in the middle, which must be stepped over.
  const std::vector<std::vector<std::string>> shapes = {
      {bytes},
      {bytes.substr(0, 1), bytes.substr(1)},
      {"", bytes.substr(0, 1), "", "", bytes.substr(1, 3), bytes.substr(4)},
      {bytes.substr(0, 3), bytes.substr(3, 1), bytes.substr(4, 4), bytes.substr(8)},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.size());
    auto chain = chainOf(shape);
    Cursor c(chain.get());
    EXPECT_EQ(c.read<std::uint8_t>(), 1u);
    EXPECT_EQ(c.readLE<std::uint32_t>(), 0x05040302u);
    EXPECT_EQ(c.getCurrentPosition(), 5u);
    EXPECT_EQ(c.totalLength(), 4u);
    // The bytes 06 07 give 0x0706, lowest byte first.
    EXPECT_EQ(c.read<std::uint16_t>(), 0x0706u);
    std::uint8_t two[2];
    c.pull(two, 2);
    EXPECT_EQ(two[1], 9u);
    EXPECT_TRUE(c.isAtEnd());
    EXPECT_TRUE(c.peekBytes().empty());
  }
}

TEST(Cursor, ShortStreams) {
  auto chain = chainOf({"abc", "", "def"});
  char buf[10];
  Cursor c(chain.get());
  EXPECT_EQ(c.pullAtMost(buf, 10), 6u);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_TRUE(c.isAtEnd());

  Cursor exact(chain.get());
  try {
    exact.pull(buf, 10);
    FAIL() << "pull past the end";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "underflow");
  }
  // The failed pull asked for 10 of 6 bytes and still used up those 6, so a caller can't retry
  // from the old position.
  EXPECT_TRUE(exact.isAtEnd());
  Cursor skipper(chain.get());
  EXPECT_EQ(skipper.skipAtMost(4), 4u);
  EXPECT_THROW(skipper.skip(3), std::out_of_range);
  EXPECT_TRUE(skipper.isAtEnd());
  Cursor reader(chain.get());
  // One byte is left, and a two-byte value needs two.
  reader.skip(5);
  EXPECT_THROW(reader.read<std::uint16_t>(), std::out_of_range);

  // tryRead with 3 bytes left fails and consumes them.
  Cursor t(chain.get());
  t.skip(3);
  std::uint32_t v = 0;
  EXPECT_FALSE(t.tryRead(v));
  EXPECT_TRUE(t.isAtEnd());
  Cursor ok(chain.get());
  EXPECT_TRUE(ok.tryRead(v));
  EXPECT_EQ(ok.getCurrentPosition(), 4u);
}

TEST(Cursor, CloneAtMostSharesBuffers) {
  auto chain = chainOf({"abcd", "", "efgh", "ij"});
  Cursor c(chain.get());
  IoChunk out;
  EXPECT_EQ(c.cloneAtMost(out, 0), 0u);
  EXPECT_EQ(out.length(), 0u);
  c.skip(1);
  EXPECT_EQ(c.cloneAtMost(out, 2), 2u);
  EXPECT_EQ(out.to<std::string>(), "bc");
  EXPECT_EQ(out.data(), chain->data() + 1);  // shared, not copied
  // The four bytes come from "d" and "efg". The empty element between them adds nothing, so the
  // clone has two elements, not three.
  EXPECT_EQ(c.cloneAtMost(out, 4), 4u);
  EXPECT_EQ(out.to<std::string>(), "defg");
  EXPECT_EQ(out.countChainElements(), 2u);
  EXPECT_EQ(c.cloneAtMost(out, 100), 3u);
  EXPECT_EQ(out.to<std::string>(), "hij");
  EXPECT_EQ(c.cloneAtMost(out, 5), 0u);

  // A bounded cursor never hands out bytes beyond its bound.
  for (std::size_t bound = 0; bound <= 10; ++bound) {
    SCOPED_TRACE(bound);
    Cursor b(chain.get(), bound);
    std::unique_ptr<IoChunk> piece;
    EXPECT_EQ(b.cloneAtMost(piece, 100), bound);
    // Even a bound of 0 must yield a chunk, because piece is dereferenced here.
    EXPECT_EQ(piece->to<std::string>(), std::string("abcdefghij").substr(0, bound));
    EXPECT_TRUE(b.isAtEnd());
    Cursor r(chain.get(), bound);
    char buf[16];
    EXPECT_EQ(r.pullAtMost(buf, 16), bound);
  }
}

TEST(Cursor, WritingCursorFlagsEachNewElement) {
  auto chain = chainOf({"ab", "cd"});
  RWCursor c(chain.get());
  // Clearing the flag holds for the current element alone. After two bytes the cursor rests at the
  // end of "ab"; the third byte takes it into "cd", whose buffer may be shared, so the flag is set
  // again.
  c.clearMaybeShared();
  *c.writableData() = 'X';
  c.skip(2);  // still inside the first element
  EXPECT_FALSE(c.maybeShared());
  c.skip(1);
  EXPECT_TRUE(c.maybeShared());
  EXPECT_EQ(chain->to<std::string>(), "Xbcd");
}

// In the first case 100, 200, 400 and 800 make 1500 bytes, and two buffers at the limit of 1000
// complete the 3500. In the second, growth starts at the limit, so the sizes stay equal.
TEST(QueueAppender, GrowthDoublesUpToTheMaximum) {
  struct Case {
    std::size_t growth, maxGrowth, bytes;
    std::vector<std::size_t> buffers;
  };
  const Case cases[] = {
      {100, 1000, 3500, {100, 200, 400, 800, 1000, 1000}},
      {16320, 16320, 40000, {16320, 16320, 16320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.growth);
    IoChunkQueue q;
    QueueAppender a(&q, c.growth, c.maxGrowth);
    const std::string s(c.bytes, 'g');
    a.push(s.data(), s.size());
    std::vector<std::size_t> caps;
    for (ByteRange r : *q.front()) caps.push_back(r.size());
    std::vector<std::size_t> capacities;
    const IoChunk* p = q.front();
    // The chain is circular: the walk ends on returning to the front, as next() never gives null.
    do {
      capacities.push_back(p->capacity());
      p = p->next();
    } while (p != q.front());
    EXPECT_EQ(capacities, c.buffers);
    EXPECT_EQ(contents(q), s);
  }
  // A request larger than the growth gets its own size.
  IoChunkQueue q;
  QueueAppender a(&q, 16320, 16320);
  a.ensure(20000);
  EXPECT_GE(a.length(), 20000u);
  EXPECT_EQ(q.front()->capacity(), IoChunk::goodSize(20000));
}

TEST(QueueAppender, TwoAppendersTakeTurns) {
  IoChunkQueue q(IoChunkQueue::cacheChainLength());
  QueueAppender a(&q, 64, 64);
  QueueAppender b(&q, 64, 64);
  a.push("aaa", 3);
  b.push("bbb", 3);  // takes over the range a was filling
  // The tail range now belongs to b, so a has to fetch it again before writing, or it would
  // overwrite "bbb".
  a.write<std::uint8_t>('A');
  b.ensure(1);
  b.push("B", 1);
  EXPECT_EQ(contents(q), "aaabbbAB");
  EXPECT_EQ(q.cachedChainLength(), 8u);
  EXPECT_EQ(q.front()->countChainElements(), 1u);  // all in one buffer
  // Detaching returns the range: the queue's own writes continue there.
  a.reset(nullptr, 8, 8);
  b.reset(nullptr, 8, 8);
  auto [p, room] = q.preallocate(1, 1);
  // The 64-byte buffer holds 8 bytes, leaving 56.
  EXPECT_EQ(room, 56u);
  *p = '!';
  q.markWritten(1);
  EXPECT_EQ(contents(q), "aaabbbAB!");
}

TEST(QueueAppender, PushAtMostAndDecimalText) {
  auto chain = chainOf({"12", "345", "6"});
  Cursor source(chain.get());
  source.skip(1);
  IoChunkQueue q;
  // Growth this small forces the pushed bytes across several buffers.
  QueueAppender a(&q, 2, 4);
  EXPECT_EQ(a.pushAtMost(source, 4), 4u);
  EXPECT_EQ(source.getCurrentPosition(), 1u);  // the caller's cursor stays
  EXPECT_EQ(a.pushAtMost(source, 100), 5u);
  EXPECT_EQ(contents(q), "23452345" "6");

  IoChunkQueue text;
  QueueAppender t(&text, 3, 3);
  WrappedIoChunkQueueAppender w(t);
  toAppend(std::int64_t{-9223372036854775807LL - 1}, &w);
  toAppend(std::int64_t{42}, &w);
  EXPECT_EQ(contents(text), "-922337203685477580842");
  // The smallest 64-bit value takes 20 characters with its sign, and 42 takes 2.
  EXPECT_EQ(w.size(), 22u);
}

}  // namespace
}  // namespace drosk::io
