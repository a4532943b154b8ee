/*
 * Checks IoChunk, a window onto a reference-counted buffer that can be linked with others into a
 * ring. Ownership is tested by counting: observers note when a buffer is freed or given up, a
 * memory resource tracks its outstanding blocks, and a release callback bumps a counter. The usual
 * pattern is to share a buffer, drop one holder, check that the bytes are still readable and no
 * count has moved, then drop the last holder and check that it has. Other tests compare data
 * pointers to tell sharing from copying.
 */
#include "drosk/io/IoChunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BufferTestUtil.h"
#include "drosk/hash/SpookyHashV2.h"

namespace drosk {
namespace {

using testing::chainOf;

// Reads the whole chain starting at the given element, not that element alone.
std::string text(const IoChunk& c) { return c.to<std::string>(); }

// Counts the notices an observed buffer receives.
struct Notices {
  int freed = 0;
  int released = 0;
};
// The observer is created with new and handed to a buffer's record, and the tests do not touch it
// again. The counts therefore live in a Notices owned by the test, which must outlive the buffer.
struct CountingObserver : IoChunk::SharedInfoObserverEntryBase {
  explicit CountingObserver(Notices* n) : n_(n) {}
  void onBufferFreed() noexcept override { ++n_->freed; }
  void onBufferReleased() noexcept override { ++n_->released; }
  Notices* n_;
};

// Keeps the balance of what a memory resource handed out.
class CountingResource : public std::pmr::memory_resource {
 public:
  // Blocks handed out and not yet returned. It has to be 0 once the last chunk using the resource
  // is gone, while a value above 0 after the owner's death shows a clone keeping a block alive.
  long live = 0;
  long total = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++live, ++total;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    --live;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  // Two resources are equal only if they are the same object, since each keeps its own balance and
  // a block returned to another one would upset both.
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

TEST(IoChunk, CapacityOfEachShape) {
  struct Case {
    std::size_t request;
    std::size_t capacity;
    bool combined;  // the record lives inside the IoChunk's own block
  };
  // Up to 1024 bytes the capacity is exactly what was asked for and shares one block with the
  // chunk. From 1025 on the buffer is separate and rounded up to a multiple of 8, so 1025 becomes
  // 1032 while 4096 stays.
  const Case cases[] = {{0, 0, true}, {1, 1, true}, {1024, 1024, true}, {1025, 1032, false}, {4096, 4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto b = IoChunk::create(c.request);
    EXPECT_EQ(b->capacity(), c.capacity);
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->data(), b->buffer());
    ASSERT_NE(b->sharedInfo(), nullptr);
    EXPECT_EQ(b->sharedInfo()->storageKind == IoChunk::SharedInfo::StorageType::kHeapBlock, c.combined);
    EXPECT_EQ(IoChunk::goodSize(c.request), c.capacity);
  }
  EXPECT_EQ(IoChunk::goodSize(1000), 1000u);
  EXPECT_EQ(IoChunk::goodSize(1030), 1032u);
  // The option overrides the size rule: a separate buffer for 5 bytes rounds up to 8, and a
  // combined one for 1030 is not rounded.
  EXPECT_EQ(IoChunk::goodSize(5, IoChunk::CombinedOption::SEPARATE), 8u);
  EXPECT_EQ(IoChunk::goodSize(1030, IoChunk::CombinedOption::COMBINED), 1030u);
  EXPECT_EQ(IoChunk::createSeparate(5)->capacity(), 8u);
  EXPECT_THROW(IoChunk::create(std::size_t{1} << 63), std::bad_alloc);
  EXPECT_THROW(IoChunk::goodExtBufferSize(std::size_t{1} << 63), std::bad_alloc);
  // Length, headroom and tailroom add up to 1 + SIZE_MAX + 1, which wraps around to 1. The
  // overflow has to be caught, or a tiny buffer would be allocated for a huge offset.
  EXPECT_THROW(IoChunk::copyBuffer("x", 1, SIZE_MAX, 1), std::bad_alloc);

  auto chain = IoChunk::createChain(10000, 4096);
  EXPECT_EQ(chain->countChainElements(), 3u);
  EXPECT_GE(chain->computeChainCapacity(), 10000u);
  // The ring makes prev() of the head the last element. It holds only the remainder, 10000 - 8192
  // = 1808, not a full 4096.
  EXPECT_EQ(chain->prev()->capacity(), 10000u - 2 * 4096u);
}

TEST(IoChunk, CombinedBlockOutlivesItsOwnerWhileACloneHoldsTheData) {
  Notices n;
  // 64 bytes is small enough for the combined layout, so the data lies in the same block as the
  // owner itself. Destroying the owner must not release that block while the clone still reads
  // from it.
  auto owner = IoChunk::create(64);
  std::memcpy(owner->writableData(), "payload", 7);
  owner->append(7);
  owner->sharedInfo()->addObserver(new CountingObserver(&n));
  auto clone = owner->cloneOne();
  EXPECT_EQ(owner->approximateShareCountOne(), 2u);
  EXPECT_TRUE(owner->isSharedOne());
  owner.reset();
  EXPECT_EQ(n.freed, 0);
  EXPECT_EQ(text(*clone), "payload");  // the block is still there (ASan would object otherwise)
  EXPECT_FALSE(clone->isSharedOne());
  clone.reset();
  EXPECT_EQ(n.freed, 1);

  // The same the other way round, and with a by-value clone.
  auto owner2 = IoChunk::copyBuffer("abc");
  // Here the surviving holder is not a heap object: the reference passes from one value to
  // another, the source is left empty, and the bytes inside owner2's block must outlive owner2.
  IoChunk value = owner2->cloneOneAsValue();
  IoChunk moved(std::move(value));
  EXPECT_EQ(value.length(), 0u);
  owner2.reset();
  EXPECT_EQ(text(moved), "abc");
}

TEST(IoChunk, ClonesShareBuffersAndFollowTheChain) {
  auto chain = chainOf({"ab", "", "cde"});
  auto copy = chain->clone();
  ASSERT_EQ(copy->countChainElements(), 3u);
  // Steps through both rings together and stops before the original wraps around to its head. The
  // empty middle element is compared too, so cloning must not drop it.
  for (auto [a, b] = std::pair(chain.get(), copy.get()); ; a = a->next(), b = b->next()) {
    EXPECT_EQ(a->data(), b->data());
    EXPECT_TRUE(b->isSharedOne());
    if (a->next() == chain.get()) break;
  }
  IoChunk byValue = *chain;  // copy constructor: value head, heap elements
  EXPECT_EQ(text(byValue), "abcde");
  // Assigning an empty chunk releases the head's reference and the cloned elements behind it. The
  // share count of 2 expected further down, for the original and copy, depends on this.
  byValue = IoChunk();
  EXPECT_FALSE(byValue.isChained());

  CountingResource mr;
  {
    // Only the three IoChunk objects come from the resource, hence 3 live blocks; the bytes stay
    // in the original's buffers. The inner scope destroys the clone before the balance is checked.
    auto fromResource = chain->cloneImpl(&mr);
    EXPECT_EQ(mr.live, 3);
    EXPECT_EQ(IoChunk::getMemoryResource(fromResource.get()), &mr);
    EXPECT_EQ(IoChunk::getMemoryResource(chain.get()), nullptr);
    EXPECT_EQ(text(*fromResource), "abcde");
  }
  EXPECT_EQ(mr.live, 0);
  // Releasing every clone leaves the originals alone.
  EXPECT_EQ(chain->approximateShareCountOne(), 2u);
  copy.reset();
  EXPECT_EQ(chain->approximateShareCountOne(), 1u);
  EXPECT_FALSE(chain->isShared());
  EXPECT_EQ(text(*chain), "abcde");
  // The mark is a flag apart from the reference count, so the chunk reports itself shared while
  // its count remains 1.
  chain->next()->next()->markExternallyShared();  // marks the whole chain
  EXPECT_TRUE(chain->isSharedOne());
  EXPECT_EQ(chain->approximateShareCountOne(), 1u);
}

TEST(IoChunk, TakeOverAndWrap) {
  struct Release {
    // Counts through the argument pointer, and frees with std::free because the tests get these
    // buffers from std::malloc.
    static void fn(void* buf, void* arg) {
      ++*static_cast<int*>(arg);
      std::free(buf);
    }
  };
  int releases = 0;
  {
    void* mem = std::malloc(16);
    std::memcpy(mem, "0123456789", 10);
    // The numbers are capacity 16, offset 2 and length 5. The text is therefore "23456", and 16 -
    // 2 - 5 = 9 bytes of tailroom remain.
    auto b = IoChunk::takeOwnership(mem, 16, 2, 5, &Release::fn, &releases);
    EXPECT_EQ(text(*b), "23456");
    EXPECT_EQ(b->headroom(), 2u);
    EXPECT_EQ(b->tailroom(), 9u);
    auto c = b->clone();
    b.reset();
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
  {
    // A chunk on the stack has no heap block of its own to hold the shared record, so the record
    // is allocated separately.
    IoChunk v(IoChunk::TAKE_OWNERSHIP, std::malloc(8), 8, 0, 8, &Release::fn, &releases);
    EXPECT_EQ(v.sharedInfo()->storageKind, IoChunk::SharedInfo::StorageType::kAllocated);
  }
  EXPECT_EQ(releases, 2);

  CountingResource mr;
  {
    // The chunk and its shared record come from the resource as a single block. After the chunk is
    // gone the clone still needs the record, so the count stays at 1 and the callback has not run;
    // both happen when the clone dies.
    auto fromResource = IoChunk::takeOwnershipImpl(std::malloc(32), 32, 0, 32, &Release::fn, &releases, true,
                                                   IoChunk::TakeOwnershipOption::DEFAULT, &mr);
    EXPECT_EQ(IoChunk::getMemoryResource(fromResource.get()), &mr);
    auto clone = fromResource->cloneOne();  // an ordinary heap IoChunk holding the block's record
    fromResource.reset();
    EXPECT_EQ(mr.live, 1);
    EXPECT_EQ(releases, 2);
  }
  EXPECT_EQ(mr.live, 0);
  EXPECT_EQ(releases, 3);

  auto s = IoChunk::fromString(std::string(100, 'q'));
  EXPECT_EQ(text(*s), std::string(100, 'q'));

  char a[] = "left", b[] = "right";
  // The entry without bytes is skipped, so three entries give two elements.
  iovec iov[] = {{a, 4}, {nullptr, 0}, {b, 5}};
  auto wrapped = IoChunk::wrapIov(iov, 3);
  EXPECT_EQ(wrapped->countChainElements(), 2u);
  EXPECT_EQ(text(*wrapped), "leftright");
  EXPECT_EQ(wrapped->data(), reinterpret_cast<std::uint8_t*>(a));
  // Memory that is only wrapped counts as shared even with a single holder, because the chunk does
  // not own it. makeManaged() copies the bytes into owned storage, which is why the data pointer
  // changes while the text does not.
  EXPECT_TRUE(wrapped->isSharedOne());
  EXPECT_FALSE(wrapped->isManaged());
  wrapped->makeManaged();
  EXPECT_TRUE(wrapped->isManaged());
  EXPECT_NE(wrapped->data(), reinterpret_cast<std::uint8_t*>(a));
  EXPECT_EQ(text(*wrapped), "leftright");

  // Only the empty entry is passed. The result is still a real chunk with a record, not null.
  auto none = IoChunk::wrapIov(iov + 1, 1);
  EXPECT_EQ(none->capacity(), 0u);
  EXPECT_NE(none->sharedInfo(), nullptr);

  char* p1 = static_cast<char*>(std::malloc(3));
  char* p2 = static_cast<char*>(std::malloc(2));
  std::memcpy(p1, "xyz", 3);
  std::memcpy(p2, "zy", 2);
  iovec owned[] = {{p1, 3}, {p2, 2}};
  // Each entry is a malloc block of its own, so the callback runs once per element and the counter
  // goes from 3 to 5. The iovec array itself stays on the stack and is not taken over.
  auto taken = IoChunk::takeOwnershipIov(owned, 2, &Release::fn, &releases);
  EXPECT_EQ(text(*taken), "xyzzy");
  taken.reset();
  EXPECT_EQ(releases, 5);
}

TEST(IoChunk, CoalesceAndUnshare) {
  auto chain = chainOf({"ab", "cd", "ef"});
  // Whole elements are merged until 4 bytes are contiguous; "ab" and "cd" make exactly 4, so "ef"
  // stays linked. The next call asks for all 6, the upper limit, and leaves one element.
  chain->coalesceSlow(4);  // merges the first two elements only
  EXPECT_EQ(chain->countChainElements(), 2u);
  EXPECT_EQ(chain->length(), 4u);
  EXPECT_EQ(text(*chain), "abcdef");
  chain->coalesceSlow(6);  // exactly the chain's length
  EXPECT_FALSE(chain->isChained());
  EXPECT_EQ(text(*chain), "abcdef");
  auto two = chainOf({"ab", "c"});
  // Three bytes cannot satisfy a request for 4. This check is needed beside the try block, which
  // would pass silently if nothing were thrown. The second call also shows that the failed first
  // one left the chain usable.
  EXPECT_THROW(two->coalesceSlow(4), std::overflow_error);
  try {
    two->coalesceSlow(4);
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "attempted to coalesce more data than available");
  }

  // Headroom of the head and tailroom of the last element carry over.
  auto head = IoChunk::copyBuffer(std::string_view("ab"), 3);
  head->appendToChain(IoChunk::copyBuffer(std::string_view("cd"), 0, 1));
  head->appendToChain(IoChunk::copyBuffer(std::string_view("ef"), 0, 7));
  // Measured beforehand, because coalescing replaces the last element whose tailroom is to be
  // kept.
  const std::size_t tail = head->prev()->tailroom();
  EXPECT_EQ(head->coalesce().size(), 6u);
  EXPECT_EQ(head->headroom(), 3u);
  EXPECT_GE(head->tailroom(), tail);

  // A wrapped element anywhere makes the whole chain coalesce into an owned buffer.
  char w[] = "W";
  auto mixed = chainOf({"a"});
  mixed->appendToChain(IoChunk::wrapBuffer(w, 1));
  mixed->appendToChain(IoChunk::copyBuffer("z"));
  mixed->unshare();
  EXPECT_FALSE(mixed->isChained());
  EXPECT_TRUE(mixed->isManagedOne());
  EXPECT_EQ(text(*mixed), "aWz");
  // Changes the wrapped memory after unshare(). If the chain still pointed at it, the text would
  // now read "aXz".
  w[0] = 'X';
  EXPECT_EQ(text(*mixed), "aWz");
  // Nothing shared: nothing changes.
  auto plain = chainOf({"a", "b"});
  const auto* before = plain->data();
  plain->unshare();
  EXPECT_EQ(plain->data(), before);
  EXPECT_TRUE(plain->isChained());

  // unshareOne keeps the capacity and headroom; the clone keeps the old bytes.
  auto one = IoChunk::copyBuffer(std::string_view("abc"), 4, 4);
  auto clone = one->cloneOne();
  const std::size_t cap = one->capacity();
  // Only now is it allowed to write through this chunk: before the call, both chunks refer to the
  // same bytes and the 'X' below would show up in the clone.
  one->unshareOne();
  EXPECT_NE(one->data(), clone->data());
  EXPECT_EQ(one->capacity(), cap);
  EXPECT_EQ(one->headroom(), 4u);
  one->writableData()[0] = 'X';
  EXPECT_EQ(text(*clone), "abc");
}

TEST(IoChunk, ReserveGrowsWithoutDisturbingClones) {
  struct Case {
    const char* name;
    std::size_t headroom, tailroom;  // of the starting buffer
    bool shared;
    std::size_t minHeadroom, minTailroom;
  };
  // The first case needs 8 + 2 spare bytes and has exactly 10, all in front, so shifting the
  // payload by 2 is enough. The shared variants must end up in a buffer of their own, since moving
  // or reallocating the old one would pull the bytes from under the clone.
  const Case cases[] = {
      {"moves inside the buffer", 10, 0, false, 8, 2},
      {"grows in place", 0, 0, false, 0, 500},
      {"grows into a new buffer", 0, 100, false, 64, 2000},
      {"shared: copied, clone untouched", 10, 0, true, 8, 2},
      {"shared: never reallocated", 0, 0, true, 0, 500},
  };
  const std::string payload(300, 'p');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoChunk b(IoChunk::COPY_BUFFER, payload.data(), payload.size(), c.headroom, c.tailroom);
    // Rounding of the capacity can leave more tailroom than was requested. Cutting it to the exact
    // figure makes each case start with the spare room its row names.
    b.trimWritableTail(b.tailroom() - c.tailroom);
    std::unique_ptr<IoChunk> clone;
    if (c.shared) clone = b.cloneOne();
    b.reserve(c.minHeadroom, c.minTailroom);
    EXPECT_GE(b.headroom(), c.minHeadroom);
    EXPECT_GE(b.tailroom(), c.minTailroom);
    EXPECT_EQ(text(b), payload);
    if (clone) {
      EXPECT_EQ(text(*clone), payload);
      EXPECT_NE(clone->data(), b.data());
      EXPECT_FALSE(b.isSharedOne());
    }
  }
  IoChunk b(IoChunk::CREATE, 8);
  // The two sizes add up to 2^63 without wrapping, which is still more than can be allocated, so
  // the call must throw and not try to grow.
  EXPECT_THROW(b.reserve(std::size_t{1} << 62, std::size_t{1} << 62), std::bad_alloc);
}

TEST(IoChunk, SplitTailIsWritableAndKeepsTheBufferAlive) {
  auto b = IoChunk::create(4096);
  std::memcpy(b->writableData(), "head", 4);
  b->append(4);
  // Turns the unused 4096 - 4 = 4092 bytes into a chunk of their own and takes them from the
  // original, whose tailroom becomes 0. Two chunks therefore never offer the same bytes for
  // writing.
  auto tail = b->maybeSplitTail();
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(b->tailroom(), 0u);
  EXPECT_EQ(tail->capacity(), 4092u);
  EXPECT_EQ(tail->data(), b->tail());
  // The tail has a record of its own with a count of 1, so its owner may write. Its hold on the
  // original shows up as a reference there instead.
  EXPECT_FALSE(tail->isSharedOne());
  EXPECT_TRUE(b->isSharedOne());  // the split tail holds a reference
  std::memcpy(tail->writableTail(), "room", 4);
  tail->append(4);
  // Splitting the split tail again refers to the original buffer, not to the tail.
  auto again = tail->maybeSplitTail();
  ASSERT_NE(again, nullptr);
  // The original, the first tail and the second tail make 3. The first tail's count stays 1, so it
  // can be destroyed without the second losing its memory.
  EXPECT_EQ(b->approximateShareCountOne(), 3u);
  EXPECT_EQ(tail->approximateShareCountOne(), 1u);
  // With both earlier chunks gone, the write below succeeds only if the last split keeps the
  // 4096-byte buffer alive.
  b.reset();
  tail.reset();
  std::memcpy(again->writableTail(), "more", 4);
  again->append(4);
  EXPECT_EQ(text(*again), "more");

  auto shared = IoChunk::create(100);
  auto other = shared->cloneOne();
  // No tail is split off when the buffer has another holder, since that holder could use the same
  // spare room. Wrapped memory is refused as well.
  EXPECT_EQ(shared->maybeSplitTail(), nullptr);
  char w[4];
  EXPECT_EQ(IoChunk::wrapBuffer(w, 4)->maybeSplitTail(), nullptr);
}

TEST(IoChunk, MoveToSsoString) {
  auto empty = IoChunk::create(10);
  EXPECT_TRUE(empty->moveToSsoString().empty());
  EXPECT_EQ(empty->buffer(), nullptr);

  Notices n;
  // 2000 bytes is above the combined limit, so the buffer is a separate allocation that the string
  // can take over as it is. The observer therefore sees one release and no free.
  auto taken = IoChunk::create(2000);
  std::memcpy(taken->writableData(), "take me", 7);
  taken->append(7);
  taken->sharedInfo()->addObserver(new CountingObserver(&n));
  const char* where = reinterpret_cast<const char*>(taken->data());
  sso_string s = taken->moveToSsoString();
  EXPECT_EQ(std::string_view(s.data(), s.size()), "take me");
  EXPECT_EQ(s.data(), where);  // no copy
  EXPECT_EQ(n.released, 1);
  EXPECT_EQ(n.freed, 0);
  EXPECT_EQ(taken->length(), 0u);

  // Three bytes of headroom mean the text does not begin where the buffer does, so the bytes end
  // up at a different address.
  auto withHeadroom = IoChunk::copyBuffer(std::string_view("abc"), 3, 1);
  const char* old = reinterpret_cast<const char*>(withHeadroom->data());
  s = withHeadroom->moveToSsoString();
  EXPECT_EQ(std::string_view(s.data(), s.size()), "abc");
  EXPECT_NE(s.data(), old);

  auto chain = chainOf({"x", std::string(300, 'y')});
  // The clone shares the chain's buffers, so moving the chain into a string must leave them intact
  // for it.
  auto keep = chain->clone();
  s = chain->moveToSsoString();
  EXPECT_EQ(std::string_view(s.data(), s.size()), "x" + std::string(300, 'y'));
  EXPECT_EQ(text(*keep), "x" + std::string(300, 'y'));
}

TEST(IoChunk, IovecsAndIteration) {
  auto chain = chainOf({"a", "", "bc", "def"});
  iovec exact[3];
  // Empty elements take up no iovec: four elements fill three entries with 1 + 2 + 3 = 6 bytes.
  EXPECT_EQ(chain->fillIov(exact, 3), std::make_pair(std::size_t{3}, std::size_t{6}));
  EXPECT_EQ(std::string(static_cast<char*>(exact[2].iov_base), exact[2].iov_len), "def");
  iovec tooFew[2];
  // With too few entries the result is {0, 0} rather than a partial list, so a caller cannot
  // mistake it for the whole chain.
  EXPECT_EQ(chain->fillIov(tooFew, 2), std::make_pair(std::size_t{0}, std::size_t{0}));
  auto iov = chain->getIov();
  EXPECT_EQ(iov.size(), 3u);
  std::vector<std::size_t> sizes;
  // Iterating over the chain, unlike filling iovecs, does visit the empty element.
  for (ByteRange r : *chain) sizes.push_back(r.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0, 2, 3}));
  std::string out = "<";
  chain->appendTo(out);
  EXPECT_EQ(out, "<abcdef");
}

TEST(IoChunk, MovesKeepTheirPlaceInTheChain) {
  IoChunk head(IoChunk::COPY_BUFFER, "h", 1);
  head.appendToChain(IoChunk::copyBuffer("1"));
  head.appendToChain(IoChunk::copyBuffer("2"));
  // The head is a stack object whose address its neighbours hold. A move has to redirect both
  // neighbours to the new object, or the ring would still point at the old one.
  IoChunk moved(std::move(head));
  EXPECT_EQ(text(moved), "h12");
  EXPECT_EQ(moved.next()->prev(), &moved);
  EXPECT_EQ(moved.prev()->next(), &moved);
  EXPECT_FALSE(head.isChained());
  IoChunk target(IoChunk::COPY_BUFFER, "old", 3);
  target.appendToChain(IoChunk::copyBuffer("gone"));
  // Assignment first has to let go of the target's own chain, here "old" and "gone", and then take
  // over the source's place in its ring.
  target = std::move(moved);
  EXPECT_EQ(text(target), "h12");
  IoChunk& alias = target;
  target = std::move(alias);  // self-assignment leaves it alone
  EXPECT_EQ(text(target), "h12");

  // Detaches the head from its ring and hands back the remaining elements as a chain of their own.
  auto rest = target.pop();
  EXPECT_EQ(text(target), "h");
  EXPECT_EQ(text(*rest), "12");
  auto middle = chainOf({"a", "b", "c", "d"});
  // Both ends are included, so "b" and "c" leave together, and "a" and "d" are joined to close the
  // gap.
  auto cut = middle->separateChain(middle->next(), middle->next()->next());
  EXPECT_EQ(text(*middle), "ad");
  EXPECT_EQ(text(*cut), "bc");
}

TEST(IoChunk, CompareAndHashIgnoreElementBoundaries) {
  struct Case {
    std::vector<std::string> left, right;
    int order;
  };
  // The order value is -1, 0 or 1 as in a byte-wise comparison, where a prefix sorts before the
  // longer text. Empty elements must not count as a difference or end the comparison early.
  const Case cases[] = {
      {{"abc"}, {"a", "bc"}, 0},
      {{"ab"}, {"abc"}, -1},
      {{"abd"}, {"a", "", "bc"}, 1},
      {{""}, {"", ""}, 0},
      {{"", "x"}, {""}, 1},
      {{"a", "b", "c"}, {"abc"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(*chainOf(c.left)) + " vs " + text(*chainOf(c.right)));
    auto l = chainOf(c.left), r = chainOf(c.right);
    EXPECT_EQ(IoChunkCompare()(*l, *r), c.order);
    EXPECT_EQ(IoChunkCompare()(*r, *l), -c.order);
    // Chunks that compare equal must hash alike, or a hash container would miss a key whose bytes
    // are split differently.
    if (c.order == 0) {
      EXPECT_EQ(IoChunkHash()(*l), IoChunkHash()(*r));
    }
  }
  EXPECT_NE(IoChunkHash()(*chainOf({"ab"})), IoChunkHash()(*chainOf({"ba"})));
  // The chain hash is the first half of the 128-bit hash of its bytes,
  // seeded (0, 0), however they are split (past one 192-byte buffer too).
  const std::string bytes(500, 'q');
  // Hash128 reads its two seeds from these variables and writes the halves of the result back into
  // them, so they must be set to 0 first. The pieces are 7 + 250 + 0 + 243 = 500 bytes.
  std::uint64_t h1 = 0, h2 = 0;
  hash::SpookyHashV2::Hash128(bytes.data(), bytes.size(), &h1, &h2);
  EXPECT_EQ(IoChunkHash()(*chainOf({bytes.substr(0, 7), bytes.substr(7, 250), "", bytes.substr(257)})), h1);
}

TEST(IoChunk, CloneCoalescedSharesWhenTheShapeAlreadyFits) {
  auto one = IoChunk::copyBuffer(std::string_view("abcd"), 4, 4);
  // Trims away any rounding, so the tailroom is exactly 4 and the following requests can be
  // compared with it.
  one->trimWritableTail(one->tailroom() - 4);
  auto same = one->cloneCoalesced();
  EXPECT_EQ(same->data(), one->data());
  auto smallerTail = one->cloneCoalescedWithHeadroomTailroom(4, 1);
  EXPECT_EQ(smallerTail->data(), one->data());  // a fresh buffer would round up to the same room
  // Eight bytes of headroom are more than the 4 available, so sharing is ruled out and the bytes
  // are copied into a new buffer.
  auto moreHead = one->cloneCoalescedWithHeadroomTailroom(8, 4);
  EXPECT_NE(moreHead->data(), one->data());
  EXPECT_EQ(moreHead->headroom(), 8u);
  EXPECT_EQ(text(*moreHead), "abcd");

  auto chain = chainOf({"ab", "cd"});
  IoChunk flat = chain->cloneCoalescedAsValue();
  EXPECT_FALSE(flat.isChained());
  EXPECT_EQ(text(flat), "abcd");
  EXPECT_EQ(chain->countChainElements(), 2u);
}

}  // namespace
}  // namespace drosk
