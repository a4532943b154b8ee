// The runtime pieces generated readers and writers call instead of carrying
// them themselves:
//
//  - `type_class` tags and `detail::pm::protocol_methods`, the read, write
//    and size routines of one value of a type class (integers, floats,
//    strings, binaries, lists, sets, maps, nested structures);
//  - `FieldData` and `TarnPresult`, the wrappers that write a method's
//    arguments and read its result as one struct;
//  - `heap_field_box`, the owning, deep-copying pointer of boxed fields, and
//    the copies and comparisons of generated records' fields;
//  - the field-name tables of the name-keyed protocols;
//  - the fast field-header checks of generated Compact and Binary readers;
//  - `util::detail::ErasedTupleAccessTableImpl`, the type-erased view of a
//    method's argument list.
//
// Everything is a template over the protocol class and runs on the caller's
// thread; only the name hash tables are shared (built on first use under
// the platform's one-time initialisation, read-only afterwards).
//
// Peer counts: a list, set or map count is checked against the bytes left in
// the input (at the fewest bytes one element can take) before anything is
// reserved, and the up-front reservation is capped, so a forged count fails
// with the truncated-data error without allocating for it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <drosk/SsoString.h>
#include <drosk/container/Chunked.h>
#include <drosk/container/FlatSortedMap.h>
#include <drosk/io/IoChunk.h>

#include <tarn/FieldView.h>
#include <tarn/RpcAppError.h>
#include <tarn/detail/Enum.h>
#include <tarn/protocol/Base64Codec.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>
#include <tarn/protocol/Serializer.h>

namespace tarn {

class CompactWireReader;
class BinaryWireReader;

// ---- type classes ---------------------------------------------------------

namespace type_class {
struct integral {};  // bool, byte, i16, i32 (signed or unsigned bits), i64
struct enumeration {};  // an enum carried as i32
struct floating_point {};
struct string {};
struct binary {};  // length-prefixed bytes; a buffer chain when held as one
struct structure {};  // structs, unions and exceptions: the type's own codec
template <class Elem>
struct list {};
template <class Elem>
struct set {};
template <class Key, class Value>
struct map {};
}  // namespace type_class

namespace detail::pm {

using protocol::FieldTypeCode;

// Up-front room reserved for a container read from the peer; beyond it the
// container grows as elements actually arrive.
inline constexpr std::uint32_t kMaxReserve = 1u << 16;

// The most elements or entries any writer may announce.
inline constexpr std::size_t kMaxContainerSize = 0x7fffffffu;

inline void checkContainerWriteSize(std::size_t n) {
  if (n > kMaxContainerSize) protocol::RpcProtocolError::throwExceededSizeLimit(n, kMaxContainerSize);
}

template <class TC, class T>
struct protocol_methods;

template <class TC, class T>
constexpr FieldTypeCode wireTypeOf();

// The bound of one container element, key or mapped value of type class
// TC: its own bound, the separator in front of a nested struct or
// container, and the quotes of a scalar key.
template <class TC, class T, bool ZC, bool kKey = false, class Writer>
std::uint64_t elementSize(const Writer& out, const T& v) {
  const std::uint64_t n = protocol_methods<TC, T>::template serializedSize<ZC>(out, v);
  constexpr FieldTypeCode wire = wireTypeOf<TC, T>();
  if constexpr (wire == FieldTypeCode::Struct || wire == FieldTypeCode::List || wire == FieldTypeCode::Set ||
                wire == FieldTypeCode::Map)
    return n + nestedSeparatorSize<Writer>();
  else if constexpr (kKey && wire != FieldTypeCode::String)
    return n + keyQuotesSize<Writer>();
  else
    return n;
}

// The wire type of a type class held as T.
template <class TC, class T>
constexpr FieldTypeCode wireTypeOf() {
  if constexpr (std::is_same_v<TC, type_class::integral>) {
    if constexpr (std::is_same_v<T, bool>) return FieldTypeCode::Bool;
    else if constexpr (sizeof(T) == 1) return FieldTypeCode::Byte;
    else if constexpr (sizeof(T) == 2) return FieldTypeCode::I16;
    else if constexpr (sizeof(T) == 4) return FieldTypeCode::I32;
    else return FieldTypeCode::I64;
  } else if constexpr (std::is_same_v<TC, type_class::enumeration>) {
    return FieldTypeCode::I32;
  } else if constexpr (std::is_same_v<TC, type_class::floating_point>) {
    return sizeof(T) == 4 ? FieldTypeCode::Float : FieldTypeCode::Double;
  } else if constexpr (std::is_same_v<TC, type_class::string> || std::is_same_v<TC, type_class::binary>) {
    return FieldTypeCode::String;
  } else if constexpr (std::is_same_v<TC, type_class::structure>) {
    return FieldTypeCode::Struct;
  } else {
    return protocol_methods<TC, T>::kWireType;
  }
}

// The fewest bytes one value of `type` takes in the reader's encoding: the
// lower bound a peer's element count is checked against.
template <class Reader>
constexpr std::size_t minWireSize(FieldTypeCode type) noexcept {
  const std::size_t fixed = Reader::fixedSize(type);
  if (fixed) return fixed;
  if (type == FieldTypeCode::String) return Reader::kMinStringSize;
  return 1;  // a varint, an empty container header, a stop byte
}

// Checks that `count` repetitions of the given types can still be in the
// input, before the caller reserves room for them.
template <class Reader>
void requireElements(Reader& in, std::uint32_t count, std::initializer_list<FieldTypeCode> types) {
  std::size_t unit = 0;
  for (auto t : types) unit += minWireSize<Reader>(t);
  requireAvailable(in.cursor(), std::size_t(count) * unit);
}

// ---- scalars --------------------------------------------------------------

template <class T>
struct protocol_methods<type_class::integral, T> {
  static constexpr FieldTypeCode kWireType = wireTypeOf<type_class::integral, T>();

  template <class Reader>
  static void read(Reader& in, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      in.readBool(v);
    } else if constexpr (sizeof(T) == 1) {
      std::int8_t b;
      in.readByte(b);
      v = T(b);
    } else if constexpr (sizeof(T) == 2) {
      std::int16_t x;
      in.readI16(x);
      v = T(x);
    } else if constexpr (sizeof(T) == 4) {
      std::int32_t x;
      in.readI32(x);
      v = T(x);  // an unsigned field carries the same 32 bits
    } else {
      std::int64_t x;
      in.readI64(x);
      v = T(x);
    }
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, T& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) return out.writeBool(v);
    else if constexpr (sizeof(T) == 1) return out.writeByte(std::int8_t(v));
    else if constexpr (sizeof(T) == 2) return out.writeI16(std::int16_t(v));
    else if constexpr (sizeof(T) == 4) return out.writeI32(std::int32_t(v));
    else return out.writeI64(std::int64_t(v));
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer&, const T&) {
    if constexpr (std::is_same_v<T, bool>) return Writer::serializedSizeBool();
    else if constexpr (sizeof(T) == 1) return Writer::serializedSizeByte();
    else if constexpr (sizeof(T) == 2) return Writer::serializedSizeI16();
    else if constexpr (sizeof(T) == 4) return Writer::serializedSizeI32();
    else return Writer::serializedSizeI64();
  }
};

// Enums hold any 32-bit number, declared or not.
template <class T>
struct protocol_methods<type_class::enumeration, T> {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::I32;
  template <class Reader>
  static void read(Reader& in, T& v) {
    std::int32_t x;
    in.readI32(x);
    v = T(x);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, T& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const T& v) {
    return out.writeI32(std::int32_t(v));
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer&, const T&) {
    return Writer::serializedSizeI32();
  }
};

template <class T>
struct protocol_methods<type_class::floating_point, T> {
  static constexpr FieldTypeCode kWireType = wireTypeOf<type_class::floating_point, T>();
  template <class Reader>
  static void read(Reader& in, T& v) {
    if constexpr (sizeof(T) == 4) in.readFloat(v);
    else in.readDouble(v);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, T& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const T& v) {
    if constexpr (sizeof(T) == 4) return out.writeFloat(v);
    else return out.writeDouble(v);
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer&, const T&) {
    if constexpr (sizeof(T) == 4) return Writer::serializedSizeFloat();
    else return Writer::serializedSizeDouble();
  }
};

// ---- strings and binaries ---------------------------------------------------

// Strings and binaries are the same bytes in Compact and Binary; the JSON
// protocols tell them apart (binary is base64 text there).
template <class TC>
struct StringMethods {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::String;

  template <class Reader>
  static void read(Reader& in, std::string& v) {
    if constexpr (std::is_same_v<TC, type_class::binary>) in.readBinary(v);
    else in.readString(v);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, std::string& v, State&) {
    read(in, v);
  }
  // The length prefix and bytes; 2^31 bytes or more is the size-limit error.
  template <class Writer>
  static std::uint32_t write(Writer& out, std::string_view v) {
    if (v.size() > kMaxContainerSize) protocol::RpcProtocolError::throwExceededSizeLimit(v.size(), kMaxContainerSize);
    if constexpr (std::is_same_v<TC, type_class::binary>) return out.writeBinary(v);
    else return out.writeString(v);
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer&, std::string_view v) {
    return Writer::serializedSizeString(v);
  }
};

template <>
struct protocol_methods<type_class::string, std::string> : StringMethods<type_class::string> {};
template <>
struct protocol_methods<type_class::binary, std::string> : StringMethods<type_class::binary> {};

// Strings held in drosk::sso_string: read through a std::string (the reader
// checks the length against the input first), written from their bytes.
template <class TC>
struct SsoStringMethods {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::String;
  template <class Reader>
  static void read(Reader& in, drosk::sso_string& v) {
    std::string s;
    StringMethods<TC>::read(in, s);
    v = std::string_view(s);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, drosk::sso_string& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const drosk::sso_string& v) {
    return StringMethods<TC>::write(out, std::string_view(v.data(), v.size()));
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const drosk::sso_string& v) {
    return StringMethods<TC>::template serializedSize<ZC>(out, std::string_view(v.data(), v.size()));
  }
};
template <>
struct protocol_methods<type_class::string, drosk::sso_string> : SsoStringMethods<type_class::string> {};
template <>
struct protocol_methods<type_class::binary, drosk::sso_string> : SsoStringMethods<type_class::binary> {};

// A binary held as a buffer chain (an owning pointer that may be null: a
// null chain is written as an empty binary). Reading shares the input's
// storage when the reader may.
template <>
struct protocol_methods<type_class::binary, std::unique_ptr<drosk::IoChunk>> {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::String;
  using T = std::unique_ptr<drosk::IoChunk>;

  template <class Reader>
  static void read(Reader& in, T& v) {
    if (!v) v = drosk::IoChunk::create(0);
    in.readBinary(*v);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, T& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const T& v) {
    if (!v) return out.writeBinary(std::string_view());
    return out.writeBinary(*v);
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer&, const T& v) {
    // A null chain is written as an empty binary: its length prefix counts.
    if (!v) return Writer::serializedSizeString(std::string_view());
    if constexpr (ZC) return Writer::serializedSizeZCBinary(*v);
    else return Writer::serializedSizeBinary(*v);
  }
};

// ---- nested structures ----------------------------------------------------

template <class T>
struct protocol_methods<type_class::structure, T> {
  static constexpr FieldTypeCode kWireType = FieldTypeCode::Struct;
  template <class Reader>
  static void read(Reader& in, T& v) {
    v.readUncounted(in);
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, T& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const T& v) {
    return v.write(out);
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const T& v) {
    if constexpr (ZC) return v.serializedSizeZC(out);
    else return v.serializedSize(out);
  }
};

// ---- containers -------------------------------------------------------------

// A value-initialised element appended to `v`.
template <class Vec>
typename Vec::value_type& emplace_back_default(Vec& v) {
  return v.emplace_back();
}

// list<E> over a vector. Elements are appended after any already there; a
// list of another element type is skipped and the vector left alone.
template <class ETC, class T>
struct protocol_methods<type_class::list<ETC>, std::vector<T>> {
  using Elem = protocol_methods<ETC, T>;
  static constexpr FieldTypeCode kWireType = FieldTypeCode::List;

  template <class Reader>
  static void read(Reader& in, std::vector<T>& v) {
    FieldTypeCode elem{};
    std::uint32_t size;
    in.readListBegin(elem, size);
    if constexpr (kReadsNamedFields<Reader>) {
      // No size and no element type: elements up to the closing bracket.
      while (in.peekList()) readElement(in, v);
    } else if (elem == wireTypeOf<ETC, T>() || size == 0) {
      requireElements(in, size, {elem});
      v.reserve(v.size() + std::min(size, kMaxReserve));
      for (std::uint32_t i = 0; i < size; ++i) readElement(in, v);
    } else {
      skip_n(in, size, {elem}, 0);
    }
    in.readListEnd();
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, std::vector<T>& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const std::vector<T>& v) {
    checkContainerWriteSize(v.size());
    std::uint32_t n = out.writeListBegin(wireTypeOf<ETC, T>(), std::uint32_t(v.size()));
    for (const auto& e : v) n += Elem::write(out, e);
    return n + out.writeListEnd();
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const std::vector<T>& v) {
    std::uint64_t n = Writer::serializedSizeListBegin();
    for (const auto& e : v) n += elementSize<ETC, T, ZC>(out, e);
    return checkedSizeEstimate(n);
  }

 private:
  template <class Reader>
  static void readElement(Reader& in, std::vector<T>& v) {
    if constexpr (std::is_same_v<T, bool>) {
      bool b;  // vector<bool> hands out proxies
      Elem::read(in, b);
      v.push_back(b);
    } else {
      Elem::read(in, emplace_back_default(v));
    }
  }
};

// set<E> over std::set: a repeated element keeps the first.
template <class ETC, class T>
struct protocol_methods<type_class::set<ETC>, std::set<T>> {
  using Elem = protocol_methods<ETC, T>;
  static constexpr FieldTypeCode kWireType = FieldTypeCode::Set;

  template <class Reader>
  static void read(Reader& in, std::set<T>& v) {
    FieldTypeCode elem{};
    std::uint32_t size;
    in.readSetBegin(elem, size);
    if constexpr (kReadsNamedFields<Reader>) {
      while (in.peekList()) {
        T e{};
        Elem::read(in, e);
        v.insert(std::move(e));
      }
    } else if (elem == wireTypeOf<ETC, T>() || size == 0) {
      requireElements(in, size, {elem});
      for (std::uint32_t i = 0; i < size; ++i) {
        T e{};
        Elem::read(in, e);
        v.insert(std::move(e));
      }
    } else {
      skip_n(in, size, {elem}, 0);
    }
    in.readSetEnd();
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, std::set<T>& v, State&) {
    read(in, v);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const std::set<T>& v) {
    checkContainerWriteSize(v.size());
    std::uint32_t n = out.writeSetBegin(wireTypeOf<ETC, T>(), std::uint32_t(v.size()));
    for (const auto& e : v) n += Elem::write(out, e);
    return n + out.writeSetEnd();
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const std::set<T>& v) {
    std::uint64_t n = Writer::serializedSizeListBegin();
    for (const auto& e : v) n += elementSize<ETC, T, ZC>(out, e);
    return checkedSizeEstimate(n);
  }
};

template <class M>
inline constexpr bool kIsFlatSortedMap = false;
template <class K, class V, class C, class S>
inline constexpr bool kIsFlatSortedMap<drosk::flat_sorted_map<K, V, C, S>> = true;

// map<K, V> over std::map, drosk::ChunkedNodeMap or drosk::flat_sorted_map.
// A map whose key or value type differs from the declared one is skipped
// and left as it was. Hash and tree maps keep the first of repeated keys;
// a sorted map is filled in one pass from the entries, sorted and with one
// entry per key when the peer did not send them in increasing key order.
template <class KTC, class VTC, class M>
struct protocol_methods<type_class::map<KTC, VTC>, M> {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  using Key = protocol_methods<KTC, K>;
  using Value = protocol_methods<VTC, V>;
  static constexpr FieldTypeCode kWireType = FieldTypeCode::Map;

  template <class Reader>
  static void read(Reader& in, M& m) {
    FieldTypeCode kt{}, vt{};
    std::uint32_t size;
    in.readMapBegin(kt, vt, size);
    if constexpr (kReadsNamedFields<Reader>) {
      // No size and no key or value types: entries up to the closing brace,
      // each stored under its key, so a repeated key keeps its last value.
      if constexpr (kIsFlatSortedMap<M>) {
        std::vector<std::pair<K, V>> entries;
        while (in.peekMap()) {
          auto& e = entries.emplace_back();
          Key::read(in, e.first);
          Value::read(in, e.second);
        }
        fillSorted(m, entries, /*keepLast=*/true);
      } else {
        while (in.peekMap()) {
          K k{};
          Key::read(in, k);
          V v{};
          Value::read(in, v);
          m.try_emplace(std::move(k)).first->second = std::move(v);
        }
      }
    } else if (size != 0 && (kt != wireTypeOf<KTC, K>() || vt != wireTypeOf<VTC, V>())) {
      skip_n(in, size, {kt, vt}, 0);
    } else {
      requireElements(in, size, {kt, vt});
      if constexpr (kIsFlatSortedMap<M>) {
        readSorted(in, m, size);
      } else {
        if constexpr (requires { m.reserve(std::size_t{}); }) m.reserve(m.size() + std::min(size, kMaxReserve));
        for (std::uint32_t i = 0; i < size; ++i) {
          K k{};
          Key::read(in, k);
          V v{};
          Value::read(in, v);
          m.try_emplace(std::move(k), std::move(v));
        }
      }
    }
    in.readMapEnd();
  }
  template <class Reader, class State>
  static void readWithContext(Reader& in, M& m, State&) {
    read(in, m);
  }
  template <class Writer>
  static std::uint32_t write(Writer& out, const M& m) {
    checkContainerWriteSize(m.size());
    std::uint32_t n = out.writeMapBegin(wireTypeOf<KTC, K>(), wireTypeOf<VTC, V>(), std::uint32_t(m.size()));
    for (const auto& [k, v] : m) {
      n += Key::write(out, k);
      n += Value::write(out, v);
    }
    return n + out.writeMapEnd();
  }
  template <bool ZC, class Writer>
  static std::uint32_t serializedSize(const Writer& out, const M& m) {
    std::uint64_t n = Writer::serializedSizeMapBegin();
    for (const auto& [k, v] : m) n += elementSize<KTC, K, ZC, true>(out, k) + elementSize<VTC, V, ZC>(out, v);
    return checkedSizeEstimate(n);
  }

 private:
  template <class Reader>
  static void readSorted(Reader& in, M& m, std::uint32_t size) {
    std::vector<std::pair<K, V>> entries;
    entries.reserve(std::min(size, kMaxReserve));
    for (std::uint32_t i = 0; i < size; ++i) {
      auto& e = entries.emplace_back();
      Key::read(in, e.first);
      Value::read(in, e.second);
    }
    fillSorted(m, entries);
  }
  // The map from entries in the order read; of repeated keys the first
  // stays, or the last with keepLast.
  static void fillSorted(M& m, std::vector<std::pair<K, V>>& entries, bool keepLast = false) {
    bool increasing = true;
    for (std::size_t i = 1; i < entries.size() && increasing; ++i) {
      if (!(entries[i - 1].first < entries[i].first)) increasing = false;
    }
    if (!increasing) {
      // Stable, so repeated keys stay in the order read.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      if (keepLast) std::reverse(entries.begin(), entries.end());
      entries.erase(std::unique(entries.begin(), entries.end(),
                                [](const auto& a, const auto& b) { return !(a.first < b.first) && !(b.first < a.first); }),
                    entries.end());
      if (keepLast) std::reverse(entries.begin(), entries.end());
    }
    m.clear();
    for (auto& e : entries) m.insert_with_hint(m.end(), std::move(e));
  }
};

}  // namespace detail::pm

// The string encoding of the protocol for plain strings.
template <class T>
struct WireOps;
template <>
struct WireOps<std::string> {
  template <class Writer>
  static std::uint32_t write(Writer& out, const std::string& s) {
    return detail::pm::protocol_methods<type_class::binary, std::string>::write(out, s);
  }
  template <class Reader>
  static void read(Reader& in, std::string& s) {
    in.readBinary(s);
  }
};

// ---- boxed fields -----------------------------------------------------------

// An owning pointer to a separately allocated value, copied by value. Empty
// (unset) by default.
template <class T>
class heap_field_box {
 public:
  heap_field_box() noexcept = default;
  explicit heap_field_box(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
  heap_field_box(const heap_field_box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  heap_field_box(heap_field_box&&) noexcept = default;
  heap_field_box& operator=(const heap_field_box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  heap_field_box& operator=(heap_field_box&&) noexcept = default;

  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* get() const noexcept { return p_.get(); }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }
  void reset(std::unique_ptr<T> p = nullptr) noexcept { p_ = std::move(p); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

  friend bool operator==(const heap_field_box& a, const heap_field_box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};


// ---- generated records: descriptions, copies and comparisons --------------

namespace detail {

// The static description of a generated record, and its name lookup.
template <class T>
struct RpcStructDataStorage;
template <class T>
struct RpcStructTraits;

namespace cp {
// A deep copy of a field's value; buffer chains are cloned (sharing the
// underlying storage).
template <class T>
T copyField(const T& v) {
  return v;
}
inline std::unique_ptr<drosk::IoChunk> copyField(const std::unique_ptr<drosk::IoChunk>& v) {
  return v ? v->clone() : nullptr;
}
}  // namespace cp

namespace cmp {

template <class T>
struct IsChunkedMap : std::false_type {};
template <class P>
struct IsChunkedMap<drosk::chunked_hash::detail::ChunkedContainer<P>> : std::true_type {};

// Chains compare by their bytes, however they are split into buffers.
inline std::weak_ordering compareChains(const drosk::IoChunk& a, const drosk::IoChunk& b) {
  std::string x, y;
  a.appendTo(x);
  b.appendTo(y);
  const int c = x.compare(y);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

template <class T>
bool equalValues(const T& a, const T& b);
template <class T>
std::weak_ordering compareValues(const T& a, const T& b);

template <class T>
bool equalValues(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::unique_ptr<drosk::IoChunk>>) {
    if (!a || !b) return !a && !b;
    return a == b || compareChains(*a, *b) == 0;
  } else if constexpr (IsChunkedMap<T>::value || pm::kIsFlatSortedMap<T>) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !equalValues(v, it->second)) return false;
    }
    return true;
  } else if constexpr (requires { a.begin(); typename T::value_type; } && !std::is_convertible_v<T, std::string_view>) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return equalValues(x, y); });
  } else {
    return a == b;
  }
}

template <class T>
std::weak_ordering compareValues(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::unique_ptr<drosk::IoChunk>>) {
    if (!a || !b) return bool(a) <=> bool(b);
    return compareChains(*a, *b);
  } else if constexpr (requires { a.__tarngen_compare(b); }) {
    return a.__tarngen_compare(b);
  } else if constexpr (requires { *a; bool(a); } && !std::is_pointer_v<T>) {  // boxed
    if (!a || !b) return bool(a) <=> bool(b);
    return compareValues(*a, *b);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const int c = std::string_view(a).compare(std::string_view(b));
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  } else if constexpr (requires { a.begin(); typename T::value_type; }) {
    return std::lexicographical_compare_three_way(
        a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
          if constexpr (requires { x.first; x.second; }) {
            if (auto c = compareValues(x.first, y.first); c != 0) return c;
            return compareValues(x.second, y.second);
          } else {
            return compareValues(x, y);
          }
        });
  } else {
    return a < b ? std::weak_ordering::less : b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
}

// Optional fields: absent sorts before present; both present compare values.
template <class T>
std::weak_ordering compareOptional(bool aSet, const T& a, bool bSet, const T& b) {
  if (!aSet || !bSet) return aSet <=> bSet;
  return compareValues(a, b);
}
template <class T>
bool equalOptional(bool aSet, const T& a, bool bSet, const T& b) {
  if (!aSet || !bSet) return aSet == bSet;
  return equalValues(a, b);
}

}  // namespace cmp

// ---- generated reader and writer plumbing -----------------------------------

// The per-struct read state of readers without one of their own.
struct GenericStructReadState {
  std::int16_t fieldId = 0;
  protocol::FieldTypeCode fieldType = protocol::FieldTypeCode::Stop;
};
template <class Reader>
struct ReadState {
  using type = GenericStructReadState;
};
template <class Reader>
  requires requires { typename Reader::StructReadState; }
struct ReadState<Reader> {
  using type = typename Reader::StructReadState;
};
template <class Reader>
using ReadStateT = typename ReadState<Reader>::type;

}  // namespace detail

namespace detail {

// ---- field-name tables --------------------------------------------------

namespace st {

// Structs of at most 12 fields: three parallel arrays in declaration order.
struct translate_field_name_table {
  std::size_t size;
  const std::string_view* names;
  const std::int16_t* ids;
  const protocol::FieldTypeCode* types;
};

// Larger structs: a hash map from name to (id, wire type). The first of two
// equal names wins.
struct translate_field_name_hash_table {
  explicit translate_field_name_hash_table(const translate_field_name_table& t) {
    map.reserve(t.size);
    for (std::size_t i = 0; i < t.size; ++i) map.try_emplace(t.names[i], t.ids[i], t.types[i]);
  }
  drosk::ChunkedFastMap<std::string_view, std::pair<std::int16_t, protocol::FieldTypeCode>> map;
};

// Set `id` and `type` of the field called `name`; an unknown name leaves
// both unchanged.
inline void translate_field_name(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type,
                                 const translate_field_name_table& t) noexcept {
  for (std::size_t i = 0; i < t.size; ++i) {
    if (t.names[i].size() == name.size() && t.names[i] == name) {
      id = t.ids[i];
      type = t.types[i];
      return;
    }
  }
}
inline void translate_field_name(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type,
                                 const translate_field_name_hash_table& t) {
  if (t.map.empty()) return;
  auto it = t.map.find(name);
  if (it == t.map.end()) return;
  id = it->second.first;
  type = it->second.second;
}

}  // namespace st

// ---- generated reader helpers ---------------------------------------------

// The 4-bit Compact code of a wire type a generated field may have.
constexpr std::uint8_t compactCodeOf(protocol::FieldTypeCode type) noexcept {
  using protocol::FieldTypeCode;
  switch (type) {
    case FieldTypeCode::Bool: return 1;
    case FieldTypeCode::Byte: return 3;
    case FieldTypeCode::I16: return 4;
    case FieldTypeCode::I32: return 5;
    case FieldTypeCode::I64: return 6;
    case FieldTypeCode::Double: return 7;
    case FieldTypeCode::String: return 8;
    case FieldTypeCode::List: return 9;
    case FieldTypeCode::Set: return 10;
    case FieldTypeCode::Map: return 11;
    case FieldTypeCode::Struct: return 12;
    case FieldTypeCode::Float: return 13;
    default: return 0xff;
  }
}

template <class Reader>
concept CompactLikeReader = std::is_same_v<Reader, CompactWireReader>;
template <class Reader>
concept BinaryLikeReader = std::is_same_v<Reader, BinaryWireReader>;

// The start and end of a generated struct read. Nested structures count
// toward the reader's nesting allowance, on the fast paths too, so a peer
// cannot recurse through struct fields past the depth limit. Compact and
// Binary readers need nothing else (generated readers keep their own field
// id); other protocols read their struct framing.
template <class Reader>
void readStructBegin(Reader& in) {
  if constexpr (CompactLikeReader<Reader> || BinaryLikeReader<Reader>) {
    in.descend();
  } else {
    std::string name;
    in.readStructBegin(name);
  }
}
template <class Reader>
void readStructEnd(Reader& in) {
  if constexpr (CompactLikeReader<Reader> || BinaryLikeReader<Reader>) in.ascend();
  else in.readStructEnd();
}

// The next field header into `state`, its field id taken as the previous
// id. For name-keyed protocols the name is translated by `Traits`.
template <class Traits, class Reader>
void readFieldHeader(Reader& in, ReadStateT<Reader>& state) {
  if constexpr (requires { state.readFieldBeginNoInline(in); }) {
    state.readFieldBeginNoInline(in);
  } else {
    std::string name;
    in.readFieldBegin(name, state.fieldType, state.fieldId);
    if (state.fieldType == protocol::FieldTypeCode::Void) Traits::translateFieldName(name, state.fieldId, state.fieldType);
  }
}

// On by default. Off, generated readers decode every field header on the
// general path; tests turn it off to check that both paths read the same.
inline std::atomic<bool> generatedFastPath{true};

// True (the header consumed, `state` filled) when the next header is the
// short Compact header of field `id` of wire type `type` after field
// `previous`, or the Binary header (type, id). Anything else returns false
// and consumes nothing; the caller then reads the header in full.
template <class Reader>
bool tryFieldHeader(Reader& in, ReadStateT<Reader>& state, std::int16_t previous, std::int16_t id,
                    protocol::FieldTypeCode type) {
  using protocol::FieldTypeCode;
  auto& cur = in.cursor();
  if (!generatedFastPath.load(std::memory_order_relaxed)) return false;
  if constexpr (CompactLikeReader<Reader>) {
    const std::int32_t delta = std::int32_t(id) - previous;
    if (delta <= 0 || delta > 15 || cur.length() == 0) return false;
    const std::uint8_t b = *cur.data();
    if ((b >> 4) != delta) return false;
    const std::uint8_t code = b & 0x0f;
    if (type == FieldTypeCode::Bool) {
      if (code != 1 && code != 2) return false;
      // Leaves the value pending in the reader.
      in.readFieldBeginWithStateMediumSlow(state, previous);
      return true;
    }
    if (code != compactCodeOf(type)) return false;
    cur.skip(1);
    state.fieldId = id;
    state.fieldType = type;
    return true;
  } else if constexpr (BinaryLikeReader<Reader>) {
    if (cur.length() < 3) return false;
    const std::uint8_t* p = cur.data();
    if (p[0] != std::uint8_t(type) || p[1] != std::uint8_t(std::uint16_t(id) >> 8) ||
        p[2] != std::uint8_t(id & 0xff))
      return false;
    cur.skip(3);
    state.fieldId = id;
    state.fieldType = type;
    return true;
  } else {
    (void)cur, (void)state, (void)previous, (void)id, (void)type;
    return false;
  }
}

// True (the byte consumed) when the next byte is the stop marker.
template <class Reader>
bool tryStop(Reader& in) {
  if constexpr (CompactLikeReader<Reader> || BinaryLikeReader<Reader>) {
    if (!generatedFastPath.load(std::memory_order_relaxed)) return false;
    auto& cur = in.cursor();
    if (cur.length() == 0 || *cur.data() != 0) return false;
    cur.skip(1);
    return true;
  } else {
    return false;
  }
}

}  // namespace detail

// ---- argument and result wrappers -------------------------------------------

// One field of a wrapper: its id, type class and a pointer to the caller's
// value (not owned).
template <std::int16_t Id, class TC, class T>
struct FieldData {
  static constexpr std::int16_t kId = Id;
  using TypeClass = TC;
  using value_type = T;
  using Methods = detail::pm::protocol_methods<TC, T>;
  static constexpr protocol::FieldTypeCode kWireType = detail::pm::wireTypeOf<TC, T>();

  T* value = nullptr;

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    std::uint32_t n = out.writeFieldBegin("", kWireType, Id);
    n += Methods::write(out, *value);
    return n + out.writeFieldEnd();
  }
  template <class Reader>
  void read(Reader& in) {
    Methods::read(in, *value);
  }
};

// A method's argument list (HasIsset false: always written whole) or its
// result (HasIsset true: one flag per field, set when the field is read),
// as one struct.
template <bool HasIsset, class... Fields>
class TarnPresult {
 public:
  static constexpr std::size_t kSize = sizeof...(Fields);

  TarnPresult() = default;
  explicit TarnPresult(typename Fields::value_type*... values)
    requires(kSize > 0)
      : fields_{Fields{values}...} {}

  template <std::size_t I>
  auto& get() noexcept {
    return std::get<I>(fields_);
  }
  template <std::size_t I>
  bool getIsSet() const noexcept
    requires HasIsset
  {
    return isset_[I];
  }
  template <std::size_t I>
  void setIsSet(bool v) noexcept
    requires HasIsset
  {
    isset_[I] = v;
  }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    std::uint32_t n = out.writeStructBegin("");
    std::apply([&](const auto&... f) { ((n += f.write(out)), ...); }, fields_);
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  // Fields matching a wrapper field by id and wire type are read and
  // flagged; every other field is skipped. Returns the bytes consumed.
  template <class Reader>
  std::uint32_t read(Reader& in) {
    const std::size_t start = in.cursor().getCurrentPosition();
    std::string name;
    in.readStructBegin(name);
    for (;;) {
      protocol::FieldTypeCode type;
      std::int16_t id = 0;
      in.readFieldBegin(name, type, id);
      if (type == protocol::FieldTypeCode::Stop) break;
      if (!readMatching(in, id, type, std::index_sequence_for<Fields...>{})) skip(in, type, 0);
      in.readFieldEnd();
    }
    in.readStructEnd();
    return std::uint32_t(in.cursor().getCurrentPosition() - start);
  }

 private:
  template <class Reader, std::size_t... I>
  bool readMatching(Reader& in, std::int16_t id, protocol::FieldTypeCode type, std::index_sequence<I...>) {
    (void)in, (void)id, (void)type;  // unused for a result with no fields
    return (readOne<I>(in, id, type) || ...);
  }
  template <std::size_t I, class Reader>
  bool readOne(Reader& in, std::int16_t id, protocol::FieldTypeCode type) {
    auto& f = std::get<I>(fields_);
    using F = std::remove_reference_t<decltype(f)>;
    if (id != F::kId || type != F::kWireType) return false;
    f.read(in);
    if constexpr (HasIsset) isset_[I] = true;
    return true;
  }

  std::tuple<Fields...> fields_;
  [[no_unique_address]] std::conditional_t<HasIsset, std::array<bool, kSize>, std::tuple<>> isset_{};
};

// ---- type-erased argument lists ---------------------------------------------

namespace util::detail {

struct ErasedElement {
  const void* address;
  const std::type_info* type;
};

// A view of the elements of a tuple of references by index.
class ErasedTupleAccessTable {
 public:
  virtual ~ErasedTupleAccessTable() = default;
  // The address and type of element `index` of the tuple at `tuple`; empty
  // when the index is out of range.
  virtual std::optional<ErasedElement> get(std::size_t index, const void* tuple) const = 0;
};

template <class... Refs>
class ErasedTupleAccessTableImpl final : public ErasedTupleAccessTable {
 public:
  using Tuple = std::tuple<Refs...>;

  std::optional<ErasedElement> get(std::size_t index, const void* tuple) const override {
    if (index >= sizeof...(Refs)) return std::nullopt;
    return kAccessors[index](tuple);
  }
  static const ErasedTupleAccessTableImpl& instance() noexcept {
    (void)kMadeAtLoad;
    static const ErasedTupleAccessTableImpl table;
    return table;
  }
  // Made at load, before any thread exists (drosk/system/MakeAtLoad.h).
  static inline const bool kMadeAtLoad = (instance(), true);

 private:
  using Accessor = ErasedElement (*)(const void*);
  template <std::size_t I>
  static ErasedElement access(const void* tuple) {
    using E = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
    const auto& t = *static_cast<const Tuple*>(tuple);
    return {static_cast<const void*>(&std::get<I>(t)), &typeid(E)};
  }
  template <std::size_t... I>
  static constexpr std::array<Accessor, sizeof...(I)> makeAccessors(std::index_sequence<I...>) {
    return {&access<I>...};
  }
  static constexpr std::array<Accessor, sizeof...(Refs)> kAccessors =
      makeAccessors(std::index_sequence_for<Refs...>{});
};

}  // namespace util::detail

// ---- error classification header ---------------------------------------------

namespace detail {
// The text a response header carries for an error classification (the
// metadata's ErrorClassification record): its Compact encoding in padded
// standard base64.
template <class Classification>
std::string serializeErrorClassification(const Classification& value) {
  return protocol::base64Encode(CompactSerializer::serialize<std::string>(value));
}
}  // namespace detail

// ---- legacy string-list helpers -----------------------------------------

namespace detail::pm {

using StringListMethods = protocol_methods<type_class::list<type_class::string>, std::vector<std::string>>;

// Appends the list's strings to `out`; returns the bytes consumed.
template <class Reader>
std::uint32_t readStringList(Reader& in, std::vector<std::string>& out) {
  const std::size_t start = in.cursor().getCurrentPosition();
  StringListMethods::read(in, out);
  return std::uint32_t(in.cursor().getCurrentPosition() - start);
}
template <class Writer>
std::uint32_t writeStringList(Writer& out, const std::vector<std::string>& list) {
  return StringListMethods::write(out, list);
}

}  // namespace detail::pm

}  // namespace tarn
