// The open-addressing table under every Chunked map and set.
//
// Slots are grouped into chunks: a 16-byte header with one tag byte per
// slot (0 empty, 0x80..0xFF occupied, 7 bits from the hash), a guest count
// (entries here whose home chunk is another) and a spill count (entries
// that passed over this chunk because it was full), then 14 item slots (12
// for the 4-byte indexes of vector tables). A lookup compares all tags of a
// chunk at once and probes from chunk to chunk with a tag-dependent odd
// step; the spill count ends most misses at the home chunk, and erasing
// leaves no tombstone.
//
// The storage policy says what a slot holds (Chunked.h): a pointer to a
// node, the value itself, or an index into a dense value array. The table
// is three words; an empty table points at one shared read-only header and
// allocates nothing.
//
// Not thread-safe: concurrent readers are fine, a writer must be alone.
// Allocation failures throw std::bad_alloc and leave the table as it was;
// a throwing construction leaves the table as it was (apart from a growth
// already done); a throwing copy construction leaves the new table empty.
// The key hash is called through noexcept paths during rehash and copy, so
// a hasher that throws there ends the process; lookups and inserts call it
// before changing anything and let its exceptions through.
#pragma once

#include "drosk/Diagnostics.h"
#include "drosk/Exception.h"
#include "drosk/hash/Checksum.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <emmintrin.h>
#include <nmmintrin.h>
#endif

namespace drosk::chunked_hash::detail {

// The hash table's fatal invariant report: the condition, this file, the
// function.
#define DROSK_CHUNKED_CHECK(cond, text, func)                                                  \
  do {                                                                                         \
    if (!(cond)) [[unlikely]] {                                                                \
      static constexpr ::drosk::detail::FatalAssertSite drosk_chunked_site_{                  \
          text, "drosk/container/detail/ChunkedTable", __LINE__, func};                        \
      ::drosk::detail::fatal_assert_fail<false>(drosk_chunked_site_);                          \
    }                                                                                          \
  } while (0)

// The shared header of tables without storage: fifteen zero bytes, then 255.
const std::uint8_t* getChunkedEmptyTagVector() noexcept;

// The one way the tables are built here: 16-byte SIMD tag compares, and
// the CRC-32C instruction (probed at run time) for the hash split.
enum class ChunkedIntrinsicsMode { None = 0, Simd = 1, SimdAndCrc = 2 };
inline constexpr ChunkedIntrinsicsMode kChunkedIntrinsicsMode = ChunkedIntrinsicsMode::SimdAndCrc;

// Defined for the mode above only, and called on the rarely taken failure
// paths, so that code compiled for another mode fails to link with this
// library.
template <ChunkedIntrinsicsMode>
struct ChunkedLinkCheck {
  static void check() noexcept;
};
template <>
struct ChunkedLinkCheck<ChunkedIntrinsicsMode::SimdAndCrc> {
  static void check() noexcept;
};

// Process-wide helpers kept for the table's users: a counter of pending
// safe inserts (delta > 0 adds, saturating at 2^63 - 1; -1 takes one away
// when it is not 0; other deltas only read), answering whether it is
// non-zero; and a pseudo-random number below n (Park-Miller, seeded from the
// steady clock). Both are thread-safe.
bool pendingSafeInsertCount(std::int64_t delta) noexcept;
std::size_t probeRandomSource(std::size_t n) noexcept;

// A hasher marks itself avalanching with `using is_avalanching = std::true_type;`.
template <class H, class = void>
struct IsAvalanchingHasher : std::false_type {};
template <class H>
struct IsAvalanchingHasher<H, std::void_t<typename H::is_avalanching>> : H::is_avalanching {};

// (probe index, tag).
using HashPair = std::pair<std::size_t, std::size_t>;

// Whether the processor has the CRC-32C instruction. Read before its
// initialiser ran (from another static initialiser) it is false, which only
// selects the table method: both give the same values.
inline const bool kHasCrcInstruction = crc32c_hw_supported_sse42();

// CRC-32C of the eight bytes of h, from 0, no final inversion: the
// instruction (inline, with no call) when the processor has it, else a
// table.
inline std::uint32_t crcOfWord(std::uint64_t h) noexcept {
#if defined(__SSE4_2__)
  return static_cast<std::uint32_t>(_mm_crc32_u64(0, h));
#else
#if defined(__x86_64__)
  if (kHasCrcInstruction) [[likely]] {
    std::uint64_t c = 0;
    asm("crc32q %1, %0" : "+r"(c) : "rm"(h));
    return static_cast<std::uint32_t>(c);
  }
#endif
  std::uint8_t b[8];
  std::memcpy(b, &h, 8);
  return drosk::detail::crc32c_sw(b, 8, 0);
#endif
}

// Splits a 64-bit hash into the probe index and the tag. Hashes that are
// not avalanching are mixed by CRC-32C of their eight bytes first.
template <bool Avalanching>
inline HashPair splitHash(std::size_t h) noexcept {
  if constexpr (Avalanching) {
    return {h, (h >> 56) | 0x80};
  } else {
    const std::uint32_t c = crcOfWord(h);
    return {h + c, (c >> 24) | 0x80};
  }
}

// A split hash computed in advance for a later insert of the same key.
struct ChunkedHashToken {
  HashPair hp;
};

template <class Item>
struct alignas(16) ChunkedTableChunk {
  static constexpr std::size_t kCapacity = sizeof(Item) == 4 ? 12 : 14;
  static constexpr std::size_t kDesiredCapacity = kCapacity - 2;
  static constexpr unsigned kFullMask = (1U << kCapacity) - 1;
  static constexpr std::size_t kStride = sizeof(Item) == 4 ? 64 : sizeof(Item) == 8 ? 128 : 256;

  std::uint8_t tags_[14];
  std::uint8_t control_;                // scale nibble (chunk 0, 14 slots) | guests << 4
  std::uint8_t outboundOverflowCount_;  // the spill count
  alignas(Item) unsigned char rawItems_[kStride - 16];

  static ChunkedTableChunk* emptyInstance() noexcept {
    return const_cast<ChunkedTableChunk*>(
        reinterpret_cast<const ChunkedTableChunk*>(getChunkedEmptyTagVector()));
  }

  void clear() noexcept { std::memset(static_cast<void*>(this), 0, 16); }

  void markEof(std::size_t scale) noexcept {
    if constexpr (kCapacity == 12) {
      tags_[12] = static_cast<std::uint8_t>(scale);
      tags_[13] = static_cast<std::uint8_t>(scale >> 8);
    } else {
      control_ = static_cast<std::uint8_t>((control_ & 0xF0) | scale);
    }
  }
  std::size_t capacityScale() const noexcept {
    if constexpr (kCapacity == 12) return tags_[12] | (std::size_t{tags_[13]} << 8);
    else return control_ & 0xF;
  }
  bool eof() const noexcept { return (control_ & 0xF) != 0; }

  unsigned hostedOverflowCount() const noexcept { return control_ >> 4; }
  void incrHostedOverflowCount() noexcept { control_ += 0x10; }
  void decrHostedOverflowCount() noexcept { control_ -= 0x10; }
  unsigned outboundOverflowCount() const noexcept { return outboundOverflowCount_; }
  void incrOutboundOverflowCount() noexcept {
    if (outboundOverflowCount_ != 254) ++outboundOverflowCount_;
  }
  void decrOutboundOverflowCount() noexcept {
    if (outboundOverflowCount_ != 254) --outboundOverflowCount_;
  }

  std::size_t tag(std::size_t index) const noexcept { return tags_[index]; }
  void setTag(std::size_t index, std::size_t tag) noexcept {
    DROSK_CHUNKED_CHECK(tags_[index] == 0, "tags_[index] == 0", "setTag");
    tags_[index] = static_cast<std::uint8_t>(tag);
  }
  void clearTag(std::size_t index) noexcept {
    DROSK_CHUNKED_CHECK((tags_[index] & 0x80) != 0, "(tags_[index] & 0x80) != 0", "clearTag");
    tags_[index] = 0;
  }

  unsigned tagMatch(std::size_t needle) const noexcept {
#if defined(__x86_64__)
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tags_));
    const __m128i n = _mm_set1_epi8(static_cast<char>(needle));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, n))) & kFullMask;
#else
    unsigned m = 0;
    for (std::size_t i = 0; i < kCapacity; ++i) m |= unsigned(tags_[i] == needle) << i;
    return m;
#endif
  }
  unsigned occupiedMask() const noexcept {
#if defined(__x86_64__)
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tags_));
    return static_cast<unsigned>(_mm_movemask_epi8(v)) & kFullMask;
#else
    unsigned m = 0;
    for (std::size_t i = 0; i < kCapacity; ++i) m |= unsigned(tags_[i] >> 7) << i;
    return m;
#endif
  }
  bool occupied(std::size_t index) const noexcept { return tags_[index] != 0; }
  unsigned firstEmpty() const noexcept {
    return static_cast<unsigned>(std::countr_zero(~occupiedMask() & kFullMask));
  }
  bool full() const noexcept { return occupiedMask() == kFullMask; }

  Item* itemAddr(std::size_t i) noexcept {
    return reinterpret_cast<Item*>(rawItems_ + i * sizeof(Item));
  }
  Item& item(std::size_t i) noexcept { return *std::launder(itemAddr(i)); }
  const Item& item(std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<const Item*>(rawItems_ + i * sizeof(Item)));
  }
};

// A packed slot position of node and value tables: the item address with
// the slot index folded into the low bits its alignment leaves free. 0 is
// the end. Larger positions are items at higher addresses.
template <class Item>
struct PackedPos {
  static_assert(sizeof(Item) == 8 || sizeof(Item) == 16);
  static std::uintptr_t pack(Item* p, std::size_t index) noexcept {
    if constexpr (sizeof(Item) == 8) return reinterpret_cast<std::uintptr_t>(p) | (index >> 1);
    else return reinterpret_cast<std::uintptr_t>(p) | index;
  }
  static std::size_t index(std::uintptr_t w) noexcept {
    if constexpr (sizeof(Item) == 8) return ((w << 1) & 0xF) | ((w >> 3) & 1);
    else return w & 0xF;
  }
  static Item* item(std::uintptr_t w) noexcept {
    if constexpr (sizeof(Item) == 8) return reinterpret_cast<Item*>(w & ~std::uintptr_t{7});
    else return reinterpret_cast<Item*>(w & ~std::uintptr_t{15});
  }
};

// The word layouts: node and value tables keep the begin position; vector
// tables keep the value array first.
template <bool IsVector, class Chunk, class Value>
struct ChunkedTableWords {
  Chunk* chunks_ = Chunk::emptyInstance();
  std::size_t sizeAndShift_ = 0;
  std::uintptr_t beginPos_ = 0;
};
template <class Chunk, class Value>
struct ChunkedTableWords<true, Chunk, Value> {
  Value* values_ = nullptr;
  Chunk* chunks_ = Chunk::emptyInstance();
  std::size_t sizeAndShift_ = 0;
};

// Policy interface (see Chunked.h for the three policies):
//   Item, Value, Key, Hasher, KeyEqual, Alloc; kIsVector; kIsNode
//   static const Key& keyOfValue(const Value&)
//   Value& valueOf(Item&), for node and value policies
template <class Policy>
class ChunkedTable : private ChunkedTableWords<Policy::kIsVector,
                                               ChunkedTableChunk<typename Policy::Item>,
                                               typename Policy::Value> {
 public:
  using Item = typename Policy::Item;
  using Value = typename Policy::Value;
  using Key = typename Policy::Key;
  using Hasher = typename Policy::Hasher;
  using KeyEqual = typename Policy::KeyEqual;
  using Alloc = typename Policy::Alloc;
  using Chunk = ChunkedTableChunk<Item>;
  static constexpr bool kIsVector = Policy::kIsVector;
  static constexpr bool kIsNode = Policy::kIsNode;
  static constexpr bool kAvalanching = IsAvalanchingHasher<Hasher>::value;
  static constexpr std::size_t kCapacity = Chunk::kCapacity;
  static constexpr std::size_t kDesired = Chunk::kDesiredCapacity;
  using Pos = PackedPos<std::conditional_t<kIsVector, std::uint64_t, Item>>;
  using HashPairType = HashPair;

  // The position of an item: its chunk and slot.
  struct ItemIter {
    Chunk* chunk = nullptr;
    std::size_t index = 0;
    Item& item() const noexcept { return chunk->item(index); }
  };

  ChunkedTable() noexcept = default;
  ChunkedTable(const ChunkedTable& src) { buildFromChunkedTable(src); }
  ChunkedTable(ChunkedTable&& src) noexcept { stealFrom(src); }
  ChunkedTable& operator=(const ChunkedTable& src) {
    if (this != &src) {
      ChunkedTable copy(src);
      *this = std::move(copy);
    }
    return *this;
  }
  ChunkedTable& operator=(ChunkedTable&& src) noexcept {
    if (this != &src) {
      reset();
      stealFrom(src);
    }
    return *this;
  }
  ~ChunkedTable() { reset(); }

  // ---- observers ----
  std::size_t size() const noexcept { return this->sizeAndShift_ >> 8; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t chunkShift() const noexcept { return this->sizeAndShift_ & 0xFF; }
  std::size_t chunkCount() const noexcept { return std::size_t{1} << chunkShift(); }
  std::size_t chunkMask() const noexcept { return chunkCount() - 1; }
  std::size_t capacityScale() const noexcept { return this->chunks_[0].capacityScale(); }
  std::size_t capacity() const noexcept {
    return computeCapacity(chunkCount(), capacityScale());
  }
  bool hasStorage() const noexcept { return this->chunks_[0].outboundOverflowCount_ != 255; }
  const Chunk& chunk(std::size_t i) const noexcept { return this->chunks_[i]; }
  // Bytes allocated for chunks (and, for vector tables, values).
  std::size_t allocatedBytes() const noexcept {
    return hasStorage() ? allocSize(chunkCount(), capacityScale()) : 0;
  }
  std::uintptr_t beginPosWord() const noexcept {
    if constexpr (kIsVector) return 0;
    else return this->beginPos_;
  }
  Value* values() const noexcept {
    if constexpr (kIsVector) return this->values_;
    else return nullptr;
  }

  static constexpr std::size_t computeCapacity(std::size_t chunkCount, std::size_t scale) noexcept {
    if constexpr (kCapacity == 12) return scale * (((chunkCount - 1) >> 12) + 1);
    else return chunkCount * scale;
  }

  // (chunk count, scale) for a desired capacity.
  static std::pair<std::size_t, std::size_t> computeChunkCountAndScale(std::size_t desired,
                                                                       bool exactSingle,
                                                                       bool exactMulti) {
    if (desired <= kCapacity) {
      std::size_t scale = desired;
      if (!exactSingle) scale = desired <= 2 ? 2 : desired <= 6 ? 6 : kCapacity;
      return {1, scale};
    }
    const std::size_t p = static_cast<std::size_t>(std::bit_width((desired - 1) / kDesired));
    if constexpr (kCapacity == 14) {
      if (p >= 53) drosk::detail::raise_exception_<std::bad_alloc>();
      return {std::size_t{1} << p, 12};
    } else {
      if (p >= 40) drosk::detail::raise_exception_<std::bad_alloc>();
      const std::size_t s = p > 12 ? p - 12 : 0;
      const std::size_t scale = exactMulti ? ((desired - 1) >> s) + 1 : std::size_t{10} << (p - s);
      const std::size_t cap = computeCapacity(std::size_t{1} << p, scale);
      if (cap >= (std::size_t{1} << 32)) drosk::detail::raise_exception_<std::bad_alloc>();
      return {std::size_t{1} << p, scale};
    }
  }

  // ---- hashing ----
  template <class K>
  static HashPair computeKeyHash(const K& key) {
    return splitHash<kAvalanching>(static_cast<std::size_t>(Hasher()(key)));
  }
  template <class K>
  static HashPair computeHash(const K& key) noexcept {
    return computeKeyHash(key);
  }

  // ---- find ----
  template <class K>
  ItemIter find(const K& key) const {
    if (size() == 0) return {};
    if constexpr (!kIsVector) {
      if (size() == 1) {
        const std::uintptr_t w = this->beginPos_;
        Item* it = Pos::item(w);
        if (KeyEqual()(key, Policy::keyOfValue(Policy::valueOf(*it)))) {
          return {chunkOf(it, Pos::index(w)), Pos::index(w)};
        }
        return {};
      }
    }
    return findImpl(computeKeyHash(key), key);
  }
  template <class K>
  ItemIter findWithHash(const HashPair& hp, const K& key) const {
    if (size() == 0) return {};
    return findImpl(hp, key);
  }

  // ---- insert ----
  template <class K, class... Args>
  std::pair<ItemIter, bool> tryEmplaceValue(const K& key, Args&&... args) {
    return tryEmplaceValueImpl(computeKeyHash(key), key, std::forward<Args>(args)...);
  }

  template <class K, class... Args>
  std::pair<ItemIter, bool> tryEmplaceValueImpl(HashPair hp, const K& key, Args&&... args) {
    Chunk* chunks = this->chunks_;
    std::size_t mask = chunkMask();
    std::size_t index = hp.first;
    Chunk* c = &chunks[index & mask];
    if (size() > 0) {
      ItemIter found = findFrom(c, chunks, mask, hp, key);
      if (found.chunk) return {found, false};
    }
    if (size() >= capacity()) [[unlikely]] {
      reserveForInsertImpl(size(), chunkCount(), capacityScale(), capacity());
      chunks = this->chunks_;
      mask = chunkMask();
      c = &chunks[index & mask];
    }
    unsigned occupied = c->occupiedMask();
    if (occupied == Chunk::kFullMask) [[unlikely]] {
      const std::size_t step = 2 * hp.second + 1;
      do {
        c->incrOutboundOverflowCount();
        index += step;
        c = &chunks[index & mask];
        occupied = c->occupiedMask();
      } while (occupied == Chunk::kFullMask);
      c->incrHostedOverflowCount();
    }
    // The lowest empty slot; there is one, as the chunk is not full.
    const std::size_t slot = static_cast<std::size_t>(__builtin_ctz(~occupied));
    c->setTag(slot, hp.second);
    ItemIter iter{c, slot};
    insertAtBlank(iter, hp, std::forward<Args>(args)...);
    return {iter, true};
  }

  template <class... Args>
  void insertAtBlank(ItemIter pos, HashPair hp, Args&&... args) {
    try {
      if constexpr (kIsVector) {
        const std::size_t i = size();
        ::new (static_cast<void*>(this->values_ + i)) Value(std::forward<Args>(args)...);
        ::new (static_cast<void*>(pos.chunk->itemAddr(pos.index))) Item(static_cast<Item>(i));
      } else {
        Policy::constructItem(pos.chunk->itemAddr(pos.index), std::forward<Args>(args)...);
      }
    } catch (...) {
      ChunkedLinkCheck<kChunkedIntrinsicsMode>::check();
      eraseBlank(pos, hp);
      throw;
    }
    if constexpr (!kIsVector) {
      const std::uintptr_t w = Pos::pack(pos.chunk->itemAddr(pos.index), pos.index);
      if (w > this->beginPos_) this->beginPos_ = w;
    }
    this->sizeAndShift_ += 256;
  }

  // ---- growth and sizing ----
  void reserveForInsert(std::size_t incoming) {
    if (incoming == 0) return;
    const std::size_t capacityMinusOne = size() + incoming - 1;
    if (capacityMinusOne >= capacity()) {
      reserveForInsertImpl(capacityMinusOne, chunkCount(), capacityScale(), capacity());
    }
  }

  void reserveForInsertImpl(std::size_t capacityMinusOne, std::size_t origChunkCount,
                            std::size_t origScale, std::size_t origCapacity) {
    const std::size_t grown = origCapacity + origCapacity / 4 + origCapacity / 8 + origCapacity / 32;
    const std::size_t desired = std::max(capacityMinusOne + 1, grown);
    auto [chunkCount, scale] = computeChunkCountAndScale(desired, false, false);
    rehashImpl(size(), origChunkCount, origScale, chunkCount, scale);
  }

  void reserve(std::size_t n) {
    if (!hasStorage()) initialReserve(n);
    else reserveImpl(n);
  }

  void initialReserve(std::size_t n) {
    if (n == 0) return;
    auto [chunkCount, scale] = computeChunkCountAndScale(n, true, kIsVector);
    rehashImpl(0, 1, 0, chunkCount, scale);
  }

  void reserveImpl(std::size_t n) {
    const std::size_t desired = std::max(size(), n);
    if (desired == 0) {
      reset();
      return;
    }
    const std::size_t cap = capacity();
    if (n > size()) {
      if (desired <= cap) return;
      maybeRehash(desired, desired > cap + (cap + 7) / 8);
    } else {
      maybeRehash(desired, true);
    }
  }

  void maybeRehash(std::size_t desired, bool exact) {
    auto [chunkCount, scale] = computeChunkCountAndScale(desired, exact, kIsVector && exact);
    if (computeCapacity(chunkCount, scale) != capacity()) {
      rehashImpl(size(), this->chunkCount(), capacityScale(), chunkCount, scale);
    }
  }

  // ---- erase ----
  // Erases the item at `pos`, whose key's split hash is `hp`.
  void eraseImpl(ItemIter pos, HashPair hp) noexcept {
    static_assert(!kIsVector);
    Item* it = pos.chunk->itemAddr(pos.index);
    Policy::destroyItem(*std::launder(it));
    adjustSizeAndBeginBeforeErase(pos);
    eraseBlank(pos, hp);
  }

  // Node and value tables: erase at a position, hashing only when the
  // chunk hosts guests.
  void eraseAt(ItemIter pos) noexcept {
    HashPair hp{0, 0};
    if (pos.chunk->hostedOverflowCount() != 0) {
      hp = computeHash(Policy::keyOfValue(Policy::valueOf(pos.item())));
    }
    eraseImpl(pos, hp);
  }

  // Vector tables: erase the entry whose slot is `pos`; the last value
  // moves into the hole.
  void eraseUnderlying(ItemIter pos) noexcept {
    static_assert(kIsVector);
    const std::size_t i = pos.item();
    HashPair hp{0, 0};
    if (pos.chunk->hostedOverflowCount() != 0) hp = computeHash(Policy::keyOfValue(this->values_[i]));
    this->sizeAndShift_ -= 256;
    eraseBlank(pos, hp);
    this->values_[i].~Value();
    const std::size_t last = size();
    if (i == last) return;
    const HashPair lhp = computeHash(Policy::keyOfValue(this->values_[last]));
    ItemIter lastPos = findIndex(lhp, static_cast<Item>(last));
    lastPos.item() = static_cast<Item>(i);
    transfer(this->values_ + last, this->values_ + i);
  }

  template <class K>
  std::size_t eraseKey(const K& key) {
    if (size() == 0) return 0;
    const HashPair hp = computeKeyHash(key);
    ItemIter pos = findImpl(hp, key);
    if (!pos.chunk) return 0;
    if constexpr (kIsVector) eraseUnderlying(pos);
    else eraseImpl(pos, hp);
    return 1;
  }

  // Clears a tag and undoes the counter changes of its insert.
  void eraseBlank(ItemIter pos, HashPair hp) noexcept {
    pos.chunk->clearTag(pos.index);
    if (pos.chunk->hostedOverflowCount() == 0) return;
    Chunk* chunks = this->chunks_;
    const std::size_t mask = chunkMask();
    std::size_t index = hp.first;
    const std::size_t step = 2 * hp.second + 1;
    bool passed = false;
    for (Chunk* c = &chunks[index & mask]; c != pos.chunk; c = &chunks[index & mask]) {
      c->decrOutboundOverflowCount();
      index += step;
      passed = true;
    }
    if (passed) pos.chunk->decrHostedOverflowCount();
  }

  // ---- clear ----
  void clear() noexcept { clearImpl(false); }
  void reset() noexcept { clearImpl(true); }

  void clearImpl(bool reset) noexcept {
    if (!hasStorage()) return;
    const std::size_t count = chunkCount();
    const std::size_t scale = capacityScale();
    if (size() != 0) {
      if constexpr (kIsVector) {
        for (std::size_t i = 0; i < size(); ++i) this->values_[i].~Value();
      } else {
        // Values with nothing to destroy need no walk over the chunks.
        if constexpr (kIsNode || !std::is_trivially_destructible_v<Value>) {
          for (std::size_t ci = 0; ci < count; ++ci) {
            Chunk& c = this->chunks_[ci];
            const unsigned occupied = c.occupiedMask();
            prefetchEntries(c, occupied);
            for (unsigned m = occupied; m; m &= m - 1) {
              Policy::destroyItem(c.item(static_cast<std::size_t>(std::countr_zero(m))));
            }
          }
        }
        this->beginPos_ = 0;
      }
      this->sizeAndShift_ &= 0xFF;
    }
    if (!reset && count <= 8) {
      for (std::size_t ci = 0; ci < count; ++ci) this->chunks_[ci].clear();
      this->chunks_[0].markEof(scale);
      return;
    }
    freeBlock(blockStart(), allocSize(count, scale));
    this->chunks_ = Chunk::emptyInstance();
    this->sizeAndShift_ = 0;
    if constexpr (kIsVector) this->values_ = nullptr;
  }

  // ---- iteration of node and value tables ----
  ItemIter beginIter() const noexcept {
    static_assert(!kIsVector);
    if (this->beginPos_ == 0) return {};
    return {chunkOf(Pos::item(this->beginPos_), Pos::index(this->beginPos_)),
            Pos::index(this->beginPos_)};
  }
  // The next item in iteration order, or the end ({null}).
  static ItemIter advance(ItemIter it) noexcept {
    Chunk* c = it.chunk;
    unsigned below = c->occupiedMask() & ~(~0U << it.index);
    while (below == 0) {
      if (c->eof()) return {};
      --c;
      if (!c->eof()) __builtin_prefetch(c - 1);
      below = c->occupiedMask();
    }
    // The highest set bit: for a non-zero 32-bit word 31 - clz equals
    // 31 ^ clz, which compiles to the one bit-scan instruction.
    return {c, static_cast<std::size_t>(31 ^ std::countl_zero(below))};
  }

 private:
  void stealFrom(ChunkedTable& src) noexcept {
    if constexpr (kIsVector) {
      this->values_ = src.values_;
      src.values_ = nullptr;
    } else {
      this->beginPos_ = src.beginPos_;
      src.beginPos_ = 0;
    }
    this->chunks_ = src.chunks_;
    this->sizeAndShift_ = src.sizeAndShift_;
    src.chunks_ = Chunk::emptyInstance();
    src.sizeAndShift_ = 0;
  }

  // The chunk holding the item at `it`, slot `index`.
  static Chunk* chunkOf(Item* it, std::size_t index) noexcept {
    return reinterpret_cast<Chunk*>(reinterpret_cast<unsigned char*>(it) - 16 - index * sizeof(Item));
  }

  // Starts fetching the slot lines of a chunk past its first cache line
  // (which holds the tags), the ones most hits land in: fetched along with
  // the tags, they need not wait for the tag compare to pick a slot. A
  // lookup in a large table thus waits for one line, not for two in turn.
  // 8-byte slots: the slot area 80 bytes in (the second line); 16-byte
  // slots: the second and third lines (slots 3 to 10). A prefetch never
  // faults, also past the end of a short single-chunk block.
  static void prefetchSlots(const Chunk* c) noexcept {
    const char* p = reinterpret_cast<const char*>(c);
    if constexpr (Chunk::kStride == 128) {
      __builtin_prefetch(p + 16 + 80);
    } else if constexpr (Chunk::kStride == 256) {
      __builtin_prefetch(p + 64);
      __builtin_prefetch(p + 128);
    }
  }

  template <class K>
  ItemIter findImpl(HashPair hp, const K& key) const {
    Chunk* chunks = this->chunks_;
    const std::size_t mask = chunkMask();
    return findFrom(&chunks[hp.first & mask], chunks, mask, hp, key);
  }

  // The find from the home chunk `c` on.
  template <class K>
  ItemIter findFrom(Chunk* c, Chunk* chunks, std::size_t mask, HashPair hp, const K& key) const {
    std::size_t index = hp.first;
    const std::size_t step = 2 * hp.second + 1;
    for (std::size_t tries = 0;;) {
      prefetchSlots(c);
      for (unsigned m = c->tagMatch(hp.second); m; m &= m - 1) {
        const std::size_t i = static_cast<unsigned>(std::countr_zero(m));
        if (KeyEqual()(key, keyAt(c->item(i)))) return {c, i};
      }
      // At most one visit per chunk.
      if (c->outboundOverflowCount() == 0 || ++tries > mask) break;
      index += step;
      c = &chunks[index & mask];
    }
    return {};
  }

 public:
  // Vector tables: the slot of the value at index `i`, whose key is `key`.
  template <class K>
  ItemIter findIndexOf(std::uint32_t i, const K& key) const noexcept {
    return findIndex(computeHash(key), i);
  }

 private:
  // Vector tables: the slot holding value index `want`.
  ItemIter findIndex(HashPair hp, Item want) const noexcept {
    Chunk* chunks = this->chunks_;
    const std::size_t mask = chunkMask();
    std::size_t index = hp.first;
    const std::size_t step = 2 * hp.second + 1;
    for (;;) {
      Chunk* c = &chunks[index & mask];
      for (unsigned m = c->tagMatch(hp.second); m; m &= m - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
        if (c->item(i) == want) return {c, i};
      }
      index += step;
    }
  }

  const Key& keyAt(const Item& item) const noexcept {
    if constexpr (kIsVector) return Policy::keyOfValue(this->values_[item]);
    else return Policy::keyOfValue(Policy::valueOf(const_cast<Item&>(item)));
  }

  void adjustSizeAndBeginBeforeErase(ItemIter pos) noexcept {
    this->sizeAndShift_ -= 256;
    if constexpr (!kIsVector) {
      if (Pos::pack(pos.chunk->itemAddr(pos.index), pos.index) == this->beginPos_) {
        if (size() == 0) {
          this->beginPos_ = 0;
        } else {
          ItemIter prev = advance(pos);
          this->beginPos_ = Pos::pack(prev.chunk->itemAddr(prev.index), prev.index);
        }
      }
    }
  }

  // ---- storage ----
  struct alignas(16) Block16 {
    unsigned char b[16];
  };
  using BlockAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Block16>;
  using BlockTraits = std::allocator_traits<BlockAlloc>;

  static std::size_t chunkBytes(std::size_t chunkCount, std::size_t scale) noexcept {
    if (chunkCount == 1) return 16 + sizeof(Item) * scale;
    return Chunk::kStride * chunkCount;
  }
  static std::size_t valueOffset(std::size_t chunkCount, std::size_t scale) noexcept {
    constexpr std::size_t align = alignof(Value) > 8 ? alignof(Value) : 8;
    static_assert(align <= 16, "values need at most 16-byte alignment");
    const std::size_t b = chunkBytes(chunkCount, scale);
    return (b + align - 1) / align * align;
  }
  static std::size_t allocSize(std::size_t chunkCount, std::size_t scale) noexcept {
    if constexpr (kIsVector) {
      return valueOffset(chunkCount, scale) + computeCapacity(chunkCount, scale) * sizeof(Value);
    } else {
      return chunkBytes(chunkCount, scale);
    }
  }
  static void* allocBlock(std::size_t bytes) {
    BlockAlloc a;
    return BlockTraits::allocate(a, (bytes + 15) / 16);
  }
  static void freeBlock(void* p, std::size_t bytes) noexcept {
    BlockAlloc a;
    BlockTraits::deallocate(a, static_cast<Block16*>(p), (bytes + 15) / 16);
  }
  void* blockStart() const noexcept { return this->chunks_; }

  // Moves (or, when a move could throw, copies) a value; destroys the source.
  static void transfer(Value* from, Value* to) noexcept {
    Policy::moveValue(from, to);
    from->~Value();
  }

  // Vector tables: values into a new array; on a throwing copy, the copies
  // made are destroyed and the old array is untouched.
  static void transferAll(Value* from, Value* to, std::size_t n) {
    if constexpr (Policy::nothrowMove()) {
      for (std::size_t i = 0; i < n; ++i) transfer(from + i, to + i);
    } else {
      std::size_t i = 0;
      try {
        for (; i < n; ++i) ::new (static_cast<void*>(to + i)) Value(std::as_const(from[i]));
      } catch (...) {
        while (i) to[--i].~Value();
        throw;
      }
      for (std::size_t k = 0; k < n; ++k) from[k].~Value();
    }
  }

  struct FillCounts {
    std::uint8_t local[256];
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* p;
    explicit FillCounts(std::size_t n) {
      if (n <= 256) {
        p = local;
      } else {
        heap.reset(new std::uint8_t[n]);
        p = heap.get();
      }
      std::memset(p, 0, n);
    }
  };

  // The slot a rehashed or rebuilt item goes to. The chunk array and mask
  // come from the caller: the tag stores below may alias any member, so
  // they would otherwise be read again for every item.
  static ItemIter allocateTag(Chunk* chunks, std::size_t mask, std::uint8_t* fill,
                              HashPair hp) noexcept {
    std::size_t index = hp.first;
    std::size_t ci = index & mask;
    const std::size_t home = ci;
    std::size_t slot = fill[ci];
    if (slot >= kCapacity) [[unlikely]] {
      const std::size_t step = 2 * hp.second + 1;
      do {
        chunks[ci].incrOutboundOverflowCount();
        index += step;
        ci = index & mask;
        slot = fill[ci];
      } while (slot >= kCapacity);
    }
    Chunk* c = &chunks[ci];
    fill[ci] = static_cast<std::uint8_t>(slot + 1);
    if (ci != home) c->incrHostedOverflowCount();
    c->setTag(slot, hp.second);
    return {c, slot};
  }

  // Starts fetching the entries that the occupied slots of `c` refer to
  // (node tables: the nodes; vector tables: the values); a value table
  // holds its entries in the chunk itself.
  void prefetchEntries(const Chunk& c, unsigned occupied) const noexcept {
    if constexpr (kIsNode || kIsVector) {
      for (unsigned m = occupied; m; m &= m - 1) {
        const Item& item = c.item(static_cast<std::size_t>(std::countr_zero(m)));
        if constexpr (kIsNode) __builtin_prefetch(item);
        else __builtin_prefetch(this->values_ + item);
      }
    } else {
      (void)c;
      (void)occupied;
    }
  }

  void setBeginFromFill(const std::uint8_t* fill, std::size_t count) noexcept {
    if constexpr (!kIsVector) {
      for (std::size_t ci = count; ci-- > 0;) {
        if (fill[ci]) {
          Chunk& c = this->chunks_[ci];
          this->beginPos_ = Pos::pack(c.itemAddr(fill[ci] - 1), fill[ci] - 1);
          return;
        }
      }
      this->beginPos_ = 0;
    }
  }

  void rehashImpl(std::size_t origSize, std::size_t origChunkCount, std::size_t origScale,
                  std::size_t newChunkCount, std::size_t newScale) {
    const std::size_t newBytes = allocSize(newChunkCount, newScale);
    void* block = allocBlock(newBytes);
    Chunk* oldChunks = this->chunks_;
    const std::size_t oldShift = chunkShift();
    const std::size_t oldCapacity = computeCapacity(origChunkCount, origScale);
    std::unique_ptr<FillCounts> fillHolder;
    std::uint8_t fillLocal[256];
    std::uint8_t* fill = fillLocal;
    Value* oldValues = nullptr;
    try {
      if (newChunkCount > 256) {
        fillHolder = std::make_unique<FillCounts>(newChunkCount);
        fill = fillHolder->p;
      } else {
        std::memset(fillLocal, 0, newChunkCount);
      }
      if constexpr (kIsVector) {
        oldValues = this->values_;
        Value* newValues = reinterpret_cast<Value*>(static_cast<unsigned char*>(block) +
                                                    valueOffset(newChunkCount, newScale));
        transferAll(oldValues, newValues, origSize);
        this->values_ = newValues;
      }
    } catch (...) {
      freeBlock(block, newBytes);
      throw;
    }
    Chunk* newChunks = static_cast<Chunk*>(block);
    for (std::size_t i = 0; i < newChunkCount; ++i) newChunks[i].clear();
    newChunks[0].markEof(newScale);
    this->chunks_ = newChunks;
    this->sizeAndShift_ = (this->sizeAndShift_ & ~std::size_t{0xFF}) |
                          static_cast<std::size_t>(std::countr_zero(newChunkCount));
    if (origSize != 0) {
      if (origChunkCount == 1 && newChunkCount == 1) {
        std::size_t out = 0;
        for (unsigned m = oldChunks[0].occupiedMask(); m; m &= m - 1) {
          const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
          newChunks[0].setTag(out, oldChunks[0].tag(i));
          moveItem(oldChunks[0], i, newChunks[0], out);
          ++out;
        }
        if constexpr (!kIsVector) {
          this->beginPos_ = Pos::pack(newChunks[0].itemAddr(out - 1), out - 1);
        }
      } else {
        const std::size_t mask = newChunkCount - 1;
        std::size_t remaining = origSize;
        for (std::size_t ci = origChunkCount; ci-- > 0 && remaining;) {
          Chunk& src = oldChunks[ci];
          const unsigned occupied = src.occupiedMask();
          prefetchEntries(src, occupied);
          for (unsigned m = occupied; m; m &= m - 1) {
            const std::size_t srcI = static_cast<std::size_t>(std::countr_zero(m));
            const HashPair hp = computeHash(keyAt(src.item(srcI)));
            DROSK_CHUNKED_CHECK(hp.second == src.tag(srcI), "hp.second == srcChunk->tag(srcI)",
                                "rehashImpl");
            ItemIter dst = allocateTag(newChunks, mask, fill, hp);
            moveItem(src, srcI, *dst.chunk, dst.index);
            --remaining;
          }
        }
        setBeginFromFill(fill, newChunkCount);
      }
    }
    if (oldCapacity != 0) {
      (void)oldShift;
      freeBlock(oldChunks, allocSize(origChunkCount, origScale));
    }
  }

  // Moves the slot content (a node pointer, a value, an index).
  static void moveItem(Chunk& from, std::size_t i, Chunk& to, std::size_t j) noexcept {
    if constexpr (kIsVector || kIsNode) {
      ::new (static_cast<void*>(to.itemAddr(j))) Item(from.item(i));
    } else {
      Policy::moveItemContent(from.item(i), to.itemAddr(j));
    }
  }

  // ---- copy ----
  void buildFromChunkedTable(const ChunkedTable& src) {
    if (src.size() == 0) return;
    auto upper = computeChunkCountAndScale(src.size(), false, false);
    std::size_t count = src.chunkCount(), scale = src.capacityScale();
    if (upper.first < count || upper.second < scale) {
      count = upper.first;
      scale = upper.second;
    }
    rehashImpl(0, 1, 0, count, scale);
    try {
      if (chunkShift() == src.chunkShift()) directBuildFrom(src);
      else rehashBuildFrom(src);
    } catch (...) {
      ChunkedLinkCheck<kChunkedIntrinsicsMode>::check();
      reset();
      throw;
    }
  }

  // Same chunk count: chunk by chunk, no hashing. Every chunk's counters
  // are copied, also below the last item, since a spill count there may
  // belong to an entry living in a higher chunk.
  void directBuildFrom(const ChunkedTable& src) {
    const std::size_t n = src.size();
    const std::size_t count = chunkCount();
    if constexpr (kIsVector) {
      copyValues(src.values_, n);
      if (capacity() == src.capacity()) {
        const std::size_t scale = capacityScale();
        std::memcpy(static_cast<void*>(this->chunks_), src.chunks_, chunkBytes(count, scale));
        this->chunks_[0].markEof(scale);
        return;
      }
    }
    std::size_t srcBegin = 0;
    if constexpr (!kIsVector) srcBegin = static_cast<std::size_t>(src.beginIter().chunk - src.chunks_);
    std::size_t copied = 0;
    for (std::size_t ci = count; ci-- > 0;) {
      const Chunk& s = src.chunks_[ci];
      Chunk& d = this->chunks_[ci];
      d.outboundOverflowCount_ = s.outboundOverflowCount_;
      d.control_ = static_cast<std::uint8_t>(d.control_ + (s.control_ & 0xF0));
      if (copied == n) continue;
      std::size_t out = 0;
      for (unsigned m = s.occupiedMask(); m; m &= m - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
        d.setTag(out, s.tag(i));
        copyItem(s, i, d, out);
        ++out;
        ++copied;
      }
      if constexpr (!kIsVector) {
        if (out && ci == srcBegin) this->beginPos_ = Pos::pack(d.itemAddr(out - 1), out - 1);
      }
    }
  }

  void rehashBuildFrom(const ChunkedTable& src) {
    const std::size_t n = src.size();
    if constexpr (kIsVector) copyValues(src.values_, n);
    const std::size_t newCount = chunkCount();
    FillCounts fill(newCount);
    const std::size_t mask = chunkMask();
    std::size_t top = src.chunkCount();
    if constexpr (!kIsVector) top = static_cast<std::size_t>(src.beginIter().chunk - src.chunks_) + 1;
    for (std::size_t ci = top; ci-- > 0;) {
      const Chunk& s = src.chunks_[ci];
      const bool allHome = s.hostedOverflowCount() == 0;
      for (unsigned m = s.occupiedMask(); m; m &= m - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(m));
        HashPair hp;
        if (allHome) {
          hp = {ci & mask, s.tag(i)};
        } else {
          hp = computeHash(src.keyAt(s.item(i)));
          DROSK_CHUNKED_CHECK(hp.second == s.tag(i), "hp.second == srcChunk->tag(i)",
                              "rehashBuildFrom");
        }
        ItemIter dst = allocateTag(this->chunks_, mask, fill.p, hp);
        try {
          copyItem(s, i, *dst.chunk, dst.index);
        } catch (...) {
          // The slot was never filled: release its tag, keep the counters
          // (reset() follows).
          dst.chunk->tags_[dst.index] = 0;
          throw;
        }
        if constexpr (!kIsVector) {
          const std::uintptr_t w = Pos::pack(dst.chunk->itemAddr(dst.index), dst.index);
          if (w > this->beginPos_) this->beginPos_ = w;
        }
      }
    }
    (void)n;
  }

  // Copies one slot's content; node and value tables count it.
  void copyItem(const Chunk& from, std::size_t i, Chunk& to, std::size_t j) {
    if constexpr (kIsVector) {
      ::new (static_cast<void*>(to.itemAddr(j))) Item(from.item(i));
    } else {
      try {
        Policy::copyItem(from.item(i), to.itemAddr(j));
      } catch (...) {
        to.tags_[j] = 0;
        throw;
      }
      this->sizeAndShift_ += 256;
    }
  }

  // Vector tables: copies of the source's values 0..n-1, in order.
  void copyValues(const Value* from, std::size_t n) {
    std::size_t i = 0;
    try {
      for (; i < n; ++i) ::new (static_cast<void*>(this->values_ + i)) Value(from[i]);
    } catch (...) {
      while (i) this->values_[--i].~Value();
      throw;
    }
    this->sizeAndShift_ += 256 * n;
  }
};

}  // namespace drosk::chunked_hash::detail
