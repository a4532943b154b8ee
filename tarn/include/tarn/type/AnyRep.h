// Any data: a value serialized with its type descriptor and its protocol.
// AnyStruct is complete; PartialAnyStruct may lack its type or protocol and
// is checked into AnyData before use.
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <drosk/io/IoChunk.h>

#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>

namespace tarn::type {

// Keeps a serialized value next to the type and protocol needed to decode it, in one template
// whose parameter changes only the class name given to writers. deserialize fills a
// PartialAnyStruct through readUncounted, and the AnyData constructor checks it and moves its
// fields into an AnyStruct. Three flags record which fields were read or supplied at construction;
// equality, ordering, writing and sizing look at the values and ignore the flags. The size
// functions and write cover the same three fields, so a change to one must be made in the other.
template <bool Partial>
class BasicAnyStruct {
 public:
  Type type;
  Protocol protocol;
  drosk::IoChunk data;

  BasicAnyStruct() = default;
  BasicAnyStruct(Type t, Protocol p, drosk::IoChunk d)
      : type(std::move(t)), protocol(std::move(p)), data(std::move(d)), typeSet_(true), protocolSet_(true), dataSet_(true) {}
  BasicAnyStruct(const BasicAnyStruct&) = default;
  BasicAnyStruct(BasicAnyStruct&&) noexcept = default;
  BasicAnyStruct& operator=(const BasicAnyStruct& o) {
    // The copy is made before anything here changes, so a copy that throws leaves this object as
    // it was, and self-assignment needs no test.
    BasicAnyStruct tmp(o);
    swap(tmp);
    return *this;
  }
  BasicAnyStruct& operator=(BasicAnyStruct&&) noexcept = default;

  // The flags follow construction, reading, swapping and clearing. The fields are public, and
  // assigning one directly leaves its flag unchanged.
  bool isset_type() const noexcept { return typeSet_; }
  bool isset_protocol() const noexcept { return protocolSet_; }
  bool isset_data() const noexcept { return dataSet_; }
  void setAllIsset() noexcept { typeSet_ = protocolSet_ = dataSet_ = true; }

  void swap(BasicAnyStruct& o) noexcept {
    std::swap(type, o.type);
    std::swap(protocol, o.protocol);
    std::swap(data, o.data);
    std::swap(typeSet_, o.typeSet_);
    std::swap(protocolSet_, o.protocolSet_);
    std::swap(dataSet_, o.dataSet_);
  }
  void __tarngen_clear() {
    type = Type();
    protocol = Protocol();
    data = drosk::IoChunk();
    typeSet_ = protocolSet_ = dataSet_ = false;
  }
  // Never empty, even when default-constructed, which matches write: it emits all three fields
  // whatever they hold.
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept {
    return Partial ? "PartialAnyStruct" : "AnyStruct";
  }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"", "type", "protocol", "data"};
    // Ordinals 1 to 3 equal the field ids used by write and readUncounted. Ordinal 0 and anything
    // outside the table give an empty name.
    return ordinal >= 0 && ordinal < 4 ? kNames[ordinal] : std::string_view();
  }

  friend bool operator==(const BasicAnyStruct& a, const BasicAnyStruct& b) {
    return a.type == b.type && a.protocol == b.protocol && sameData(a.data, b.data);
  }
  // Type, then protocol, then the data's bytes. Protocols that the protocol
  // order leaves tied (distinct `id` or `compressed` protocols) are told
  // apart by the union order, so distinct values never compare equivalent.
  friend std::weak_ordering compareThreeWay(const BasicAnyStruct& a, const BasicAnyStruct& b) {
    // Type offers only == and <, so equality is ruled out first and a single < then decides
    // between less and greater.
    if (!(a.type == b.type)) return a.type < b.type ? std::weak_ordering::less : std::weak_ordering::greater;
    if (a.protocol < b.protocol) return std::weak_ordering::less;
    if (b.protocol < a.protocol) return std::weak_ordering::greater;
    // Two `id` protocols with different ids both rank as standard value 0 with an empty custom
    // name, so neither test above separates them, yet they are unequal and must not fall through
    // to the data.
    if (!(a.protocol == b.protocol)) return compareThreeWay(a.protocol.toRecord(), b.protocol.toRecord());
    if (&a.data == &b.data) return std::weak_ordering::equivalent;
    const int r = drosk::IoChunkCompare()(a.data, b.data);
    return r < 0 ? std::weak_ordering::less : r > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  friend bool operator<(const BasicAnyStruct& a, const BasicAnyStruct& b) { return compareThreeWay(a, b) < 0; }

  // Every field is written, whatever the flags say.
  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    // The writer is given a bare char pointer, which works because the class name views a whole
    // string literal and so ends in a null.
    std::uint32_t n = out.writeStructBegin(__tarngen_get_class_name().data());
    n += out.writeFieldBegin("type", FieldTypeCode::Struct, 1);
    n += type.write(out);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("protocol", FieldTypeCode::Struct, 2);
    n += protocol.write(out);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("data", FieldTypeCode::String, 3);
    n += out.writeBinary(data);
    n += out.writeFieldEnd();
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  template <class Writer>
  std::uint32_t serializedSize() const {
    // The sum is widened to 64 bits so that a large payload cannot wrap it before
    // checkedSizeEstimate sees it.
    return tarn::detail::checkedSizeEstimate(std::uint64_t{fixedSize<Writer>()} + Writer::serializedSizeBinary(data));
  }
  // Counts the bytes of `data` only for a small chain (the writer's rule).
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return fixedSize<Writer>() + Writer::serializedSizeZCBinary(data);
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    // Scratch space for the reader; fields are matched by id and wire type, never by name.
    std::string name;
    in.readStructBegin(name);
    // Nothing is cleared beforehand, so a field absent from the input keeps its earlier value and
    // flag.
    for (;;) {
      FieldTypeCode ft;
      std::int16_t fid = 0;
      in.readFieldBegin(name, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      if (fid == 1 && ft == FieldTypeCode::Struct) {
        type.readUncounted(in);
        typeSet_ = true;
      } else if (fid == 2 && ft == FieldTypeCode::Struct) {
        protocol.readUncounted(in);
        protocolSet_ = true;
      } else if (fid == 3 && ft == FieldTypeCode::String) {
        in.readBinary(data);
        dataSet_ = true;
      } else {
        // Takes unknown ids and also known ids with another wire type, such as field 3 sent as a
        // struct. The value must still be consumed so that the next field header is read from the
        // right place; no flag is set.
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  template <class Writer>
  std::uint32_t fixedSize() const {
    using tarn::detail::fieldHeaderSize;
    // Everything except the payload of `data`, whose header is counted here while its bytes are
    // added by the two callers, each by its own rule.
    return tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("type") +
           type.toRecord().template serializedSize<Writer>() + fieldHeaderSize<Writer>("protocol") +
           protocol.toRecord().template serializedSize<Writer>() + fieldHeaderSize<Writer>("data");
  }
  static bool sameData(const drosk::IoChunk& a, const drosk::IoChunk& b) {
    // The address test spares a walk over the whole chain when a value is compared with itself.
    return &a == &b || drosk::IoChunkCompare()(a, b) == 0;
  }

  bool typeSet_ = false;
  bool protocolSet_ = false;
  bool dataSet_ = false;
};

using AnyStruct = BasicAnyStruct<false>;
using PartialAnyStruct = BasicAnyStruct<true>;

// Any data that has a type and a protocol.
class AnyData {
 public:
  // Throws std::runtime_error "PartialAny missing type" or "PartialAny
  // missing protocol".
  explicit AnyData(PartialAnyStruct s) {
    // Tests the value and not the flag, so a type field that was read but describes no type is
    // rejected too. With both type and protocol missing, this error is the one reported.
    if (s.type == Type()) throw std::runtime_error("PartialAny missing type");
    if (s.protocol.empty()) throw std::runtime_error("PartialAny missing protocol");
    data_.type = std::move(s.type);
    data_.protocol = std::move(s.protocol);
    data_.data = std::move(s.data);
    // The data itself is not checked above: a missing payload becomes an empty one that counts as
    // set.
    data_.setAllIsset();
  }
  const Type& type() const noexcept { return data_.type; }
  const Protocol& protocol() const noexcept { return data_.protocol; }
  const drosk::IoChunk& data() const noexcept { return data_.data; }
  const AnyStruct& toRecord() const noexcept { return data_; }

 private:
  AnyStruct data_;
};

// Reads a PartialAnyStruct from the start of `chain` (not null) with a fresh
// reader of the protocol; returns the bytes consumed.
template <class Reader>
std::uint64_t deserialize(const drosk::IoChunk* chain, PartialAnyStruct& out, ExternalBufferSharing sharing) {
  Reader in(sharing);
  in.setInput(chain);
  out.readUncounted(in);
  // The reader is new, so its position equals the length of this one value; bytes after it are
  // left unread and are not an error.
  return in.cursor().getCurrentPosition();
}

}  // namespace tarn::type
