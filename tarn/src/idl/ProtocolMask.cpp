/*
 * Implements the recursive mask union and the encoded value that accompany masked protocol data. A
 * mask holds either a full value id or an owning pointer to a map of further masks, and its type
 * tag says which, so tag and payload must change together. Copies are deep, while moves pass the
 * pointer on and leave the source empty. Comparison recurses through the nested maps, and the
 * codecs are instantiated at the end for the compact and binary protocols.
 */
#include <tarn/idl/ProtocolMask-inl.h>

#include <algorithm>
#include <vector>

#include <tarn/RpcAppError.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

namespace tarn::protocol {

// ---- MaskedData -----------------------------------------------------------

void MaskedData::__tarngen_destruct() noexcept {
  // The tag decides which pointer is deleted. It is left unchanged, so a caller that goes on using
  // the object must set `type_` along with the new payload.
  if (type_ == fields) delete u_.fields;
  else if (type_ == values) delete u_.values;
  u_.full = type::ValueId{};
}

namespace {
// Copying the payload alone would leave two masks owning one map, so the map variants get a new
// one. A full mask needs only the plain copy. A null map makes the getter throw.
template <class Payload>
Payload copyMask(MaskedData::Type t, const Payload& from, const MaskedData& source) {
  Payload p = from;
  if (t == MaskedData::fields) p.fields = new FieldMaskMap(source.get_fields());
  else if (t == MaskedData::values) p.values = new ValueMaskMap(source.get_values());
  return p;
}
}  // namespace

MaskedData::MaskedData(const MaskedData& other) : type_(other.type_) { u_ = copyMask(other.type_, other.u_, other); }
// The source is emptied so that just one of the two objects will delete the map.
MaskedData::MaskedData(MaskedData&& other) noexcept : u_(other.u_), type_(other.type_) {
  other.u_.full = type::ValueId{};
  other.type_ = __EMPTY__;
}
MaskedData& MaskedData::operator=(const MaskedData& other) {
  if (this == &other) return *this;
  const Payload copy = copyMask(other.type_, other.u_, other);  // complete before the old one goes
  __tarngen_destruct();
  u_ = copy;
  type_ = other.type_;
  return *this;
}
MaskedData& MaskedData::operator=(MaskedData&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this mask's own map, as when a mask is replaced by one of its
  // children. Its payload is therefore taken out, and `other` emptied, before the old map and
  // everything in it is destroyed.
  const Payload p = other.u_;
  const Type t = other.type_;
  other.u_.full = type::ValueId{};
  other.type_ = __EMPTY__;
  __tarngen_destruct();
  u_ = p;
  type_ = t;
  return *this;
}

MaskedData& MaskedData::set_full(type::ValueId id) noexcept {
  __tarngen_destruct();
  u_.full = id;
  type_ = full;
  return *this;
}
// The copy is made before the old payload is deleted, so passing a mask's own map back to it
// works.
MaskedData& MaskedData::set_fields(const FieldMaskMap& m) { return set_fields(std::make_unique<FieldMaskMap>(m)); }
MaskedData& MaskedData::set_fields(FieldMaskMap&& m) {
  return set_fields(std::make_unique<FieldMaskMap>(std::move(m)));
}
// Takes ownership of the map. A null pointer is accepted here, but get_fields will then throw.
MaskedData& MaskedData::set_fields(std::unique_ptr<FieldMaskMap> m) noexcept {
  __tarngen_destruct();
  u_.fields = m.release();
  type_ = fields;
  return *this;
}
MaskedData& MaskedData::set_values(const ValueMaskMap& m) { return set_values(std::make_unique<ValueMaskMap>(m)); }
MaskedData& MaskedData::set_values(ValueMaskMap&& m) {
  return set_values(std::make_unique<ValueMaskMap>(std::move(m)));
}
MaskedData& MaskedData::set_values(std::unique_ptr<ValueMaskMap> m) noexcept {
  __tarngen_destruct();
  u_.values = m.release();
  type_ = values;
  return *this;
}

type::ValueId MaskedData::get_full() const {
  if (type_ != full) tarn::detail::throw_on_bad_union_field_access();
  return u_.full;
}
const FieldMaskMap& MaskedData::get_fields() const {
  if (type_ != fields) tarn::detail::throw_on_bad_union_field_access();
  if (u_.fields == nullptr) tarn::detail::throw_on_nullptr_dereferencing();
  return *u_.fields;
}
const ValueMaskMap& MaskedData::get_values() const {
  if (type_ != values) tarn::detail::throw_on_bad_union_field_access();
  if (u_.values == nullptr) tarn::detail::throw_on_nullptr_dereferencing();
  return *u_.values;
}
// The cast is valid because this object is not const, and going through the getter keeps its tag
// and null checks.
FieldMaskMap& MaskedData::mutable_fields() { return const_cast<FieldMaskMap&>(get_fields()); }
ValueMaskMap& MaskedData::mutable_values() { return const_cast<ValueMaskMap&>(get_values()); }

std::string_view MaskedData::__tarngen_get_field_name(std::int16_t ordinal) noexcept {
  switch (ordinal) {
    case 1: return "full";
    case 2: return "fields";
    case 3: return "values";
    default: return {};
  }
}

namespace {

// With equal sizes and unique keys, finding every entry of `a` in `b` is enough. Iteration order
// plays no part.
template <class Map>
bool sameMasks(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

// Orders maps by their entries sorted by key, so iteration order has no influence. {1: x, 3: y}
// sorts after {1: x, 2: y} because 3 > 2 at the second entry, and {1: x} sorts before both because
// it runs out first.
template <class Map>
std::strong_ordering compareMasks(const Map& a, const Map& b) {
  auto sorted = [](const Map& m) {
    // Pointers are sorted rather than entries, which avoids deep copies of the nested masks.
    std::vector<const typename Map::value_type*> out;
    out.reserve(m.size());
    for (const auto& e : m) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->first < y->first; });
    return out;
  };
  const auto x = sorted(a), y = sorted(b);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (auto c = x[i]->first <=> y[i]->first; c != 0) return c;
    if (auto c = MaskedData::compare(x[i]->second, y[i]->second); c != 0) return c;
  }
  return x.size() <=> y.size();
}

}  // namespace

bool operator==(const MaskedData& a, const MaskedData& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case MaskedData::full: return a.u_.full == b.u_.full;
    case MaskedData::fields: return sameMasks(a.get_fields(), b.get_fields());
    case MaskedData::values: return sameMasks(a.get_values(), b.get_values());
    default: return true;
  }
}

std::strong_ordering MaskedData::compare(const MaskedData& a, const MaskedData& b) {
  // Different kinds order by tag alone, so a full mask sorts before a fields mask, and that before
  // a values mask, whatever they contain.
  if (a.type_ != b.type_) return std::int32_t(a.type_) <=> std::int32_t(b.type_);
  switch (a.type_) {
    case full: return std::int64_t(a.u_.full) <=> std::int64_t(b.u_.full);
    case fields: return compareMasks(a.get_fields(), b.get_fields());
    case values: return compareMasks(a.get_values(), b.get_values());
    default: return std::strong_ordering::equal;
  }
}

// ---- EncodedValue -------------------------------------------------------

EncodedValue::EncodedValue(type::BaseType t, drosk::IoChunk d) : wireType(t), data(std::move(d)) {
  __isset.wireType = true;
  __isset.data = true;
}

void EncodedValue::__tarngen_clear() noexcept {
  wireType = type::BaseType{};
  data = drosk::IoChunk();
  __isset.wireType = false;
  __isset.data = false;
}

bool operator==(const EncodedValue& a, const EncodedValue& b) {
  // An object compared with itself skips the walk over its bytes.
  return a.wireType == b.wireType && (&a == &b || drosk::IoChunkCompare()(a.data, b.data) == 0);
}

// The wire type decides first, by numeric value; the bytes matter only between equal types.
std::strong_ordering EncodedValue::compare(const EncodedValue& a, const EncodedValue& b) {
  if (auto c = std::int16_t(a.wireType) <=> std::int16_t(b.wireType); c != 0) return c;
  if (&a == &b) return std::strong_ordering::equal;
  return drosk::IoChunkCompare()(a.data, b.data) <=> 0;
}

std::string_view EncodedValue::__tarngen_get_field_name(std::int16_t ordinal) noexcept {
  switch (ordinal) {
    case 1: return "wireType";
    case 2: return "data";
    default: return {};
  }
}

// Emits the template bodies from the -inl header for one reader and writer pair.
#define TARN_MASK_CODECS(Reader, Writer)                                              \
  template std::uint32_t MaskedData::readUncounted<Reader>(Reader&);                  \
  template std::uint32_t MaskedData::write<Writer>(Writer&) const;                    \
  template std::uint32_t MaskedData::serializedSize<Writer>(const Writer&) const;     \
  template std::uint32_t EncodedValue::readUncounted<Reader>(Reader&);                \
  template std::uint32_t EncodedValue::write<Writer>(Writer&) const;                  \
  template std::uint32_t EncodedValue::serializedSize<Writer>(const Writer&) const;   \
  template std::uint32_t EncodedValue::serializedSizeZC<Writer>(const Writer&) const

TARN_MASK_CODECS(CompactWireReader, CompactWireWriter);
TARN_MASK_CODECS(BinaryWireReader, BinaryWireWriter);

#undef TARN_MASK_CODECS

}  // namespace tarn::protocol

namespace tarn {

bool RpcEnumTraits<protocol::MaskedData::Type>::findName(Type v, std::string_view* out) noexcept {
  // Tags outside 1 to 3, including the empty one, have no name, and `*out` is then left untouched.
  if (v < 1 || v > 3) return false;
  *out = protocol::MaskedData::__tarngen_get_field_name(std::int16_t(v));
  return true;
}
// Tries the three names in turn, so "fields" gives 2. An unknown name returns false without
// writing `*out`.
bool RpcEnumTraits<protocol::MaskedData::Type>::findValue(std::string_view name, Type* out) noexcept {
  for (std::int16_t i = 1; i <= 3; ++i)
    if (protocol::MaskedData::__tarngen_get_field_name(i) == name) {
      *out = Type(i);
      return true;
    }
  return false;
}

}  // namespace tarn
