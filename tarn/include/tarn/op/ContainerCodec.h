// The list, set and map codecs of the protocol value model for the Binary
// and Compact protocols: which wire types they accept, how far a count read
// from the input is trusted, the order entries are written in (the
// container's own iteration order) and what a repeated element or key does
// (the first occurrence stays).
//
// SimpleJSON sends no counts and no element types: its decoders read up to
// the closing bracket, and a repeated map key reads its value again into
// the entry the first occurrence made (the last one wins).
//
// Items are read and written through callables, so one codec serves every
// element type: `readItem(reader, item)` and `writeItem(writer, item)`
// returning the bytes written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include <tarn/GeneratedSupport.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::op::detail {

inline constexpr std::uint32_t kMaxContainerSize = 0x7fffffffu;

template <class C>
void emptyAndRelease(C& c) {
  C().swap(c);
}

// Up-front room for `count` entries: never more than the cap, as the input
// only proved one byte per element (two per map entry) and an entry is
// far larger in memory.
template <class C>
void reserveBounded(C& c, std::uint32_t count) {
  if constexpr (requires { c.reserve(std::size_t(0)); }) c.reserve(std::min(count, tarn::detail::pm::kMaxReserve));
}

// A list: elements appended as defaults and read in place.
template <class Reader, class Vec, class ReadItem>
void decodeList(Reader& in, Vec& out, protocol::FieldTypeCode expected, ReadItem readItem) {
  protocol::FieldTypeCode elem;
  std::uint32_t count;
  in.readListBegin(elem, count);
  emptyAndRelease(out);
  if constexpr (tarn::detail::kReadsNamedFields<Reader>) {
    while (in.peekList()) readItem(in, out.emplace_back());
  } else if (elem != expected) {
    skip_n(in, count, {elem}, 0);
  } else {
    tarn::detail::requireAvailable(in.cursor(), count);
    reserveBounded(out, count);
    for (std::uint32_t i = 0; i < count; ++i) readItem(in, out.emplace_back());
  }
  in.readListEnd();
}

namespace pm {
// The entry loops of the set and map decoders: each item is read into a
// temporary and inserted unless an equal one is present.
template <class Reader, class Set, class ReadItem>
void deserialize_known_length_set(Reader& in, Set& out, std::uint32_t count, ReadItem readItem) {
  for (std::uint32_t i = 0; i < count; ++i) {
    typename Set::value_type item{};
    readItem(in, item);
    out.insert(std::move(item));  // a repeated element is dropped
  }
}
template <class Reader, class Map, class ReadKey, class ReadValue>
void deserialize_known_length_map(Reader& in, Map& out, std::uint32_t count, ReadKey readKey, ReadValue readValue) {
  for (std::uint32_t i = 0; i < count; ++i) {
    typename Map::key_type key{};
    readKey(in, key);
    typename Map::mapped_type value{};
    readValue(in, value);
    out.try_emplace(std::move(key), std::move(value));
  }
}
}  // namespace pm

// Compact's set header is its list header.
template <class Reader>
void readSetHeader(Reader& in, protocol::FieldTypeCode& elem, std::uint32_t& count) {
  in.readSetBegin(elem, count);
}

template <class Reader, class Set, class ReadItem>
void decodeSet(Reader& in, Set& out, protocol::FieldTypeCode expected, ReadItem readItem) {
  protocol::FieldTypeCode elem;
  std::uint32_t count;
  readSetHeader(in, elem, count);
  emptyAndRelease(out);
  if constexpr (tarn::detail::kReadsNamedFields<Reader>) {
    while (in.peekList()) {
      typename Set::value_type item{};
      readItem(in, item);
      out.insert(std::move(item));  // a repeated element is dropped
    }
  } else if (elem != expected) {
    skip_n(in, count, {elem}, 0);
  } else {
    tarn::detail::requireAvailable(in.cursor(), count);
    reserveBounded(out, count);
    pm::deserialize_known_length_set(in, out, count, readItem);
  }
  in.readSetEnd();
}

template <class Reader, class Map, class ReadKey, class ReadValue>
void decodeMap(Reader& in, Map& out, protocol::FieldTypeCode expectedKey, protocol::FieldTypeCode expectedValue,
               ReadKey readKey, ReadValue readValue) {
  protocol::FieldTypeCode k, v;
  std::uint32_t count;
  in.readMapBegin(k, v, count);
  emptyAndRelease(out);
  if constexpr (tarn::detail::kReadsNamedFields<Reader>) {
    while (in.peekMap()) {
      typename Map::key_type key{};
      readKey(in, key);
      readValue(in, out.try_emplace(std::move(key)).first->second);
    }
  } else if (k != expectedKey || v != expectedValue) {
    skip_n(in, count, {k, v}, 0);
  } else {
    tarn::detail::requireAvailable(in.cursor(), std::size_t(count) * 2);
    reserveBounded(out, count);
    pm::deserialize_known_length_map(in, out, count, readKey, readValue);
  }
  in.readMapEnd();
}

template <class C>
void checkContainerSize(const C& c) {
  if (c.size() > kMaxContainerSize) protocol::RpcProtocolError::throwExceededSizeLimit(c.size(), kMaxContainerSize);
}

template <class Writer, class C, class WriteItem>
std::uint32_t ListEncode(Writer& out, const C& c, protocol::FieldTypeCode elem, WriteItem writeItem) {
  checkContainerSize(c);
  std::uint32_t n = out.writeListBegin(elem, std::uint32_t(c.size()));
  for (const auto& item : c) n += writeItem(out, item);
  return n + out.writeListEnd();
}
template <class Writer, class C, class WriteItem>
std::uint32_t SetEncode(Writer& out, const C& c, protocol::FieldTypeCode elem, WriteItem writeItem) {
  checkContainerSize(c);
  std::uint32_t n = out.writeSetBegin(elem, std::uint32_t(c.size()));
  for (const auto& item : c) n += writeItem(out, item);
  return n + out.writeSetEnd();
}
template <class Writer, class C, class WriteKey, class WriteValue>
std::uint32_t MapEncode(Writer& out, const C& c, protocol::FieldTypeCode key, protocol::FieldTypeCode value,
                        WriteKey writeKey, WriteValue writeValue) {
  checkContainerSize(c);
  std::uint32_t n = out.writeMapBegin(key, value, std::uint32_t(c.size()));
  for (const auto& [k, v] : c) {
    n += writeKey(out, k);
    n += writeValue(out, v);
  }
  return n + out.writeMapEnd();
}

}  // namespace tarn::op::detail
