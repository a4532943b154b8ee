// drosk::flat_sorted_map: an ordered map stored as one sorted sequence of
// (key, value) pairs. Lookups are binary searches; inserts shift the tail.
// The default container keeps one pair inside the map, so maps of at most
// one entry allocate nothing.
//
// Keys are unique and strictly increasing under Compare. Pointers and
// references to pairs stay valid only until the next insert or erase.
// Allocation failures propagate as std::bad_alloc. Not thread-safe for
// writers.
#pragma once

#include "drosk/SmallVector.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace drosk {

template <class K, class V, class Compare = std::less<K>,
          class Container = small_vector<std::pair<K, V>, 1>>
class flat_sorted_map {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using container_type = Container;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = std::size_t;

  flat_sorted_map() = default;

  size_type size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  iterator begin() noexcept { return v_.begin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  const Container& container() const noexcept { return v_; }

  iterator lower_bound(const K& key) {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const value_type& p, const K& k) { return Compare()(p.first, k); });
  }
  const_iterator lower_bound(const K& key) const {
    return const_cast<flat_sorted_map*>(this)->lower_bound(key);
  }
  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != v_.end() && !Compare()(key, it->first) ? it : v_.end();
  }
  const_iterator find(const K& key) const { return const_cast<flat_sorted_map*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != end(); }

  // The value of `key`, inserting an empty one when absent.
  V& operator[](const K& key) {
    auto it = lower_bound(key);
    if (it != v_.end() && !Compare()(key, it->first)) return it->second;
    return insert_with_hint(it, value_type(key, V()))->second;
  }

  // Inserts when the key is absent: (position, true); otherwise the
  // existing pair and false, the map unchanged.
  std::pair<iterator, bool> insert(value_type&& p) {
    auto it = lower_bound(p.first);
    if (it != v_.end() && !Compare()(p.first, it->first)) return {it, false};
    return {v_.insert(it, std::move(p)), true};
  }

  // Inserts at `hint` when that keeps the order; otherwise decides as
  // insert() does. An equal key at the hint inserts nothing.
  iterator insert_with_hint(const_iterator hint, value_type&& p) {
    const Compare less;
    const auto b = v_.begin();
    auto h = b + (hint - v_.cbegin());
    if (h != v_.end() && !less(p.first, h->first)) {
      if (!less(h->first, p.first)) return h;
      auto next = h + 1;
      if (next == v_.end() || less(p.first, next->first)) return v_.insert(next, std::move(p));
      return insert(std::move(p)).first;
    }
    if (h != b && !less((h - 1)->first, p.first)) return insert(std::move(p)).first;
    return v_.insert(h, std::move(p));
  }

  size_type erase(const K& key) {
    auto it = find(key);
    if (it == v_.end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return v_.erase(pos); }
  void clear() noexcept { v_.clear(); }

 private:
  Container v_;
};

// A pointer to the value mapped to `key` in a flat_sorted_map, or null.
template <class K, class V, class C, class S>
V* get_ptr(flat_sorted_map<K, V, C, S>& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
template <class K, class V, class C, class S>
const V* get_ptr(const flat_sorted_map<K, V, C, S>& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace drosk
