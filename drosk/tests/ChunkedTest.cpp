// The Chunked tables: geometry and growth sequences, explicit sizing, the
// spill and guest counters on crafted collisions, iteration order, copy and
// move, exception safety, and a differential run against
// std::unordered_map for each storage policy.
#include "drosk/container/Chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace drosk {
namespace {

using chunked_hash::detail::HashPair;

// A hasher whose value the key chooses: key bits give the hash directly.
struct DirectHash {
  using is_avalanching = std::true_type;
  // The key is returned unchanged, so a test can place an entry in a chosen chunk with a chosen
  // tag.
  std::size_t operator()(std::uint64_t k) const noexcept { return k; }
};
// A key whose hash is (tag << 56) | (id << 8): home chunk 0 in any table of
// up to 256 chunks, tag 0x80 | tag.
std::uint64_t collidingKey(std::uint64_t id, std::uint64_t tag = 5) { return (tag << 56) | (id << 8); }

// The counters are globals because the table holds its own functor objects, out of a test's reach.
// A test sets them to zero right before the operation it measures.
int g_hashCalls = 0;
int g_equalCalls = 0;
struct CountingHash {
  std::size_t operator()(std::uint64_t k) const noexcept {
    ++g_hashCalls;
    return std::hash<std::uint64_t>()(k);
  }
};
struct CountingEqual {
  bool operator()(std::uint64_t a, std::uint64_t b) const noexcept {
    ++g_equalCalls;
    return a == b;
  }
};

// Records the capacity whenever an insert has changed it, so the result is the growth sequence
// from the first allocation on. The keys i * 7919 + 1 are distinct, so each step really adds an
// entry.
template <class Map>
std::vector<std::size_t> capacitiesWhileInserting(std::size_t n) {
  Map m;
  std::vector<std::size_t> caps;
  for (std::size_t i = 0; i < n; ++i) {
    m.try_emplace(i * 7919 + 1);
    if (caps.empty() || caps.back() != m.capacity()) caps.push_back(m.capacity());
  }
  return caps;
}

TEST(Chunked, HashSplit) {
  using chunked_hash::detail::splitHash;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t h = rng();
    const HashPair a = splitHash<true>(h);
    // An avalanching hash is used as it is: the position is h itself and the tag is its top byte
    // with the high bit set, which keeps tags in 0x80 to 0xFF. A top byte of 0x05 gives 0x85.
    EXPECT_EQ(a.first, h);
    EXPECT_EQ(a.second, (h >> 56) | 0x80);
    std::uint8_t b[8];
    std::memcpy(b, &h, 8);
    // Other hashes are mixed first. The CRC-32C of the eight hash bytes, started from 0, is added
    // to the position, and its top byte supplies the tag.
    const std::uint32_t c = detail::crc32c_sw(b, 8, 0);
    const HashPair m = splitHash<false>(h);
    EXPECT_EQ(m.first, h + c);
    EXPECT_EQ(m.second, (c >> 24) | 0x80);
  }
}

TEST(Chunked, TableObjectIsThreeWords) {
  EXPECT_EQ(sizeof(ChunkedNodeMap<std::string, std::string>), 24U);
  EXPECT_EQ(sizeof(ChunkedFastSet<const void*>), 24U);
  EXPECT_EQ(sizeof(ChunkedVectorMap<std::string, unsigned>), 24U);
}

TEST(Chunked, GrowthSequencesPerGeometry) {
  // A single chunk grows through 2, 6 and 14 entries. From two chunks on, each counts for 12, so
  // that probing keeps some free slots: 2 * 12 = 24, 4 * 12 = 48. The vector geometry counts 10
  // per chunk instead, giving 20, 40, 80.
  const std::vector<std::size_t> fourteen{2, 6, 14, 24, 48, 96, 192};
  const std::vector<std::size_t> twelve{2, 6, 12, 20, 40, 80, 160};
  EXPECT_EQ((capacitiesWhileInserting<ChunkedNodeMap<std::uint64_t, int>>(150)), fourteen);
  EXPECT_EQ((capacitiesWhileInserting<ChunkedFastMap<std::uint32_t, std::uint32_t>>(150)), fourteen);
  EXPECT_EQ((capacitiesWhileInserting<ChunkedVectorMap<std::uint64_t, int>>(150)), twelve);
  // The growth happens on the insert that finds the table full.
  ChunkedNodeMap<std::uint64_t, int> m;
  // Fourteen entries fill the single chunk without growing it. The fifteenth finds it full and
  // moves the table to two chunks.
  for (std::uint64_t i = 0; i < 14; ++i) m.try_emplace(i);
  EXPECT_EQ(m.capacity(), 14U);
  m.try_emplace(99);
  EXPECT_EQ(m.table().chunkCount(), 2U);
  EXPECT_EQ(m.capacity(), 24U);
}

TEST(Chunked, SmallTablesAllocateShort) {
  ChunkedFastSet<const void*> s;
  EXPECT_EQ(s.table().allocatedBytes(), 0U);
  EXPECT_FALSE(s.table().hasStorage());
  int x[20];
  // A chunk is a 16-byte header followed by 8-byte pointers, cut to the capacity while there is
  // one chunk. One entry needs capacity 2, so 16 + 2 * 8 = 32 bytes; three need capacity 6 and 64
  // bytes; seven need 14 and 128. Fifteen need two full chunks, 256 bytes.
  const std::vector<std::pair<int, std::size_t>> steps{{1, 32}, {3, 64}, {7, 128}, {15, 256}};
  int inserted = 0;
  for (auto [n, bytes] : steps) {
    while (inserted < n) s.insert(&x[inserted++]);
    EXPECT_EQ(s.table().allocatedBytes(), bytes) << n;
  }
  // Vector: one chunk of capacity 2 with 24-byte values is 24 + 2 * 24 bytes.
  ChunkedFastMap<std::string_view, std::uint16_t> v;
  v.try_emplace("a", 1);
  EXPECT_EQ(v.table().allocatedBytes(), 72U);
}

TEST(Chunked, ChunkCountAndScale) {
  using T14 = ChunkedNodeMap<std::uint64_t, int>::Table;
  using T12 = ChunkedVectorMap<std::uint64_t, int>::Table;
  struct Case {
    bool twelve;
    std::size_t desired;
    bool exactSingle, exactMulti;
    std::size_t chunks, scale;
  };
  // For 14-slot tables with several chunks, scale is the capacity per chunk: 33 entries need 4
  // chunks of 12. For 12-slot tables up to 4096 chunks it is the whole capacity, so 13 gives 20.
  // With 8192 chunks it covers one group of 4096: an exact request for 40961 is split over two
  // groups and rounded up to 20481 each, which makes 40962.
  const Case cases[] = {
      {false, 1, false, false, 1, 2},  {false, 3, false, false, 1, 6},
      {false, 7, false, false, 1, 14}, {false, 5, true, false, 1, 5},
      {false, 15, false, false, 2, 12}, {false, 33, false, false, 4, 12},
      {false, 20, true, true, 2, 12},  {true, 12, false, false, 1, 12},
      {true, 13, false, false, 2, 20}, {true, 20, true, true, 2, 20},
      {true, 41, false, false, 8, 80}, {true, 41, true, true, 8, 41},
      {true, 40961, false, false, 8192, 40960}, {true, 40961, true, true, 8192, 20481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.twelve << " " << c.desired);
    auto r = c.twelve ? T12::computeChunkCountAndScale(c.desired, c.exactSingle, c.exactMulti)
                      : T14::computeChunkCountAndScale(c.desired, c.exactSingle, c.exactMulti);
    EXPECT_EQ(r.first, c.chunks);
    EXPECT_EQ(r.second, c.scale);
  }
  EXPECT_THROW(T14::computeChunkCountAndScale(std::size_t{1} << 56, false, false), std::bad_alloc);
  // The vector geometry stops between 2^31 and 2^32 entries. The accepted request for 2^31 gives
  // 2^28 chunks, which are 65536 groups of 4096, and 65536 * 32768 is 2^31 again.
  EXPECT_THROW(T12::computeChunkCountAndScale(std::size_t{1} << 32, true, true), std::bad_alloc);
  EXPECT_EQ(T12::computeChunkCountAndScale(std::size_t{1} << 31, true, true),
            (std::pair<std::size_t, std::size_t>{std::size_t{1} << 28, 32768}));
}

TEST(Chunked, ReserveSizesExactlyWhenFarAbove) {
  {
    ChunkedNodeMap<std::uint64_t, int> m;
    // An empty table takes the requested capacity exactly, without rounding 5 up to the growth
    // step 6.
    m.reserve(5);
    EXPECT_EQ(m.capacity(), 5U);
    EXPECT_EQ(m.table().chunkCount(), 1U);
  }
  {
    ChunkedNodeMap<std::uint64_t, int> m;
    m.reserve(14);
    // 20 is more than an eighth above 14, so exact sizing is tried, but with several chunks the
    // 14-slot geometry has just whole steps of 12 per chunk. The result is 24, while the vector
    // table below can hold exactly 20.
    m.reserve(20);
    EXPECT_EQ(m.table().chunkCount(), 2U);
    EXPECT_EQ(m.capacity(), 24U);
  }
  {
    ChunkedVectorMap<std::uint64_t, int> m;
    m.reserve(20);
    EXPECT_EQ(m.table().chunkCount(), 2U);
    EXPECT_EQ(m.capacity(), 20U);
  }
  {
    // Just above the capacity (by up to an eighth): the growth geometry.
    ChunkedNodeMap<std::uint64_t, int> m;
    m.reserve(8);
    m.try_emplace(1);
    // The capacity is 8 and an eighth of it is 1, so 9 still counts as just above. The table goes
    // to the next growth step, 14, and a run of reserves that each ask for one more does not
    // rehash every time.
    m.reserve(9);
    EXPECT_EQ(m.capacity(), 14U);
    m.reserve(14);  // not above the capacity: nothing
    EXPECT_EQ(m.capacity(), 14U);
  }
  {
    ChunkedNodeMap<std::uint64_t, int> m;
    for (std::uint64_t i = 0; i < 90; ++i) m.try_emplace(i);
    for (std::uint64_t i = 10; i < 90; ++i) m.erase(i);
    // Erasing 80 of the 90 entries frees no chunks; it takes the reserve below to shrink the table
    // to its 10 entries.
    ASSERT_EQ(m.table().chunkCount(), 8U);
    m.reserve(0);  // at or below the size: shrink to fit
    EXPECT_EQ(m.table().chunkCount(), 1U);
    EXPECT_EQ(m.capacity(), 10U);
    // Shrinking moves the entries into a new chunk, so each survivor is looked up again.
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_TRUE(m.contains(i)) << i;
    for (std::uint64_t i = 0; i < 10; ++i) m.erase(i);
    m.reserve(0);
    EXPECT_FALSE(m.table().hasStorage());
  }
  {
    ChunkedNodeMap<std::uint64_t, int> m;
    m.try_emplace(1);
    EXPECT_THROW(m.reserve(std::size_t{1} << 56), std::bad_alloc);
    // The size is refused before the table is touched, so the old capacity and entry remain.
    EXPECT_EQ(m.capacity(), 2U);
    EXPECT_TRUE(m.contains(1));
    ChunkedVectorMap<std::uint64_t, int> v;
    EXPECT_THROW(v.reserve(std::size_t{1} << 32), std::bad_alloc);
    EXPECT_FALSE(v.table().hasStorage());
  }
}

TEST(Chunked, ClearKeepsSmallStorageOnly) {
  ChunkedNodeMap<std::uint64_t, int> m;
  for (std::uint64_t i = 0; i < 90; ++i) m.try_emplace(i);
  ASSERT_EQ(m.capacity(), 96U);
  m.clear();
  // Eight chunks are kept for reuse and just emptied, so begin must already equal end. The 16
  // chunks reached below are released instead.
  EXPECT_EQ(m.capacity(), 96U);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_FALSE(m.contains(5));
  for (std::uint64_t i = 0; i < 180; ++i) m.try_emplace(i);
  ASSERT_EQ(m.table().chunkCount(), 16U);
  m.clear();
  EXPECT_EQ(m.capacity(), 0U);
  EXPECT_FALSE(m.table().hasStorage());
}

using CollidingMap = ChunkedNodeMap<std::uint64_t, int, DirectHash>;

TEST(Chunked, FifteenthCollidingKeySpillsOneStepAndErasingRestoresCounters) {
  CollidingMap m;
  // 48 entries at 12 per chunk make 4 chunks, so the low two bits of a hash choose the home chunk.
  m.reserve(48);
  ASSERT_EQ(m.table().chunkCount(), 4U);
  // These keys share home chunk 0 and fill its 14 slots, so nothing has spilled yet.
  for (std::uint64_t i = 0; i < 14; ++i) m.try_emplace(collidingKey(i), int(i));
  const auto& t = m.table();
  EXPECT_EQ(t.chunk(0).outboundOverflowCount(), 0U);
  const std::uint64_t fifteenth = collidingKey(14);
  m.try_emplace(fifteenth, 14);
  // The probe step is twice the tag plus one. Tag 0x85 is 133, so the step is 267, and 267 & 3
  // puts the spilled entry in chunk 3. An odd step visits each chunk of a power-of-two table
  // before repeating.
  const std::size_t step = 2 * (0x80 | 5) + 1;
  const std::size_t landed = step & 3;
  // A spill is counted twice: in the full chunk the search passed through, which tells lookups to
  // go on, and in the chunk that took the guest. Erasing the guest must undo both.
  EXPECT_EQ(t.chunk(0).outboundOverflowCount(), 1U);
  EXPECT_EQ(t.chunk(landed).hostedOverflowCount(), 1U);
  EXPECT_EQ(m.find(fifteenth)->second, 14);
  EXPECT_EQ(m.erase(fifteenth), 1U);
  EXPECT_EQ(t.chunk(0).outboundOverflowCount(), 0U);
  EXPECT_EQ(t.chunk(landed).hostedOverflowCount(), 0U);
  // Erasing an entry at home changes no counter even when its chunk has
  // guests.
  m.try_emplace(fifteenth, 14);
  // The low bits are `landed`, so this key's home is the chunk that already holds the guest. Its
  // tag is 0x89, which tells it apart from the guest's 0x85.
  m.try_emplace(collidingKey(landed, 9) | landed, 99);  // at home in `landed`
  m.erase(collidingKey(landed, 9) | landed);
  EXPECT_EQ(t.chunk(landed).hostedOverflowCount(), 1U);
  EXPECT_EQ(t.chunk(0).outboundOverflowCount(), 1U);
}

TEST(Chunked, SaturatedSpillCountStaysAndLookupsKeepProbing) {
  CollidingMap m;
  // 400 entries at 12 per chunk need 34 chunks, rounded up to the power of two 64, so the inserts
  // below do not grow the table and reset the counts.
  m.reserve(400);
  ASSERT_EQ(m.table().chunkCount(), 64U);
  const std::uint64_t n = 14 + 270;
  for (std::uint64_t i = 0; i < n; ++i) m.try_emplace(collidingKey(i), int(i));
  // 270 entries spill from chunk 0, but its count stops at 254.
  EXPECT_EQ(m.table().chunk(0).outboundOverflowCount(), 254U);
  // This removes 269 of the 270 spilled entries. Once saturated, the count no longer says how many
  // remain, so it must not go down: counting 269 erasures from 254 would reach 0 early and hide
  // the last spilled entry.
  for (std::uint64_t i = 14; i < n - 1; ++i) m.erase(collidingKey(i));
  EXPECT_EQ(m.table().chunk(0).outboundOverflowCount(), 254U);
  EXPECT_EQ(m.find(collidingKey(n - 1))->second, int(n - 1));
  // Chunk 0 will never again report that nothing spilled from it, yet a search for an absent key
  // must still end.
  EXPECT_EQ(m.find(collidingKey(n + 5)), m.end());
  for (std::uint64_t i = 0; i < 14; ++i) EXPECT_TRUE(m.contains(collidingKey(i)));
}

TEST(Chunked, FindWithOneEntryComparesWithoutHashing) {
  ChunkedNodeMap<std::uint64_t, int, CountingHash, CountingEqual> m;
  m.try_emplace(7, 1);
  g_hashCalls = g_equalCalls = 0;
  EXPECT_NE(m.find(7), m.end());
  EXPECT_EQ(m.find(8), m.end());
  // With one entry a direct key comparison settles the answer, so the hasher is not called,
  // whether the key is present or not.
  EXPECT_EQ(g_hashCalls, 0);
  EXPECT_EQ(g_equalCalls, 2);
  // Empty tables, with or without storage, answer without probing.
  m.erase(7);
  g_hashCalls = g_equalCalls = 0;
  EXPECT_EQ(m.find(7), m.end());
  EXPECT_EQ(g_equalCalls, 0);
  // A present key inserts nothing and uses no argument.
  m.try_emplace(7, 1);
  std::string s = "kept";
  ChunkedNodeMap<std::uint64_t, std::string> ms;
  ms.try_emplace(1, "a");
  // std::move is only a cast; the string loses its content just when an entry is built from it.
  // The key exists, so the argument must stay intact.
  EXPECT_FALSE(ms.try_emplace(1, std::move(s)).second);
  EXPECT_EQ(s, "kept");
}

TEST(Chunked, VectorEraseMovesTheLastEntryAndHashesOnlyIt) {
  ChunkedVectorMap<std::string, int> m;
  m.try_emplace("a", 1);
  m.try_emplace("b", 2);
  m.try_emplace("c", 3);
  std::vector<std::string> order;
  for (auto& [k, v] : m) order.push_back(k);
  // Values lie in one dense array in insertion order, and iteration runs from the last to the
  // first.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  // Erasing index 0 moves the last value, "c", into the gap, so the array becomes c, b and
  // iteration yields b, c. The slot that pointed to "c" must be updated too, which the lookup
  // below checks.
  m.erase(m.find("a"));
  EXPECT_EQ(m.table().values()[0].first, "c");
  order.clear();
  for (auto& [k, v] : m) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(m.find("c")->second, 3);

  ChunkedVectorMap<std::uint64_t, int, CountingHash> h;
  for (std::uint64_t i = 0; i < 5; ++i) h.try_emplace(i, int(i));
  auto it = h.find(std::uint64_t{1});
  // The find above has already hashed its key, so the counter is reset here to measure the erase
  // alone.
  g_hashCalls = 0;
  h.erase(it);
  EXPECT_EQ(g_hashCalls, 1) << "hashes";  // the moved last key only
  g_hashCalls = 0;
  h.erase(h.find(std::uint64_t{3}));  // the last value now (4 moved into index 1): moves nothing
  EXPECT_EQ(g_hashCalls, 1);           // the find
  EXPECT_EQ(h.size(), 3U);
}

TEST(Chunked, BeginPositionFollowsErasure) {
  ChunkedFastSet<const void*> s;
  int x[30];
  for (int& e : x) s.insert(&e);
  while (!s.empty()) {
    // The pointers are read out before the erase, since it invalidates the iterator to the erased
    // entry. The former second entry must then be the first, whether it sits in the same chunk or
    // another.
    const void* first = *s.begin();
    const void* second = s.size() > 1 ? *std::next(s.begin()) : nullptr;
    s.erase(first);
    if (second) {
      EXPECT_EQ(*s.begin(), second);
    }
  }
  EXPECT_EQ(s.table().beginPosWord(), 0U);
}

TEST(Chunked, OneChunkRehashPacksSlotsInOrder) {
  ChunkedNodeMap<std::uint64_t, int> m;
  m.reserve(6);
  for (std::uint64_t i = 0; i < 6; ++i) m.try_emplace(i, int(i));
  // The erasures leave holes at two slots. The rehash into a larger single chunk closes them: the
  // four survivors take slots 0 to 3, mask 0xF, and keep their iteration order.
  m.erase(std::uint64_t{1});
  m.erase(std::uint64_t{3});
  std::vector<std::uint64_t> before;
  for (auto& e : m) before.push_back(e.first);
  m.reserve(14);
  std::vector<std::uint64_t> after;
  for (auto& e : m) after.push_back(e.first);
  EXPECT_EQ(before, after);
  EXPECT_EQ(m.table().chunk(0).occupiedMask(), 0xFU);
}

TEST(Chunked, CopyUsesTheGeometryOfItsSize) {
  ChunkedNodeMap<std::uint64_t, std::string> m;
  for (std::uint64_t i = 0; i < 1000; ++i) m.try_emplace(i, std::to_string(i));
  // The source keeps the many chunks it needed for 1000 entries, but a copy is sized for the 40
  // that are left: 4 chunks of 12.
  for (std::uint64_t i = 40; i < 1000; ++i) m.erase(i);
  ChunkedNodeMap<std::uint64_t, std::string> copy(m);
  EXPECT_EQ(copy.table().chunkCount(), 4U);
  EXPECT_EQ(copy.capacity(), 48U);
  EXPECT_EQ(copy, m);
  ChunkedNodeMap<std::uint64_t, std::string> small;
  small.reserve(14);
  for (std::uint64_t i = 0; i < 10; ++i) small.try_emplace(i, "v");
  const ChunkedNodeMap<std::uint64_t, std::string> smallCopy(small);
  EXPECT_EQ(smallCopy.capacity(), 14U);
  // Copies keep every spill count: an entry that overflowed from chunk 0
  // into a higher chunk stays reachable.
  CollidingMap c;
  c.reserve(48);
  // The fifteenth key lives outside its home chunk. If the copy dropped the spill count of chunk
  // 0, a lookup would stop there and miss it.
  for (std::uint64_t i = 0; i < 15; ++i) c.try_emplace(collidingKey(i), int(i));
  CollidingMap cc(c);
  for (std::uint64_t i = 0; i < 15; ++i) EXPECT_TRUE(cc.contains(collidingKey(i))) << i;
  ChunkedVectorMap<std::uint64_t, std::string> v;
  for (std::uint64_t i = 0; i < 300; ++i) v.try_emplace(i, std::to_string(i));
  for (std::uint64_t i = 20; i < 300; ++i) v.erase(i);
  ChunkedVectorMap<std::uint64_t, std::string> vc(v);
  EXPECT_EQ(vc, v);
  EXPECT_EQ(vc.capacity(), 20U);
}

TEST(Chunked, MoveStealsAndSelfAssignmentKeeps) {
  // The second "k" is ignored, as the first entry of an equal key wins.
  ChunkedNodeMap<std::string, std::string> a{{"k", "v"}, {"k", "second"}, {"x", "y"}};
  EXPECT_EQ(a.size(), 2U);
  EXPECT_EQ(a.at(std::string("k")), "v");
  auto& self = a;
  // Assigning a table to itself must not release the storage it is about to take over or copy
  // from.
  a = std::move(self);
  a = self;
  EXPECT_EQ(a.size(), 2U);
  ChunkedNodeMap<std::string, std::string> b(std::move(a));
  EXPECT_EQ(b.size(), 2U);
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.table().hasStorage());
  // Lookups by view and by string agree.
  EXPECT_EQ(b.find(std::string_view("x"))->second, "y");
  EXPECT_EQ(*get_ptr(b, std::string("x")), "y");
  EXPECT_EQ(get_ptr(b, std::string("nope")), nullptr);
}

TEST(Chunked, MapsEqualComparesMappedValues) {
  // The two maps are filled in opposite order, so equality must look keys up and not compare
  // iteration sequences.
  ChunkedNodeMap<std::string, std::string> a{{"a", "1"}, {"b", "2"}}, b{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(a, b);
  b["a"] = "x";
  EXPECT_FALSE(a == b);
  EXPECT_EQ((ChunkedNodeMap<std::string, std::string>()), (ChunkedNodeMap<std::string, std::string>()));
  b.erase(std::string("b"));
  EXPECT_FALSE(a == b);
}

TEST(Chunked, NodeReferencesSurviveRehash) {
  ChunkedNodeMap<std::uint64_t, std::string> m;
  // Each entry of a node map has its own allocation, and a rehash moves just the pointers to them.
  // The reference must therefore stay valid while the table grows to 5000 entries.
  std::string& first = m[0];
  first = "first";
  for (std::uint64_t i = 1; i < 5000; ++i) m[i] = "x";
  EXPECT_EQ(&first, &m[0]);
  EXPECT_EQ(first, "first");
}

TEST(Chunked, FastStorageChoice) {
  using Small = ChunkedFastMap<std::uint32_t, const void*>;  // 16-byte pairs
  using Large = ChunkedFastMap<std::string_view, int>;       // 24-byte pairs
  static_assert(!Small::kIsVector);
  // The sizes follow from a 16-byte header and the slots: 14 pairs of 16 bytes make 16 + 224 =
  // 240, padded to 256 in this layout, 14 pointers make 128, and 12 four-byte indices make 64.
  static_assert(sizeof(Small::Table::Chunk) == 256);
  static_assert(Large::kIsVector);
  static_assert(!ChunkedFastSet<const void*>::kIsVector);
  static_assert(sizeof(ChunkedFastSet<const void*>::Table::Chunk) == 128);
  static_assert(sizeof(ChunkedVectorMap<int, int>::Table::Chunk) == 64);
  Small s;
  for (std::uint32_t i = 0; i < 100; ++i) s.try_emplace(i, &s);
  EXPECT_EQ(s.size(), 100U);
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(s.find(i)->second, &s);
}

// ---- exception safety ----

struct Snapshot {
  std::size_t size, capacity;
  std::vector<std::uint8_t> headers;
};
template <class Map>
Snapshot snapshot(const Map& m) {
  Snapshot s{m.size(), m.capacity(), {}};
  if (m.table().hasStorage()) {
    for (std::size_t i = 0; i < m.table().chunkCount(); ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&m.table().chunk(i));
      // The first 16 bytes of a chunk hold its tags and counters. Comparing them also reveals a
      // failed operation that restored the size but left a stale tag or spill count.
      s.headers.insert(s.headers.end(), p, p + 16);
    }
  }
  return s;
}
void expectSame(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.capacity, b.capacity);
  EXPECT_EQ(a.headers, b.headers);
}

int g_live = 0;
// -1 never throws, 0 throws on the next construction, and a positive k lets k constructions pass
// first.
int g_throwAfter = -1;  // copies and constructions until one throws
struct Fragile {
  int v;
  explicit Fragile(int x) : v(x) {
    // The tick comes before the count goes up: an object whose constructor throws is never
    // destroyed, so counting it first would leave g_live too high.
    tick();
    ++g_live;
  }
  // Declaring this constructor suppresses the implicit move, so moving a Fragile also copies it
  // and can throw.
  Fragile(const Fragile& o) : v(o.v) {
    tick();
    ++g_live;
  }
  ~Fragile() { --g_live; }
  bool operator==(const Fragile& o) const { return v == o.v; }
  static void tick() {
    if (g_throwAfter == 0) throw std::runtime_error("injected");
    if (g_throwAfter > 0) --g_throwAfter;
  }
};

template <class Map>
void fragileInsertAndCopy() {
  g_live = 0;
  g_throwAfter = -1;
  {
    Map m;
    // The 100 keys use 40 ids and the tags 0 to 2 and share home chunk 0, so failures are injected
    // into a table with long probe chains and raised spill counts.
    for (std::uint64_t i = 0; i < 100; ++i) m.try_emplace(collidingKey(i % 40, i / 40), int(i));
    const Snapshot before = snapshot(m);
    for (std::uint64_t i = 100; i < 140; ++i) {
      g_throwAfter = 0;
      // These tags, 9 and 10, are not in the map, so the insert gets as far as building the value
      // before it fails. The slot and counters it has claimed must be given back.
      EXPECT_THROW(m.try_emplace(collidingKey(i % 40, i / 40 + 7), int(i)), std::runtime_error);
      g_throwAfter = -1;
      if (m.size() < m.capacity()) expectSame(before, snapshot(m));
    }
    EXPECT_EQ(g_live, 100);
    // The copy fails after k values, at the start or partway through. With k = 37 the 37 finished
    // copies must be destroyed, which brings the live count back to 100.
    for (int k : {0, 1, 37, 80}) {
      g_throwAfter = k;
      EXPECT_THROW(Map copy(m), std::runtime_error);
      g_throwAfter = -1;
      EXPECT_EQ(g_live, 100);
    }
    Map copy(m);
    EXPECT_EQ(copy, m);
  }
  EXPECT_EQ(g_live, 0);
}

TEST(Chunked, ThrowingConstructionAndCopyLeaveNoTrace) {
  fragileInsertAndCopy<ChunkedNodeMap<std::uint64_t, Fragile, DirectHash>>();
  fragileInsertAndCopy<ChunkedVectorMap<std::uint64_t, Fragile, DirectHash>>();
}

struct ThrowingHash {
  std::size_t operator()(std::uint64_t k) const {
    if (k == 666) throw std::runtime_error("hash");
    return std::hash<std::uint64_t>()(k);
  }
};

TEST(Chunked, ThrowingHasherLeavesTheMapUnchanged) {
  ChunkedNodeMap<std::uint64_t, int, ThrowingHash> m;
  // Fourteen entries fill the table, so inserting 666 would also need to grow it. An unchanged
  // capacity shows that the hash is computed before anything is changed.
  for (std::uint64_t i = 0; i < 14; ++i) m.try_emplace(i, 1);
  const Snapshot before = snapshot(m);
  EXPECT_THROW(m.try_emplace(666, 1), std::runtime_error);
  EXPECT_THROW(m.find(666), std::runtime_error);
  EXPECT_THROW(m.erase(std::uint64_t{666}), std::runtime_error);
  expectSame(before, snapshot(m));
}

// -1 puts no limit on allocations, 0 makes the next one fail, and a positive value is the number
// still allowed.
int g_allocsLeft = -1;
template <class T>
struct LimitedAllocator {
  using value_type = T;
  LimitedAllocator() = default;
  // The table allocates its own types, not T, so the allocator must convert from one element type
  // to another, and instances of different types must compare equal.
  template <class U>
  LimitedAllocator(const LimitedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (g_allocsLeft == 0) throw std::bad_alloc();
    if (g_allocsLeft > 0) --g_allocsLeft;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const LimitedAllocator<U>&) const { return true; }
};

template <class Map>
void allocationFailureKeepsTable() {
  Map m;
  std::uint64_t n = 0;
  while (n < 12 || m.size() < m.capacity()) m.try_emplace(n, std::to_string(n)), ++n;
  // The loop stops at a full table, 14 entries for nodes and 12 for vectors, so the next insert
  // has to grow and fails on its first allocation.
  const Snapshot before = snapshot(m);
  g_allocsLeft = 0;
  EXPECT_THROW(m.try_emplace(std::uint64_t{100}, "x"), std::bad_alloc);
  EXPECT_THROW(m.reserve(1000), std::bad_alloc);
  g_allocsLeft = -1;
  expectSame(before, snapshot(m));
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(m.find(i)->second, std::to_string(i));
  // Room left: the node allocation itself fails.
  if (!Map::kIsVector) {
    // Erasing one entry makes room, so this insert needs no new chunks and can fail just on its
    // node. Vector tables are left out because they allocate nothing per entry.
    m.erase(std::uint64_t{0});
    const Snapshot roomy = snapshot(m);
    g_allocsLeft = 0;
    EXPECT_THROW(m.try_emplace(std::uint64_t{100}, "x"), std::bad_alloc);
    g_allocsLeft = -1;
    expectSame(roomy, snapshot(m));
  }
}

TEST(Chunked, AllocationFailureLeavesTheTableAsItWas) {
  allocationFailureKeepsTable<ChunkedNodeMap<std::uint64_t, std::string, void, void,
                                             LimitedAllocator<int>>>();
  allocationFailureKeepsTable<ChunkedVectorMap<std::uint64_t, std::string, void, void,
                                               LimitedAllocator<int>>>();
}

// ---- stepping back from end() ----

// Walking back from end() to begin() meets the entries of a forward walk in
// reverse, and --end() is the last entry a forward walk meets.
template <class Map>
void expectBackwardWalkMirrorsForward(const Map& m) {
  // Addresses are collected rather than values, so the two walks must meet the very same entries.
  std::vector<const typename Map::value_type*> forward, backward;
  for (const auto& v : m) forward.push_back(&v);
  // The size check ends a faulty walk that never meets begin() one step after it has seen too many
  // entries.
  for (auto it = m.end(); it != m.begin() && backward.size() <= m.size();) backward.push_back(&*--it);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
  if (!m.empty()) {
    EXPECT_EQ(&*std::prev(m.end()), forward.back());
  }
}

template <class Map>
void decrementFromEnd() {
  static_assert(std::bidirectional_iterator<typename Map::iterator>);
  static_assert(std::bidirectional_iterator<typename Map::const_iterator>);
  Map m;
  {
    SCOPED_TRACE("never allocated");
    expectBackwardWalkMirrorsForward(m);
  }
  for (std::uint64_t k = 0; k < 40; ++k) m.try_emplace(k * 7919);
  {
    SCOPED_TRACE("filled");
    expectBackwardWalkMirrorsForward(m);
    auto last = m.end();
    --last;
    EXPECT_EQ(&*last, &*std::prev(m.end()));
    auto copy = last--;
    // The postfix form returns the old position, so one step forward from the new one leads back
    // to it.
    EXPECT_EQ(std::next(last), copy);
  }
  // The entry a forward walk meets last, one in the middle, the first.
  m.erase(std::prev(m.end()));
  m.erase(std::next(m.begin(), 10));
  m.erase(m.begin());
  {
    SCOPED_TRACE("after erase");
    EXPECT_EQ(m.size(), 37u);
    expectBackwardWalkMirrorsForward(m);
  }
  while (!m.empty()) m.erase(std::prev(m.end()));
  SCOPED_TRACE("emptied, storage kept");
  // Storage that remains after the last erase must still give begin() equal to end(), or the walk
  // would step back into nothing.
  expectBackwardWalkMirrorsForward(m);
}

// The requires expression turns an iterator without -- into false instead of a compile error, so
// its absence can be asserted.
template <class Map>
constexpr bool kStepsBack = requires(typename Map::iterator it) { --it; };

TEST(Chunked, VectorKindsStepBackFromEnd) {
  decrementFromEnd<ChunkedVectorMap<std::uint64_t, std::string>>();
  decrementFromEnd<ChunkedVectorSet<std::uint64_t>>();
  decrementFromEnd<ChunkedFastMap<std::uint64_t, std::string>>();
  static_assert(ChunkedFastMap<std::uint64_t, std::string>::kIsVector);
  // Slot tables walk forward only: stepping back does not compile.
  static_assert(!kStepsBack<ChunkedNodeMap<std::uint64_t, std::string>>);
  static_assert(!kStepsBack<ChunkedValueMap<std::uint64_t, std::uint64_t>>);
  static_assert(!kStepsBack<ChunkedFastMap<std::uint64_t, std::uint64_t>>);
  static_assert(!kStepsBack<ChunkedFastSet<const void*>>);
}

// ---- differential ----

template <class Map>
void differential(unsigned seed) {
  std::mt19937_64 rng(seed);
  Map m;
  std::unordered_map<std::uint64_t, std::uint64_t> ref;
  for (int step = 0; step < 20000; ++step) {
    // The first half draws from 3000 keys and builds up the table; the second draws from 300, so
    // operations hit existing keys much more often.
    const std::uint64_t key = rng() % (step < 10000 ? 3000 : 300);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const bool inserted = m.try_emplace(key, key * 3).second;
        ASSERT_EQ(inserted, ref.try_emplace(key, key * 3).second);
        break;
      }
      case 3:
      case 4: {
        ASSERT_EQ(m.erase(key), ref.erase(key));
        break;
      }
      case 5: {
        auto it = m.find(key);
        auto r = ref.find(key);
        ASSERT_EQ(it == m.end(), r == ref.end());
        if (r != ref.end()) {
          ASSERT_EQ(it->second, r->second);
          // Half of the found entries are erased through the iterator, a different path from
          // erasing by key.
          if (rng() % 2) {
            m.erase(it);
            ref.erase(r);
          }
        }
        break;
      }
      case 6:
        if (rng() % 50 == 0) {
          // Copying and moving back keeps the contents but rebuilds the layout, so later steps run
          // on a table that was not grown by inserts. The reserve below likewise grows or shrinks
          // the table without changing the reference.
          Map copy(m);
          m = std::move(copy);
        } else if (rng() % 50 == 0) {
          m.reserve(rng() % 100);
        } else if (rng() % 200 == 0) {
          m.clear();
          ref.clear();
        }
        break;
      default:
        // A missing key starts from a value-initialized 0, so both maps then hold 1 for it.
        m[key] += 1;
        ref[key] += 1;
    }
    ASSERT_EQ(m.size(), ref.size());
  }
  std::map<std::uint64_t, std::uint64_t> a(ref.begin(), ref.end()), b;
  // The emplace fails on a repeated key, so this also proves that iteration visits no key twice.
  // Sorting both sides removes the difference in order.
  for (auto& [k, v] : m) ASSERT_TRUE(b.emplace(k, v).second);
  EXPECT_EQ(a, b);
}

TEST(Chunked, DifferentialAgainstStdUnorderedMap) {
  for (unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    differential<ChunkedNodeMap<std::uint64_t, std::uint64_t>>(seed);
    differential<ChunkedFastMap<std::uint64_t, std::uint64_t>>(seed);
    differential<ChunkedVectorMap<std::uint64_t, std::uint64_t>>(seed);
    // These keys are below 3000, so their top byte is 0 and each entry has the tag 0x80. Tags then
    // filter out nothing, and key comparison has to decide each match.
    differential<ChunkedNodeMap<std::uint64_t, std::uint64_t, DirectHash>>(seed);
  }
}

}  // namespace
}  // namespace drosk

namespace drosk {
namespace {

// The instances this library and its users declare, with their key kinds.
TEST(Chunked, InstancesUsedAcrossTheLibrary) {
  // Name-to-value and value-to-name halves of an enum cache, sized exactly.
  ChunkedFastMap<std::string_view, unsigned short> byName;
  ChunkedFastMap<unsigned short, std::string_view> byValue;
  static_assert(decltype(byName)::kIsVector && decltype(byValue)::kIsVector);
  // Three slots are reserved exactly, and the three inserts must fit without growth, as the second
  // capacity check confirms.
  byName.reserve(3);
  byValue.reserve(3);
  EXPECT_EQ(byName.capacity(), 3U);
  const std::string_view names[] = {"RED", "GREEN", "BLUE"};
  for (unsigned short i = 0; i < 3; ++i) {
    byName.try_emplace(names[i], i);
    byValue.try_emplace(i, names[i]);
  }
  EXPECT_EQ(byName.find(std::string("GREEN"))->second, 1);
  EXPECT_EQ(byValue.find(static_cast<unsigned short>(2))->second, "BLUE");
  EXPECT_EQ(byName.capacity(), 3U);

  // Storage values with a deleter, found through a token computed once.
  static int deleted = 0;
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  // The lambda captures nothing, which lets it convert to the plain function pointer in Owned; the
  // counter is static for that reason.
  const auto del = [](void* p) {
    ++deleted;
    delete static_cast<int*>(p);
  };
  {
    ChunkedFastMap<std::uint64_t, Owned> locals;
    static_assert(decltype(locals)::kIsVector);
    // The token carries the hash of key 7, so it may be used only with that key.
    const auto token = locals.prehash(std::uint64_t{7});
    locals.try_emplace_token(token, std::uint64_t{7}, Owned(new int(1), del));
    locals.try_emplace(std::uint64_t{8}, Owned(new int(2), del));
    // A unique_ptr does not call its deleter for a null pointer, so this entry never counts.
    // Erasing 7 makes one deletion, clear adds the one for 8, and destroying the map adds the one
    // for 10.
    locals.try_emplace(std::uint64_t{9}, Owned(nullptr, del));
    EXPECT_EQ(locals.erase(std::uint64_t{7}), 1U);
    EXPECT_EQ(deleted, 1);
    locals.clear();
    EXPECT_EQ(deleted, 2);
    locals.try_emplace(std::uint64_t{10}, Owned(new int(3), del));
  }
  EXPECT_EQ(deleted, 3);

  // Pointer sets: hashed by the pointer value, mixed by the table.
  int objects[64];
  ChunkedFastSet<const void*> protectedSet;
  ChunkedFastSet<int*> loops;
  for (int& o : objects) {
    protectedSet.insert(&o);
    loops.insert(&o);
  }
  // The even positions are erased from one set only, leaving 32 of 64; the other set still holds
  // the same pointers.
  for (int i = 0; i < 64; i += 2) EXPECT_EQ(loops.erase(&objects[i]), 1U);
  EXPECT_EQ(loops.size(), 32U);
  EXPECT_TRUE(protectedSet.contains(&objects[5]));
  EXPECT_FALSE(loops.contains(&objects[4]));

  // Header maps: string to string, by copy, by move, by view, operator[].
  ChunkedNodeMap<std::string, std::string> headers;
  std::string key = "content-type";
  headers.try_emplace(key, "text/plain");
  headers.try_emplace(std::string("x-moved"), std::string("v"));
  // operator[] inserts the missing key with an empty string, which the lookup by view below then
  // finds.
  headers[std::string("x-new")];
  EXPECT_EQ(headers.at(std::string_view("content-type")), "text/plain");
  EXPECT_EQ(headers.at(std::string_view("x-new")), "");
  headers.erase(headers.find(std::string_view("x-moved")));
  EXPECT_TRUE(headers.containsEqualValue({"content-type", "text/plain"}));
  EXPECT_FALSE(headers.containsEqualValue({"content-type", "x"}));
}

TEST(Chunked, ProcessWideHelpers) {
  using chunked_hash::detail::pendingSafeInsertCount;
  using chunked_hash::detail::probeRandomSource;
  // The argument is added to a shared count, and the result says whether the count is then above
  // 0. The sequence relies on a start at 0: it goes 0, 2, 1, 0 and stays at 0.
  EXPECT_FALSE(pendingSafeInsertCount(0));
  EXPECT_TRUE(pendingSafeInsertCount(2));
  EXPECT_TRUE(pendingSafeInsertCount(-1));
  EXPECT_FALSE(pendingSafeInsertCount(-1));
  EXPECT_FALSE(pendingSafeInsertCount(-1));  // never below 0
  for (int i = 0; i < 1000; ++i) EXPECT_LT(probeRandomSource(10), 10U);
}

}  // namespace
}  // namespace drosk
