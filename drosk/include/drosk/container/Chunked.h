// The hash maps and sets of the library, all over the one Chunked table
// (container/detail/ChunkedTable.h), which differ in where an entry lives:
//
//   ChunkedNodeMap     each entry in its own allocation: references stay
//                      valid until that entry is erased.
//   ChunkedVectorMap/Set  entries in one dense array in insertion order
//                      (iteration runs newest first); a rehash moves them
//                      all, an erase moves the last entry into the hole.
//   ChunkedFastMap/Set the entry in the slot itself when it is at most 16
//                      bytes and moves without throwing (references valid
//                      until the next rehash), else vector storage.
//
// String keys (std::string, std::string_view) hash with the transparent
// text hash, so lookups by view and by string agree; other keys use
// std::hash, mixed once more by the table. Hashers and equalities are
// stateless; so is the allocator.
//
// Not thread-safe: any number of readers, or one writer.
#pragma once

#include "drosk/Hash.h"
#include "drosk/container/detail/ChunkedTable.h"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace drosk {

namespace chunked_hash::detail {

template <class K>
inline constexpr bool kIsStringKey =
    std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;

// The transparent text hash, marked avalanching.
struct TransparentStringHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::uint64_t operator()(std::string_view s) const noexcept {
    return hash::textHash(s.data(), s.size());
  }
};
// Equality to match the text hash: both work on the bytes of a string_view, so a std::string, a
// view and a literal with the same characters hash alike and compare equal. A hash over other
// bytes than the ones compared here would make lookups miss.
struct TransparentRangeEqualTo {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    // The sizes are compared first, so memcmp reads only bytes that both views have. Two empty
    // views are equal without the call: a default string_view has a null data pointer, which
    // memcmp must not be given even for length 0.
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
};

}  // namespace chunked_hash::detail

// The default hasher, chosen by BasePolicy when H is void. When H is given, std::conditional_t
// only names this type and does not instantiate it, so such a key needs no std::hash.
template <class K>
struct MixedKeyHash : std::hash<K> {};
template <>
struct MixedKeyHash<std::string> : chunked_hash::detail::TransparentStringHash {};
template <>
struct MixedKeyHash<std::string_view> : chunked_hash::detail::TransparentStringHash {};

template <class K>
struct MixedKeyEqualTo : std::equal_to<K> {};
template <>
struct MixedKeyEqualTo<std::string> : chunked_hash::detail::TransparentRangeEqualTo {};
template <>
struct MixedKeyEqualTo<std::string_view> : chunked_hash::detail::TransparentRangeEqualTo {};

namespace chunked_hash::detail {

// The stored type: the bare key for a set (M is void), else a pair whose const key stops callers
// from changing it under its hash. For a set, the pair with void is only named and never
// instantiated, which is why this compiles.
template <class K, class M>
using ValueOf = std::conditional_t<std::is_void_v<M>, K, std::pair<const K, M>>;
// The same value with a non-const key. Moving out of a pair with a const key would copy the key;
// moving out of this form moves it.
template <class K, class M>
using MutableValueOf = std::conditional_t<std::is_void_v<M>, K, std::pair<K, M>>;

template <class K, class M, class H, class E, class A>
struct BasePolicy {
  using Key = K;
  using Mapped = M;
  using Value = ValueOf<K, M>;
  using Hasher = std::conditional_t<std::is_void_v<H>, MixedKeyHash<K>, H>;
  using KeyEqual = std::conditional_t<std::is_void_v<E>, MixedKeyEqualTo<K>, E>;
  using Alloc = std::conditional_t<std::is_void_v<A>, std::allocator<Value>, A>;
  static constexpr bool kIsMap = !std::is_void_v<M>;
  // Whether a value moves without throwing (a function, so that the value
  // type may still be incomplete where the table is declared).
  static constexpr bool nothrowMove() noexcept {
    return std::is_nothrow_constructible_v<Value, MutableValueOf<K, M>&&>;
  }

  // Returns a reference into v, so the key lives no longer than the value and is moved from along
  // with it.
  static const Key& keyOfValue(const Value& v) noexcept {
    if constexpr (kIsMap) return v.first;
    else return v;
  }
  // Moves a value (its key too, though it is const) or, when that could
  // throw, copies it.
  static void moveValue(Value* from, Value* to) noexcept(nothrowMove()) {
    // The source stays constructed in both branches, moved from or untouched, and the caller still
    // has to destroy it. In the copying branch as_const selects the copy constructor, so if that
    // throws, the source still has its value.
    if constexpr (nothrowMove()) {
      ::new (static_cast<void*>(to)) Value(std::move(*reinterpret_cast<MutableValueOf<K, M>*>(from)));
    } else {
      ::new (static_cast<void*>(to)) Value(std::as_const(*from));
    }
  }
};

// A slot holds one pointer to a separately allocated value. Moving the slot's pointer elsewhere
// leaves the value at its address, which is what keeps references stable. Each pointer has one
// owner: constructItem allocates, destroyItem frees.
template <class K, class M, class H, class E, class A>
struct NodeContainerPolicy : BasePolicy<K, M, H, E, A> {
  using Base = BasePolicy<K, M, H, E, A>;
  using typename Base::Value;
  using Item = Value*;
  static constexpr bool kIsVector = false;
  static constexpr bool kIsNode = true;
  using NodeAlloc = typename std::allocator_traits<typename Base::Alloc>::template rebind_alloc<Value>;
  using NodeTraits = std::allocator_traits<NodeAlloc>;

  static Value& valueOf(Item& it) noexcept { return *it; }
  template <class... Args>
  static void constructItem(Item* slot, Args&&... args) {
    // The allocator is default constructed on each call, here and in destroyItem, so memory is
    // freed through another instance than the one that allocated it. That is correct only for
    // allocators whose instances are all interchangeable.
    NodeAlloc a;
    Value* node = NodeTraits::allocate(a, 1);
    // If the value's constructor throws, the node is freed and the exception passed on. The slot
    // is written only after success, so after a failure it holds no pointer and must not be
    // counted as occupied.
    try {
      ::new (static_cast<void*>(node)) Value(std::forward<Args>(args)...);
    } catch (...) {
      NodeTraits::deallocate(a, node, 1);
      throw;
    }
    ::new (static_cast<void*>(slot)) Item(node);
  }
  // The value is destroyed before its memory is freed. The pointer in the slot is not cleared, so
  // the caller must mark the slot empty and not read it again.
  static void destroyItem(Item& it) noexcept {
    NodeAlloc a;
    it->~Value();
    NodeTraits::deallocate(a, it, 1);
  }
  // Copies the value into a new node rather than sharing the pointer, since two slots with one
  // pointer would free it twice. It may throw, from the allocation or from the copy.
  static void copyItem(const Item& from, Item* to) { constructItem(to, *from); }
};

// Raw storage of W bytes aligned to W. It has no constructor or destructor for the value inside,
// so the policy must run both by hand.
template <std::size_t W>
struct alignas(W) ValueSlot {
  unsigned char bytes[W];
};

// The value is built directly in the slot, so there is no allocation, and a rehash has to move the
// value itself. Such a move must not fail halfway, hence the demand below that it cannot throw.
template <class K, class M, class H, class E, class A>
struct ValueContainerPolicy : BasePolicy<K, M, H, E, A> {
  using Base = BasePolicy<K, M, H, E, A>;
  using typename Base::Value;
  // Checked when the policy is instantiated, so key and mapped type must be complete by then. A
  // type that fails stops the build here rather than falling back to other storage; ChunkedFastMap
  // makes that choice before it names a policy.
  static_assert(sizeof(Value) <= 16 && alignof(Value) <= 16 && Base::nothrowMove(),
                "values in the slot must be small and move without throwing");
  using Item = ValueSlot<(sizeof(Value) <= 8 && alignof(Value) <= 8) ? 8 : 16>;
  static constexpr bool kIsVector = false;
  static constexpr bool kIsNode = false;

  // The slot is declared as bytes but holds a Value made by placement new; launder gives a pointer
  // to that object. Valid only between constructItem and destroyItem or moveItemContent.
  static Value& valueOf(Item& it) noexcept { return *std::launder(reinterpret_cast<Value*>(&it)); }
  template <class... Args>
  static void constructItem(Item* slot, Args&&... args) {
    ::new (static_cast<void*>(slot)) Value(std::forward<Args>(args)...);
  }
  static void destroyItem(Item& it) noexcept { valueOf(it).~Value(); }
  static void copyItem(const Item& from, Item* to) {
    constructItem(to, valueOf(const_cast<Item&>(from)));
  }
  // Moves the value and ends the life of the source in one step. Afterwards the source slot is raw
  // storage: calling destroyItem on it as well would destroy the value twice. The target must be
  // raw storage too.
  static void moveItemContent(Item& from, Item* to) noexcept {
    Base::moveValue(&valueOf(from), reinterpret_cast<Value*>(to));
    valueOf(from).~Value();
  }
};

// The slot holds only a 32-bit index into the value array, so entries are numbered in 32 bits.
// FromFast is part of the type: the fallback of ChunkedFastMap and a ChunkedVectorMap with the
// same arguments are distinct, unrelated types.
template <class K, class M, class H, class E, class A, bool FromFast>
struct VectorContainerPolicy : BasePolicy<K, M, H, E, A> {
  using Item = std::uint32_t;
  static constexpr bool kIsVector = true;
  static constexpr bool kIsNode = false;
  static constexpr bool kFromFast = FromFast;
};

// The iterator of node and value tables: a slot position. Forward only, like
// the standard unordered containers': end() names no table to step back into.
template <class Table, bool Const>
class ChunkedSlotIterator {
 public:
  using Policy = typename Table::PolicyType;
  using value_type = typename Table::Value;
  using reference = std::conditional_t<Const, const value_type&, value_type&>;
  using pointer = std::conditional_t<Const, const value_type*, value_type*>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  ChunkedSlotIterator() = default;
  explicit ChunkedSlotIterator(typename Table::ItemIter it) : it_(it) {}
  // Lets an iterator turn into a const_iterator, never the reverse: the default argument removes
  // this constructor when Const is false.
  template <bool C = Const, class = std::enable_if_t<C>>
  ChunkedSlotIterator(const ChunkedSlotIterator<Table, false>& o) : it_(o.itemIter()) {}

  reference operator*() const { return Policy::valueOf(it_.item()); }
  pointer operator->() const { return &**this; }
  ChunkedSlotIterator& operator++() {
    it_ = Table::advance(it_);
    return *this;
  }
  ChunkedSlotIterator operator++(int) {
    auto r = *this;
    ++*this;
    return r;
  }
  friend bool operator==(const ChunkedSlotIterator& a, const ChunkedSlotIterator& b) {
    // A null chunk means the end, whatever the index says, so a default-constructed iterator
    // equals end(). Otherwise chunk and index must both match.
    return a.it_.chunk == b.it_.chunk && (a.it_.chunk == nullptr || a.it_.index == b.it_.index);
  }
  typename Table::ItemIter itemIter() const { return it_; }

 private:
  typename Table::ItemIter it_{};
};

// The iterator of vector tables: walks the value array from the last index
// down, and back up when decremented (--end() is the entry at index 0). It
// points one past the current value; a slot position comes along when the
// iterator came from a lookup, so an erase through it need not hash.
template <class Table, bool Const>
class ChunkedVectorIterator {
 public:
  using value_type = typename Table::Value;
  using reference = std::conditional_t<Const, const value_type&, value_type&>;
  using pointer = std::conditional_t<Const, const value_type*, value_type*>;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::bidirectional_iterator_tag;

  ChunkedVectorIterator() = default;
  // With three entries, begin() holds values + 3 and reads values[2]; after three increments it
  // holds values, which is end(). Pointing one past the entry lets the end be the array's own
  // start instead of an address before it.
  ChunkedVectorIterator(value_type* past, typename Table::ItemIter slot = {})
      : past_(past), slot_(slot) {}
  template <bool C = Const, class = std::enable_if_t<C>>
  ChunkedVectorIterator(const ChunkedVectorIterator<Table, false>& o)
      : past_(o.pastPtr()), slot_(o.slot()) {}

  reference operator*() const { return past_[-1]; }
  pointer operator->() const { return past_ - 1; }
  ChunkedVectorIterator& operator++() {
    --past_;
    // The slot belongs to the entry just left. If it were kept, an erase through the moved
    // iterator would remove the wrong entry; when cleared, erase looks the slot up again.
    // Decrementing does the same.
    slot_ = {};
    return *this;
  }
  ChunkedVectorIterator operator++(int) {
    auto r = *this;
    ++*this;
    return r;
  }
  ChunkedVectorIterator& operator--() {
    ++past_;
    slot_ = {};
    return *this;
  }
  ChunkedVectorIterator operator--(int) {
    auto r = *this;
    --*this;
    return r;
  }
  friend bool operator==(const ChunkedVectorIterator& a, const ChunkedVectorIterator& b) {
    // Only the position counts. The same entry may be reached by a lookup, with a slot, or by
    // walking, without one, and the two must compare equal.
    return a.past_ == b.past_;
  }
  value_type* pastPtr() const { return past_; }
  typename Table::ItemIter slot() const { return slot_; }

 private:
  value_type* past_ = nullptr;
  typename Table::ItemIter slot_{};
};

// Adds PolicyType to the table, through which the slot iterator reaches valueOf.
template <class Policy>
class ChunkedTableWithPolicy : public ChunkedTable<Policy> {
 public:
  using PolicyType = Policy;
  using ChunkedTable<Policy>::ChunkedTable;
};

// The map and set front end over one policy.
template <class Policy>
class ChunkedContainer {
 public:
  using Table = ChunkedTableWithPolicy<Policy>;
  using key_type = typename Policy::Key;
  using mapped_type = typename Policy::Mapped;
  using value_type = typename Policy::Value;
  using size_type = std::size_t;
  using hasher = typename Policy::Hasher;
  using key_equal = typename Policy::KeyEqual;
  static constexpr bool kIsMap = Policy::kIsMap;
  static constexpr bool kIsVector = Policy::kIsVector;
  using iterator = std::conditional_t<kIsVector, ChunkedVectorIterator<Table, kIsMap ? false : true>,
                                      ChunkedSlotIterator<Table, kIsMap ? false : true>>;
  using const_iterator = std::conditional_t<kIsVector, ChunkedVectorIterator<Table, true>,
                                            ChunkedSlotIterator<Table, true>>;

  ChunkedContainer() noexcept = default;
  ChunkedContainer(std::initializer_list<value_type> init) { *this = init; }
  ChunkedContainer(const ChunkedContainer&) = default;
  ChunkedContainer(ChunkedContainer&&) noexcept = default;
  ChunkedContainer& operator=(const ChunkedContainer&) = default;
  ChunkedContainer& operator=(ChunkedContainer&&) noexcept = default;

  // Replaces the contents; of repeated keys the first wins.
  ChunkedContainer& operator=(std::initializer_list<value_type> init) {
    table_.clear();
    if (init.size() == 0) return *this;
    // Reserves for the whole list, repeated keys included, so the reservation can exceed the final
    // size.
    table_.reserveForInsert(init.size());
    for (const value_type& v : init) table_.tryEmplaceValue(Policy::keyOfValue(v), v);
    return *this;
  }

  size_type size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  size_type capacity() const noexcept { return table_.capacity(); }
  const Table& table() const noexcept { return table_; }
  Table& table() noexcept { return table_; }

  iterator begin() noexcept { return makeBegin<iterator>(); }
  iterator end() noexcept { return makeEnd<iterator>(); }
  // makeBegin is not const, so the constness is cast away for the call; what comes back is a
  // const_iterator, which gives no write access. The other const members below use the same
  // pattern.
  const_iterator begin() const noexcept { return const_cast<ChunkedContainer*>(this)->template makeBegin<const_iterator>(); }
  const_iterator end() const noexcept { return const_cast<ChunkedContainer*>(this)->template makeEnd<const_iterator>(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  template <class K>
  iterator find(const K& key) {
    return toIterator<iterator>(table_.find(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return const_cast<ChunkedContainer*>(this)->template toIterator<const_iterator>(table_.find(key));
  }
  template <class K>
  bool contains(const K& key) const {
    return table_.find(key).chunk != nullptr;
  }
  template <class K>
  size_type count(const K& key) const {
    return contains(key) ? 1 : 0;
  }

  // Inserts when the key is absent; otherwise changes nothing and leaves
  // the arguments unused.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    // The hash is computed here, while key still has its value; the forwards only pass references
    // on.
    auto [it, inserted] = tryEmplace(table_.computeKeyHash(key), std::forward<K>(key),
                                     std::forward<Args>(args)...);
    return {toIterator<iterator>(it), inserted};
  }
  // Skips hashing by using a token from prehash. Nothing here checks that token and key belong
  // together: with the token of another key the search runs on the wrong hash, can miss an equal
  // entry and then insert a duplicate. Take the token from the same key and a container with the
  // same hasher.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace_token(ChunkedHashToken token, K&& key, Args&&... args) {
    auto [it, inserted] = tryEmplace(token.hp, std::forward<K>(key), std::forward<Args>(args)...);
    return {toIterator<iterator>(it), inserted};
  }
  template <class K>
  ChunkedHashToken prehash(const K& key) const {
    return {table_.computeKeyHash(key)};
  }
  template <class K, class M>
  std::pair<iterator, bool> emplace(K&& key, M&& mapped) {
    // Takes exactly a key and a mapped value, and builds no pair up front: when the key is
    // present, mapped is not moved from.
    return try_emplace(std::forward<K>(key), std::forward<M>(mapped));
  }
  std::pair<iterator, bool> insert(const value_type& v) {
    auto [it, inserted] = table_.tryEmplaceValue(Policy::keyOfValue(v), v);
    return {toIterator<iterator>(it), inserted};
  }
  std::pair<iterator, bool> insert(value_type&& v) {
    // The hash is taken before v is handed over, and the key argument is a reference into v. In a
    // map the key inside v is const, so building the new entry from v copies the key and moves
    // only the mapped value; try_emplace can move the key as well.
    const auto hp = table_.computeKeyHash(Policy::keyOfValue(v));
    auto [it, inserted] = table_.tryEmplaceValueImpl(hp, Policy::keyOfValue(v), std::move(v));
    return {toIterator<iterator>(it), inserted};
  }

  template <class K, bool M = kIsMap, class = std::enable_if_t<M>>
  auto& operator[](K&& key) {
    // With no further arguments the mapped value is built from an empty tuple, which
    // value-initialises it: a new int entry starts at 0. The defaulted parameter M removes this
    // operator from sets.
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K, bool M = kIsMap, class = std::enable_if_t<M>>
  const auto& at(const K& key) const {
    auto it = table_.find(key);
    // A null chunk is how the table reports a missing key. This throws rather than inserting, so
    // it works on a const map.
    if (!it.chunk) drosk::detail::raise_exception_<std::out_of_range>("at() did not find key");
    return (*toConstIter(it)).second;
  }

  // Erases at `pos`; gives the iterator of the next entry in iteration order.
  iterator erase(const_iterator pos) {
    if constexpr (kIsVector) {
      // pos must name an entry; for end() this would be an address before the array. The entry's
      // index is v minus the array start, enough to find its slot when the iterator carries none.
      value_type* v = pos.pastPtr() - 1;
      auto slot = pos.slot();
      if (!slot.chunk) {
        slot = table_.findIndexOf(static_cast<std::uint32_t>(v - table_.values()),
                                  Policy::keyOfValue(*v));
      }
      table_.eraseUnderlying(slot);
      // v now serves as a past-pointer, so the result names the entry one index lower. With
      // entries 0 to 4, erasing index 2 moves entry 4 into the hole and returns index 1. A walk
      // from the newest has already seen entry 4, so an erasing loop neither skips nor repeats
      // one. Erasing index 0 returns end().
      return iterator(v);
    } else {
      auto it = pos.itemIter();
      // The successor is found first, while the slot still holds its entry. It stays valid because
      // an erase in these tables leaves the other entries where they are.
      auto next = Table::advance(it);
      table_.eraseAt(it);
      return iterator(next);
    }
  }
  // In a set, iterator and const_iterator are one type, so that elements cannot be changed in
  // place. The constraint drops this overload there, as it would otherwise clash with the one
  // above.
  iterator erase(iterator pos)
    requires(!std::is_same_v<iterator, const_iterator>)
  {
    return erase(const_iterator(pos));
  }
  // The constraint keeps an argument that converts to a position from being taken for a key.
  // Returns the number of entries removed.
  template <class K>
    requires(!std::is_convertible_v<const K&, const_iterator>)
  size_type erase(const K& key) {
    return table_.eraseKey(key);
  }

  void clear() noexcept { table_.clear(); }
  void reserve(size_type n) { table_.reserve(n); }
  void initialReserve(size_type n) { table_.initialReserve(n); }
  void swap(ChunkedContainer& o) noexcept { std::swap(table_, o.table_); }

  // True when the entry's key is present with an equal mapped value (maps)
  // or the element is present (sets).
  bool containsEqualValue(const value_type& v) const {
    auto it = table_.find(Policy::keyOfValue(v));
    if (!it.chunk) return false;
    if constexpr (kIsMap) return (*toConstIter(it)).second == v.second;
    else return true;
  }

  friend bool operator==(const ChunkedContainer& a, const ChunkedContainer& b) {
    // Keys are unique, so equal sizes and every entry of a found in b prove equality without the
    // reverse check. Order plays no part: vector maps filled in different orders compare equal.
    // Costs one lookup per entry.
    if (a.size() != b.size()) return false;
    for (const auto& v : a) {
      if (!b.containsEqualValue(v)) return false;
    }
    return true;
  }

 private:
  template <class K, class... Args>
  auto tryEmplace(typename Table::HashPairType hp, K&& key, Args&&... args) {
    if constexpr (kIsMap) {
      // The key goes in twice: as a plain reference to search with, and wrapped for construction.
      // The tuples hold references, so nothing is moved until a pair is actually built, and an
      // existing key leaves the arguments intact. Piecewise construction also allows mapped types
      // that can be neither copied nor moved.
      return table_.tryEmplaceValueImpl(hp, key, std::piecewise_construct,
                                        std::forward_as_tuple(std::forward<K>(key)),
                                        std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      return table_.tryEmplaceValueImpl(hp, key, std::forward<K>(key), std::forward<Args>(args)...);
    }
  }

  template <class It>
  It makeBegin() noexcept {
    // A table that has no value array yet gives null here and in makeEnd, so begin() equals end().
    if constexpr (kIsVector) return It(table_.values() ? table_.values() + size() : nullptr);
    else return It(table_.beginIter());
  }
  template <class It>
  It makeEnd() noexcept {
    if constexpr (kIsVector) return It(table_.values());
    else return It();
  }
  template <class It>
  It toIterator(typename Table::ItemIter it) {
    if (!it.chunk) return makeEnd<It>();
    // The slot's item is the entry's index, and the iterator wants one past it: index 4 becomes
    // values + 5, which reads values[4].
    if constexpr (kIsVector) return It(table_.values() + it.item() + 1, it);
    else return It(it);
  }
  const_iterator toConstIter(typename Table::ItemIter it) const {
    return const_cast<ChunkedContainer*>(this)->template toIterator<const_iterator>(it);
  }

  Table table_;
};

}  // namespace chunked_hash::detail

// A void H, E or A selects the default hasher, equality or allocator in BasePolicy; this holds for
// all the aliases below.
template <class K, class M, class H = void, class E = void, class A = void>
using ChunkedNodeMap =
    chunked_hash::detail::ChunkedContainer<chunked_hash::detail::NodeContainerPolicy<K, M, H, E, A>>;
// Always stores in the slot, so a value that is too large or may throw on moving does not compile.
// ChunkedFastMap accepts it and switches storage.
template <class K, class M, class H = void, class E = void, class A = void>
using ChunkedValueMap =
    chunked_hash::detail::ChunkedContainer<chunked_hash::detail::ValueContainerPolicy<K, M, H, E, A>>;
template <class K, class M, class H = void, class E = void, class A = void>
using ChunkedVectorMap = chunked_hash::detail::ChunkedContainer<
    chunked_hash::detail::VectorContainerPolicy<K, M, H, E, A, false>>;
template <class K, class H = void, class E = void, class A = void>
using ChunkedVectorSet = chunked_hash::detail::ChunkedContainer<
    chunked_hash::detail::VectorContainerPolicy<K, void, H, E, A, false>>;

namespace chunked_hash::detail {
// The same conditions as the static_assert in ValueContainerPolicy; keep the two in step, or
// ChunkedFastMap could pick a policy that refuses to compile. Two uint64_t make 16 bytes and stay
// in the slot; a third makes 24 and goes to vector storage.
template <class K, class M>
inline constexpr bool kFastUsesValue =
    sizeof(ValueOf<K, M>) <= 16 && alignof(ValueOf<K, M>) <= 16 &&
    std::is_nothrow_constructible_v<ValueOf<K, M>, MutableValueOf<K, M>&&>;
// Both policies are named but only the chosen one is instantiated, so the assertion in
// ValueContainerPolicy does not fire for large values.
template <class K, class M, class H, class E, class A>
using FastPolicy = std::conditional_t<kFastUsesValue<K, M>, ValueContainerPolicy<K, M, H, E, A>,
                                      VectorContainerPolicy<K, M, H, E, A, true>>;
}  // namespace chunked_hash::detail

template <class K, class M, class H = void, class E = void, class A = void>
using ChunkedFastMap = chunked_hash::detail::ChunkedContainer<chunked_hash::detail::FastPolicy<K, M, H, E, A>>;
template <class K, class H = void, class E = void, class A = void>
using ChunkedFastSet =
    chunked_hash::detail::ChunkedContainer<chunked_hash::detail::FastPolicy<K, void, H, E, A>>;

using chunked_hash::detail::ChunkedHashToken;

// A pointer to the value mapped to `key`, or null.
template <class Map, class K>
auto get_ptr(Map& map, const K& key) -> decltype(&map.find(key)->second) {
  // One lookup serves both the test and the result. A const map gives a pointer to const. The
  // pointer lasts only as long as a reference to the entry would in that kind of map, so in all
  // but node maps a rehash ends it.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace drosk
