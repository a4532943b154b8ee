// Enum value <-> name lookup for generated enums.
//
// Each enum has one process-wide `enum_find` object. The first lookup of
// any thread builds a two-way hash cache of the enum's names; while one
// thread builds it, the others answer by a linear scan of the declared
// arrays, so no lookup ever waits. After the cache is published (one
// release store) lookups only read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <drosk/container/Chunked.h>

namespace tarn::detail::st {

template <class T>
struct enum_find {
  struct metadata {
    std::size_t count;
    const T* values;
    const std::string_view* names;
  };

  explicit enum_find(const metadata& m) noexcept : meta(m) {}

  // The name of `v`, or an empty view with a null data pointer. Scans and
  // the cache agree: the first of two equal values or names wins, so an
  // answer never depends on whether the cache was built yet.
  std::string_view find_name(T v) {
    if (ready()) {
      auto it = cache.byValue.find(v);
      return it == cache.byValue.end() ? std::string_view() : it->second;
    }
    return find_name_scan(v);
  }
  std::optional<T> find_value(std::string_view name) {
    if (ready()) {
      auto it = cache.byName.find(name);
      if (it == cache.byName.end()) return std::nullopt;
      return it->second;
    }
    return find_value_scan(name);
  }

  std::string_view find_name_scan(T v) const noexcept {
    for (std::size_t i = 0; i < meta.count; ++i)
      if (meta.values[i] == v) return meta.names[i];
    return {};
  }
  std::optional<T> find_value_scan(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < meta.count; ++i)
      if (meta.names[i] == name) return meta.values[i];
    return std::nullopt;
  }

 private:
  // True once the cache may be read; the first caller builds it.
  bool ready() {
    std::int32_t s = state.load(std::memory_order_acquire);
    if (s < 0) [[likely]] return true;
    if (s == 0 && state.compare_exchange_strong(s, 1, std::memory_order_acquire)) {
      try {
        prep_and_unlock();
        return true;
      } catch (...) {
        // Lookups keep working through the scans; a later call retries.
        cache.byValue.clear();
        cache.byName.clear();
        state.store(0, std::memory_order_release);
      }
    }
    return false;  // another thread is building it: scan meanwhile
  }
  void prep_and_unlock() {
    cache.byValue.reserve(meta.count);
    cache.byName.reserve(meta.count);
    // The first of two equal values or names wins, as in the scans.
    for (std::size_t i = 0; i < meta.count; ++i) {
      cache.byValue.emplace(meta.values[i], meta.names[i]);
      cache.byName.emplace(meta.names[i], meta.values[i]);
    }
    state.store(-1, std::memory_order_release);
  }

  std::atomic<std::int32_t> state{0};
  struct bidi_cache {
    drosk::ChunkedFastMap<T, std::string_view> byValue;
    drosk::ChunkedFastMap<std::string_view, T> byName;
  } cache;
  const metadata& meta;
};

// The name of `v` through a dense index table: entry v - offset is the
// position of v's name in `names`, -1 for a value without one. Values
// outside the table have no name.
template <class Index>
inline bool enum_find_name_dense(std::int64_t v, std::int64_t offset, const Index* dense, std::size_t size,
                                 const std::string_view* names, std::string_view* out) noexcept {
  const std::int64_t i = v - offset;
  if (i < 0 || std::uint64_t(i) >= size || dense[i] < 0) return false;
  *out = names[std::size_t(dense[i])];
  return true;
}

// The one lookup object of an enum whose traits carry `size`, `values` and
// `names`.
template <class Traits, class E>
enum_find<E>& enum_find_instance();
// Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
template <class Traits, class E>
inline const bool kEnumFindMadeAtLoad = (enum_find_instance<Traits, E>(), true);
template <class Traits, class E>
enum_find<E>& enum_find_instance() {
  (void)kEnumFindMadeAtLoad<Traits, E>;
  static const typename enum_find<E>::metadata meta{Traits::size, Traits::values, Traits::names};
  static enum_find<E> finder(meta);
  return finder;
}

}  // namespace tarn::detail::st

namespace tarn::detail {
// The one process-wide empty annotation collection of generated types,
// created on first use and never destroyed.
using AnnotationMap = std::map<std::string, std::string, std::less<>>;
const AnnotationMap& empty_annotations();
// The schema bundle of a module that carries no schema: an empty list,
// created on first use and never destroyed.
const std::vector<std::string_view>& empty_schema_bundle();

// The schema bundle of a generated type (IsEnum tells enums from records).
template <class T, bool IsEnum>
struct RpcSchemaAssociation;

// The declared values of an enumeration and their names, in declaration
// order: `size`, `values` and `names` (the enum traits read them here).
template <class E>
struct RpcEnumDataStorage;
}  // namespace tarn::detail

namespace tarn {

// The transforms a payload may carry.
enum class RpcTransform : std::uint16_t {
  NONE = 0,
  ZLIB = 1,
  BRISK = 5,
  LZ4 = 6,
  CUSTOM = 7,
  ZLIB_LESS = 8,
  BRISK_LESS = 9,
  LZ4_LESS = 10,
  ZLIB_MORE = 11,
  BRISK_MORE = 12,
  LZ4_MORE = 13,
};

template <class E>
struct RpcEnumTraits;

namespace detail {
template <>
struct RpcEnumDataStorage<RpcTransform> {
  using type = RpcTransform;
  static constexpr std::size_t size = 11;
  static constexpr type values[size] = {
      type::NONE,      type::ZLIB,      type::BRISK,      type::LZ4,        type::CUSTOM,     type::ZLIB_LESS,
      type::BRISK_LESS, type::LZ4_LESS, type::ZLIB_MORE, type::BRISK_MORE, type::LZ4_MORE,
  };
  static constexpr std::string_view names[size] = {
      "NONE", "ZLIB", "BRISK", "LZ4", "CUSTOM", "ZLIB_LESS", "BRISK_LESS", "LZ4_LESS", "ZLIB_MORE", "BRISK_MORE", "LZ4_MORE",
  };
};
}  // namespace detail

template <>
struct RpcEnumTraits<RpcTransform> {
  using Storage = detail::RpcEnumDataStorage<RpcTransform>;
  static constexpr std::size_t size = Storage::size;
  static constexpr const auto& values = Storage::values;
  static constexpr const auto& names = Storage::names;
  // Position in the arrays of each value 0..13, -1 for holes.
  static const std::int8_t dense[14];

  static bool findName(RpcTransform v, std::string_view* out) noexcept {
    return detail::st::enum_find_name_dense(std::int64_t(v), 0, dense, std::size(dense), names, out);
  }
  static bool findValue(std::string_view name, RpcTransform* out);
  static const detail::AnnotationMap& annotations() { return detail::empty_annotations(); }
  static const detail::AnnotationMap& enumValueAnnotations(RpcTransform) { return detail::empty_annotations(); }
};

namespace detail {
// The transform codes are declared by the RPC metadata module, which carries
// no schema.
template <>
struct RpcSchemaAssociation<RpcTransform, true> {
  static const std::vector<std::string_view>& bundle() { return empty_schema_bundle(); }
};
}  // namespace detail

}  // namespace tarn
