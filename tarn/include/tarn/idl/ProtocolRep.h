// How serialized data names its protocol: a standard protocol, a custom
// protocol name, a numeric id, or data in another protocol then compressed.
//
// ProtocolUnion nests through `compressed` (a boxed CompressedProtocolStruct
// that holds a ProtocolUnion again); every nested read goes through
// readStructBegin, which takes one level of the reader's nesting allowance,
// so a peer cannot nest deeper than the depth limit.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tarn/RpcAppError.h>
#include <tarn/op/Compare.h>
#include <tarn/protocol/NamedFields.h>
#include <tarn/protocol/Protocol.h>

namespace tarn::type {
// The trait specializations below name these types before they are defined, so they are declared
// first. The order of the definitions further down follows from how they hold each other:
// CompressedProtocolStruct has a ProtocolUnion and a CompressionSpecStruct by value and needs both
// complete, while ProtocolUnion reaches back to it only through a pointer. That is why the union's
// copying, destruction, comparison and serialization are defined after both classes.
class CompressionSpecStruct;
class CompressedProtocolStruct;
class ProtocolUnion;
}  // namespace tarn::type

namespace tarn::detail {
template <class T>
struct RpcStructTraits;

// The member names of the protocol descriptions' SimpleJSON form (see
// RpcStructTraits of type::TypeStruct).
template <>
struct RpcStructTraits<type::CompressionSpecStruct> {
  // Turns a field name into its id and wire type for input that names its fields; readUncounted
  // hands this trait to readFieldHeader. The pairs it yields have to be the ones readUncounted
  // tests for, or the field ends up in the skip branch.
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<type::CompressedProtocolStruct> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
template <>
struct RpcStructTraits<type::ProtocolUnion> {
  static void translateFieldName(std::string_view name, std::int16_t& id, protocol::FieldTypeCode& type);
};
}  // namespace tarn::detail

namespace tarn::type {

// The numbers serve as indexes into kNames in standardProtocolName and are written as the I32
// value of ProtocolUnion, so an existing number has to keep its meaning. A number read from the
// wire is cast without a range check, so a StandardProtocol can hold a value that has no
// enumerator here.
enum class StandardProtocol : std::int32_t { Custom = 0, Binary = 1, Compact = 2, Json = 3, SimpleJson = 4 };

// The enumerator name of a standard protocol; empty for a value without one.
constexpr std::string_view standardProtocolName(std::int32_t v) noexcept {
  constexpr std::string_view kNames[] = {"Custom", "Binary", "Compact", "Json", "SimpleJson"};
  // The index is signed, so both ends are tested: -1 and 5 give an empty view, 4 gives
  // "SimpleJson". A new enumerator needs a new name and a higher bound.
  return v >= 0 && v < 5 ? kNames[v] : std::string_view();
}

// Two of the three fields are optional, and sizeSet_ and parametersSet_ decide whether the stored
// value counts for the getters, comparison, size and output. The id has no flag and is written
// even when it is 0.
class CompressionSpecStruct {
 public:
  std::int8_t id = 0;

  CompressionSpecStruct() = default;
  // Marks both optional fields as set, even for a size of 0 or an empty string; the default
  // constructor leaves them unset.
  CompressionSpecStruct(std::int8_t id_, std::int64_t size, std::string parameters)
      : id(id_), size_(size), parameters_(std::move(parameters)), sizeSet_(true), parametersSet_(true) {}

  // Null stands for unset. The pointer refers into this object, so it must not outlive it, and a
  // later set changes the value seen through it.
  const std::int64_t* get_uncompressed_data_size_bytes() const noexcept { return sizeSet_ ? &size_ : nullptr; }
  const std::string* get_compression_parameters() const noexcept { return parametersSet_ ? &parameters_ : nullptr; }
  void set_uncompressed_data_size_bytes(std::int64_t v) noexcept {
    size_ = v;
    sizeSet_ = true;
  }
  void set_compression_parameters(std::string v) {
    parameters_ = std::move(v);
    parametersSet_ = true;
  }
  // Unsets a field but keeps the stored value (it plays no part then).
  void unset_uncompressed_data_size_bytes() noexcept { sizeSet_ = false; }
  void unset_compression_parameters() noexcept { parametersSet_ = false; }

  // Assigning a default object also drops the values that unset leaves stored, and puts the id
  // back to 0.
  void __tarngen_clear() {
    *this = CompressionSpecStruct();
  }
  // Even a default object writes its id field, so no state of it counts as empty.
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "CompressionSpecStruct"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    // Here the ordinal equals the field id; slot 0 is a filler because the ids start at 1.
    constexpr std::string_view kNames[] = {"", "id", "uncompressed_data_size_bytes", "compression_parameters"};
    return ordinal >= 0 && ordinal < 4 ? kNames[ordinal] : std::string_view();
  }

  friend bool operator==(const CompressionSpecStruct& a, const CompressionSpecStruct& b) {
    // Each flag is passed with its value, so that a value left behind by an unset field does not
    // make two objects differ.
    return a.id == b.id && op::detail::optionalEqual(a.sizeSet_, a.size_, b.sizeSet_, b.size_) &&
           op::detail::optionalEqual(a.parametersSet_, a.parameters_, b.parametersSet_, b.parameters_);
  }
  friend std::weak_ordering compareThreeWay(const CompressionSpecStruct& a, const CompressionSpecStruct& b) {
    // Fields decide in id order, a later one only when the earlier ones tie: id 1 sorts before id
    // 2 whatever the sizes are. The id is signed, so -1 sorts before 0.
    if (a.id != b.id) return a.id < b.id ? std::weak_ordering::less : std::weak_ordering::greater;
    auto r = op::detail::optionalCompare(a.sizeSet_, a.size_, b.sizeSet_, b.size_,
                                         [](auto x, auto y) { return op::detail::DefaultCompareThreeWay(x, y); });
    if (r != 0) return r;
    return op::detail::optionalCompare(a.parametersSet_, a.parameters_, b.parametersSet_, b.parameters_,
                                       [](const std::string& x, const std::string& y) {
                                         return op::detail::compareBytes(x, y);
                                       });
  }
  friend bool operator<(const CompressionSpecStruct& a, const CompressionSpecStruct& b) {
    return compareThreeWay(a, b) < 0;
  }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("CompressionSpecStruct");
    n += out.writeFieldBegin("id", FieldTypeCode::Byte, 1);
    n += out.writeByte(id);
    n += out.writeFieldEnd();
    // An unset field leaves no trace in the output, which lets a reader tell it from a field set
    // to 0.
    if (sizeSet_) {
      n += out.writeFieldBegin("uncompressed_data_size_bytes", FieldTypeCode::I64, 2);
      n += out.writeI64(size_);
      n += out.writeFieldEnd();
    }
    if (parametersSet_) {
      n += out.writeFieldBegin("compression_parameters", FieldTypeCode::String, 3);
      n += out.writeBinary(parameters_);
      n += out.writeFieldEnd();
    }
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  template <class Writer>
  std::uint32_t serializedSize() const {
    using tarn::detail::fieldHeaderSize;
    // Adds up the same fields under the same flags as write, so a field added there has to be
    // added here too. The sizes come from static functions of Writer; no writer object is needed.
    std::uint32_t n = tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("id") +
                      Writer::serializedSizeByte();
    if (sizeSet_) n += fieldHeaderSize<Writer>("uncompressed_data_size_bytes") + Writer::serializedSizeI64();
    if (parametersSet_)
      n += fieldHeaderSize<Writer>("compression_parameters") + Writer::serializedSizeString(parameters_);
    return n;
  }
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    // Fields are accepted in whatever order they come until Stop. One that is absent keeps the
    // value and flag the object already had, so a caller who wants only what the input holds
    // starts from a default or cleared object. If a field comes twice, the last value stays.
    for (;;) {
      FieldTypeCode ft;
      std::int16_t fid = 0;
      tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<CompressionSpecStruct>>(in, name, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      // The id and the wire type must both match, since reading a value as another type would take
      // the wrong bytes from the input. Field 2 sent as I32, for example, is skipped and leaves
      // sizeSet_ as it was.
      if (fid == 1 && ft == FieldTypeCode::Byte) {
        in.readByte(id);
      } else if (fid == 2 && ft == FieldTypeCode::I64) {
        in.readI64(size_);
        // Raised only after the read has returned, so a read that throws does not mark the field
        // as set.
        sizeSet_ = true;
      } else if (fid == 3 && ft == FieldTypeCode::String) {
        in.readBinary(parameters_);
        parametersSet_ = true;
      } else {
        // The value has to be consumed even though it is dropped, or the next header would be read
        // from the middle of it. This is also what lets input with additional fields through.
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  std::int64_t size_ = 0;
  std::string parameters_;
  bool sizeSet_ = false;
  bool parametersSet_ = false;
};

class CompressedProtocolStruct;

class ProtocolUnion {
 public:
  // The enumerators, the positions in Storage and the field ids 1 to 4 share one numbering.
  // getType is a plain cast of the variant index and the setters emplace by index, so a change to
  // one of the three lists has to be made in all of them.
  enum class Type : std::int32_t { __EMPTY__ = 0, standard = 1, custom = 2, id = 3, compressed = 4 };

  ProtocolUnion() noexcept = default;
  // Only declared here: copying or destroying the box needs CompressedProtocolStruct to be
  // complete, and that class contains a ProtocolUnion. Copies are deep, so two unions do not share
  // a box.
  ProtocolUnion(const ProtocolUnion& o);
  ProtocolUnion(ProtocolUnion&& o) noexcept;
  ProtocolUnion& operator=(const ProtocolUnion& o);
  ProtocolUnion& operator=(ProtocolUnion&& o) noexcept;
  ~ProtocolUnion();

  Type getType() const noexcept { return Type(value_.index()); }

  void set_standard(StandardProtocol v) { value_.emplace<1>(v); }
  void set_custom(std::string v) { value_.emplace<2>(std::move(v)); }
  void set_id(std::int64_t v) { value_.emplace<3>(v); }
  void set_compressed(const CompressedProtocolStruct& v);
  void set_compressed(CompressedProtocolStruct&& v);
  // Takes ownership of the box. A null pointer is accepted too: getType then still says
  // compressed, and write emits an empty struct.
  void set_compressed(std::unique_ptr<CompressedProtocolStruct> box) { value_.emplace<4>(std::move(box)); }

  // The check comes first, so asking for an alternative that is not active is reported with both
  // the wanted and the actual id, and std::get then finds the index it expects.
  StandardProtocol get_standard() const { return std::get<1>(checked(Type::standard)); }
  const std::string& get_custom() const { return std::get<2>(checked(Type::custom)); }
  std::int64_t get_id() const { return std::get<3>(checked(Type::id)); }
  // The box; null only after its content was moved out.
  const std::unique_ptr<CompressedProtocolStruct>& get_compressed() const {
    return std::get<4>(checked(Type::compressed));
  }
  // Gives access to the owning pointer itself, so a caller can replace the struct or move it out;
  // after a move the alternative stays compressed with a null box. checked is called just for its
  // test, because the storage it returns is const.
  std::unique_ptr<CompressedProtocolStruct>& mutable_compressed() {
    checked(Type::compressed);
    return std::get<4>(value_);
  }

  void __tarngen_clear() noexcept { value_.emplace<0>(); }
  bool __tarngen_is_empty() const noexcept { return value_.index() == 0; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "ProtocolUnion"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"", "standard", "custom", "id", "compressed"};
    return ordinal >= 0 && ordinal < 5 ? kNames[ordinal] : std::string_view();
  }
  // Each of the three moves leaves its source empty, so strings and boxes change owner without
  // being copied.
  void swap(ProtocolUnion& o) noexcept {
    ProtocolUnion tmp(std::move(*this));
    *this = std::move(o);
    o = std::move(tmp);
  }

  friend bool operator==(const ProtocolUnion& a, const ProtocolUnion& b);
  friend std::weak_ordering compareThreeWay(const ProtocolUnion& a, const ProtocolUnion& b);
  friend bool operator<(const ProtocolUnion& a, const ProtocolUnion& b) { return compareThreeWay(a, b) < 0; }

  template <class Writer>
  std::uint32_t serializedSize() const;
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }
  template <class Writer>
  std::uint32_t write(Writer& out) const;
  template <class Reader>
  void readUncounted(Reader& in);

 private:
  using Storage = std::variant<std::monostate, StandardProtocol, std::string, std::int64_t,
                               std::unique_ptr<CompressedProtocolStruct>>;
  // Returns the storage only when t is the active alternative. The ids are narrowed to 16 bits for
  // the report, which the values 0 to 4 fit.
  const Storage& checked(Type t) const {
    if (getType() != t)
      tarn::detail::throw_on_bad_union_field_access("ProtocolUnion", std::int16_t(t), std::int16_t(getType()));
    return value_;
  }
  static Storage copyOf(const Storage& s);

  Storage value_;
};

// The flags record that a field came through the constructor or was read; assigning to the public
// members does not raise them. They affect neither comparison nor output, so two objects that
// differ only in flags are equal.
class CompressedProtocolStruct {
 public:
  CompressedProtocolStruct() = default;
  CompressedProtocolStruct(ProtocolUnion p, CompressionSpecStruct c)
      : protocol(std::move(p)), compression(std::move(c)), protocolSet_(true), compressionSet_(true) {}

  ProtocolUnion protocol;
  CompressionSpecStruct compression;

  bool isset_protocol() const noexcept { return protocolSet_; }
  bool isset_compression() const noexcept { return compressionSet_; }

  void __tarngen_clear() {
    protocol.__tarngen_clear();
    compression.__tarngen_clear();
    protocolSet_ = compressionSet_ = false;
  }
  bool __tarngen_is_empty() const noexcept { return false; }
  static constexpr std::string_view __tarngen_get_class_name() noexcept { return "CompressedProtocolStruct"; }
  static constexpr std::string_view __tarngen_get_field_name(std::int16_t ordinal) noexcept {
    constexpr std::string_view kNames[] = {"", "protocol", "compression"};
    return ordinal >= 0 && ordinal < 3 ? kNames[ordinal] : std::string_view();
  }

  friend bool operator==(const CompressedProtocolStruct& a, const CompressedProtocolStruct& b) {
    return a.protocol == b.protocol && a.compression == b.compression;
  }
  friend std::weak_ordering compareThreeWay(const CompressedProtocolStruct& a, const CompressedProtocolStruct& b) {
    // The protocol decides first and the compression only breaks a tie. A nested compressed
    // protocol leads back into this function through the union's comparison, one level at a time,
    // until the alternatives differ or are no longer compressed.
    if (!(a.protocol == b.protocol)) return a.protocol < b.protocol ? std::weak_ordering::less : std::weak_ordering::greater;
    return compareThreeWay(a.compression, b.compression);
  }
  friend bool operator<(const CompressedProtocolStruct& a, const CompressedProtocolStruct& b) {
    return compareThreeWay(a, b) < 0;
  }

  template <class Writer>
  std::uint32_t write(Writer& out) const {
    using protocol::FieldTypeCode;
    std::uint32_t n = out.writeStructBegin("CompressedProtocolStruct");
    // Both fields are written whatever the flags say. An empty protocol goes out as a struct
    // holding just its stop, so reading the result back raises both flags.
    n += out.writeFieldBegin("protocol", FieldTypeCode::Struct, 1);
    n += protocol.write(out);
    n += out.writeFieldEnd();
    n += out.writeFieldBegin("compression", FieldTypeCode::Struct, 2);
    n += compression.write(out);
    n += out.writeFieldEnd();
    n += out.writeFieldStop();
    return n + out.writeStructEnd();
  }

  template <class Writer>
  std::uint32_t serializedSize() const {
    using tarn::detail::fieldHeaderSize;
    // Calls itself indirectly through the union's serializedSize while the protocol is compressed
    // again. An emptied box or another alternative ends the descent.
    return tarn::detail::structFramingSize<Writer>() + fieldHeaderSize<Writer>("protocol") +
           protocol.template serializedSize<Writer>() + fieldHeaderSize<Writer>("compression") +
           compression.template serializedSize<Writer>();
  }
  template <class Writer>
  std::uint32_t serializedSizeZC() const {
    return serializedSize<Writer>();
  }

  template <class Reader>
  void readUncounted(Reader& in) {
    using protocol::FieldTypeCode;
    std::string name;
    in.readStructBegin(name);
    // The nested values are read into the existing members, and compression keeps those of its
    // fields that the input lacks. Start from a default or cleared object to get only what was
    // sent.
    for (;;) {
      FieldTypeCode ft;
      std::int16_t fid = 0;
      tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<CompressedProtocolStruct>>(in, name, ft, fid);
      if (ft == FieldTypeCode::Stop) break;
      if (fid == 1 && ft == FieldTypeCode::Struct) {
        protocol.readUncounted(in);
        protocolSet_ = true;
      } else if (fid == 2 && ft == FieldTypeCode::Struct) {
        compression.readUncounted(in);
        compressionSet_ = true;
      } else {
        skip(in, ft, 0);
      }
      in.readFieldEnd();
    }
    in.readStructEnd();
  }

 private:
  bool protocolSet_ = false;
  bool compressionSet_ = false;
};

// A unique_ptr cannot be copied, which leaves Storage without a copy constructor, so each
// alternative is rebuilt by its index. Copying the boxed struct copies the union inside it and so
// comes back here once for each nested level.
inline ProtocolUnion::Storage ProtocolUnion::copyOf(const Storage& s) {
  if (s.index() == 4) {
    const auto& box = std::get<4>(s);
    // An emptied box copies as an emptied box.
    return Storage(std::in_place_index<4>, box ? std::make_unique<CompressedProtocolStruct>(*box) : nullptr);
  }
  switch (s.index()) {
    case 1: return Storage(std::in_place_index<1>, std::get<1>(s));
    case 2: return Storage(std::in_place_index<2>, std::get<2>(s));
    case 3: return Storage(std::in_place_index<3>, std::get<3>(s));
    default: return Storage();
  }
}
inline ProtocolUnion::ProtocolUnion(const ProtocolUnion& o) : value_(copyOf(o.value_)) {}
inline ProtocolUnion::ProtocolUnion(ProtocolUnion&& o) noexcept : value_(std::move(o.value_)) {
  // A moved-from variant keeps its index. Without this reset the source would still report its old
  // alternative, with a null box or a spent string in it.
  o.value_.emplace<0>();
}
inline ProtocolUnion& ProtocolUnion::operator=(const ProtocolUnion& o) {
  // The copy is finished before value_ changes. If an allocation throws, the old value stays, and
  // o may even be the union inside this one's own box.
  if (this != &o) value_ = copyOf(o.value_);
  return *this;
}
inline ProtocolUnion& ProtocolUnion::operator=(ProtocolUnion&& o) noexcept {
  // Without this test, a self-assignment would end with the reset below and lose the value.
  if (this != &o) {
    value_ = std::move(o.value_);
    o.value_.emplace<0>();
  }
  return *this;
}
// Placed after CompressedProtocolStruct because deleting the box needs the complete type.
inline ProtocolUnion::~ProtocolUnion() = default;
inline void ProtocolUnion::set_compressed(const CompressedProtocolStruct& v) {
  // The new box is built before emplace destroys the old one, so v may be the very struct that is
  // being replaced.
  value_.emplace<4>(std::make_unique<CompressedProtocolStruct>(v));
}
inline void ProtocolUnion::set_compressed(CompressedProtocolStruct&& v) {
  value_.emplace<4>(std::make_unique<CompressedProtocolStruct>(std::move(v)));
}

inline bool operator==(const ProtocolUnion& a, const ProtocolUnion& b) {
  // Different alternatives are unequal even with equal numbers: standard 1 is not id 1.
  if (a.value_.index() != b.value_.index()) return false;
  switch (a.value_.index()) {
    case 1: return std::get<1>(a.value_) == std::get<1>(b.value_);
    case 2: return std::get<2>(a.value_) == std::get<2>(b.value_);
    case 3: return std::get<3>(a.value_) == std::get<3>(b.value_);
    // Compares the boxed structs themselves, not the pointers, so two separate boxes with the same
    // content are equal.
    case 4: return op::detail::deref(std::get<4>(a.value_)) == op::detail::deref(std::get<4>(b.value_));
    default: return true;
  }
}

inline std::weak_ordering compareThreeWay(const ProtocolUnion& a, const ProtocolUnion& b) {
  using op::detail::DefaultCompareThreeWay;
  // The alternative outranks the value: standard 4 (index 1) sorts before id 0 (index 3), and an
  // empty union sorts before them both. Values are compared only within one alternative.
  if (a.value_.index() != b.value_.index())
    return a.value_.index() < b.value_.index() ? std::weak_ordering::less : std::weak_ordering::greater;
  switch (a.value_.index()) {
    case 1: return DefaultCompareThreeWay(std::int32_t(std::get<1>(a.value_)), std::int32_t(std::get<1>(b.value_)));
    case 2: return op::detail::compareBytes(std::get<2>(a.value_), std::get<2>(b.value_));
    case 3: return DefaultCompareThreeWay(std::get<3>(a.value_), std::get<3>(b.value_));
    case 4: return compareThreeWay(op::detail::deref(std::get<4>(a.value_)), op::detail::deref(std::get<4>(b.value_)));
    default: return std::weak_ordering::equivalent;
  }
}

template <class Writer>
std::uint32_t ProtocolUnion::write(Writer& out) const {
  using protocol::FieldTypeCode;
  std::uint32_t n = out.writeStructBegin("ProtocolUnion");
  // At most one field is written. An empty union puts out just the stop, which readUncounted turns
  // back into an empty union.
  switch (value_.index()) {
    case 1:
      n += out.writeFieldBegin("standard", FieldTypeCode::I32, 1);
      n += out.writeI32(std::int32_t(std::get<1>(value_)));
      n += out.writeFieldEnd();
      break;
    case 2:
      n += out.writeFieldBegin("custom", FieldTypeCode::String, 2);
      n += out.writeString(std::get<2>(value_));
      n += out.writeFieldEnd();
      break;
    case 3:
      n += out.writeFieldBegin("id", FieldTypeCode::I64, 3);
      n += out.writeI64(std::get<3>(value_));
      n += out.writeFieldEnd();
      break;
    case 4: {
      n += out.writeFieldBegin("compressed", FieldTypeCode::Struct, 4);
      if (const auto& box = std::get<4>(value_)) {
        n += box->write(out);
      } else {  // an emptied box: an empty struct
        // Reading this back gives a box with a default struct whose flags are both unset, not a
        // null box. A default struct in a box, by contrast, is written with both of its fields.
        n += out.writeStructBegin("CompressedProtocolStruct");
        n += out.writeFieldStop();
        n += out.writeStructEnd();
      }
      n += out.writeFieldEnd();
      break;
    }
    default: break;
  }
  n += out.writeFieldStop();
  return n + out.writeStructEnd();
}

template <class Writer>
std::uint32_t ProtocolUnion::serializedSize() const {
  using tarn::detail::fieldHeaderSize;
  // Used twice: for the union's own struct and, when the box is null, for the bare struct that
  // write puts in its place.
  constexpr std::uint32_t kFraming = tarn::detail::structFramingSize<Writer>();
  const std::uint32_t n = kFraming;
  switch (value_.index()) {
    case 1: return n + fieldHeaderSize<Writer>("standard") + Writer::serializedSizeI32();
    case 2: return n + fieldHeaderSize<Writer>("custom") + Writer::serializedSizeString(std::get<2>(value_));
    case 3: return n + fieldHeaderSize<Writer>("id") + Writer::serializedSizeI64();
    case 4: {
      // An emptied box is written as an empty struct.
      const auto& box = std::get<4>(value_);
      return n + fieldHeaderSize<Writer>("compressed") + (box ? box->template serializedSize<Writer>() : kFraming);
    }
    default: return n;
  }
}

template <class Reader>
void ProtocolUnion::readUncounted(Reader& in) {
  using protocol::FieldTypeCode;
  std::string name;
  in.readStructBegin(name);
  FieldTypeCode ft;
  std::int16_t fid = 0;
  // There is no loop, since a union carries one field or none: a header, perhaps a value, then a
  // header that must be Stop.
  tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<ProtocolUnion>>(in, name, ft, fid);
  if (ft == FieldTypeCode::Stop) {
    // The target may hold an older value, and an empty union in the input has to replace it.
    __tarngen_clear();
  } else {
    if (fid == 1 && ft == FieldTypeCode::I32) {
      std::int32_t v;
      in.readI32(v);
      // The number is kept whether or not an enumerator exists for it, so write later puts out the
      // same one.
      set_standard(StandardProtocol(v));
    } else if (fid == 2 && ft == FieldTypeCode::String) {
      std::string s;
      in.readString(s);
      set_custom(std::move(s));
    } else if (fid == 3 && ft == FieldTypeCode::I64) {
      std::int64_t v;
      in.readI64(v);
      set_id(v);
    } else if (fid == 4 && ft == FieldTypeCode::Struct) {
      // The alternative is active with a default struct while the nested
      // one is read; a failed read leaves that default in the box.
      set_compressed(std::make_unique<CompressedProtocolStruct>());
      auto box = std::make_unique<CompressedProtocolStruct>();
      box->readUncounted(in);
      std::get<4>(value_) = std::move(box);
    } else {
      skip(in, ft, 0);
    }
    in.readFieldEnd();
    tarn::detail::readFieldHeader<tarn::detail::RpcStructTraits<ProtocolUnion>>(in, name, ft, fid);
    // A second field is an error here, unlike in the struct readers above, where a repeated field
    // simply replaces or updates the earlier one.
    if (ft != FieldTypeCode::Stop) protocol::RpcProtocolError::throwUnionMissingStop();
  }
  in.readStructEnd();
}

}  // namespace tarn::type
