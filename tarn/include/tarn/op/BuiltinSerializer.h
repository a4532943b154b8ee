// The standard serializers: one stateless class per type tag and standard
// protocol. A value is written bare (no envelope, field header or type
// prefix), as the protocol's writer writes a value of that type when no
// field is pending.
#pragma once

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <variant>

#include <drosk/io/Cursor.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/op/Serializer.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/type/TypeRegistry.h>

namespace tarn::op {

namespace detail {

// One bare value of a tag through a protocol writer or reader.
template <class Tag>
struct Encode;
template <class Tag>
struct Decode;

#define TARN_SCALAR_CODEC(Tag, write, read)                 \
  template <>                                               \
  struct Encode<type::Tag> {                                \
    template <class W, class T>                             \
    std::uint32_t operator()(W& out, const T& v) const {    \
      return out.write(v);                                  \
    }                                                       \
  };                                                        \
  template <>                                               \
  struct Decode<type::Tag> {                                \
    template <class R, class T>                             \
    void operator()(R& in, T& v) const {                    \
      in.read(v);                                           \
    }                                                       \
  };
TARN_SCALAR_CODEC(bool_t, writeBool, readBool)
TARN_SCALAR_CODEC(byte_t, writeByte, readByte)
TARN_SCALAR_CODEC(i16_t, writeI16, readI16)
TARN_SCALAR_CODEC(i32_t, writeI32, readI32)
TARN_SCALAR_CODEC(i64_t, writeI64, readI64)
TARN_SCALAR_CODEC(float_t, writeFloat, readFloat)
TARN_SCALAR_CODEC(double_t, writeDouble, readDouble)
TARN_SCALAR_CODEC(string_t, writeString, readString)
TARN_SCALAR_CODEC(binary_t, writeBinary, readBinary)
#undef TARN_SCALAR_CODEC

// Generated structs and unions: their own generated write and read.
template <class T>
struct Encode<type::struct_t<T>> {
  template <class W>
  std::uint32_t operator()(W& out, const T& v) const {
    return v.write(out);
  }
};
template <class T>
struct Decode<type::struct_t<T>> {
  template <class R>
  void operator()(R& in, T& v) const {
    v.readUncounted(in);
  }
};
template <class T>
struct Encode<type::union_t<T>> : Encode<type::struct_t<T>> {};
template <class T>
struct Decode<type::union_t<T>> : Decode<type::struct_t<T>> {};
// A wrapper reads and writes as the struct or union it wraps.
template <class W, class Tag>
struct Encode<type::adapted<WrappingAdapter<W>, Tag>> : Encode<type::struct_t<W>> {};
template <class W, class Tag>
struct Decode<type::adapted<WrappingAdapter<W>, Tag>> : Decode<type::struct_t<W>> {};

}  // namespace detail

// The reader and writer classes of a standard protocol.
template <type::StandardProtocol P>
struct ProtocolClasses;
template <>
struct ProtocolClasses<type::StandardProtocol::Compact> {
  using Reader = CompactWireReader;
  using Writer = CompactWireWriter;
};
template <>
struct ProtocolClasses<type::StandardProtocol::Binary> {
  using Reader = BinaryWireReader;
  using Writer = BinaryWireWriter;
};
// A SimpleJSON value stands alone at the top level: no enclosing object or
// array and no separator before it.
template <>
struct ProtocolClasses<type::StandardProtocol::SimpleJson> {
  using Reader = SimpleJSONWireReader;
  using Writer = SimpleJSONWireWriter;
};

// The non-virtual encode and decode of a native value with one protocol.
template <class Tag, class Reader, class Writer>
struct ProtocolSerializer {
  using T = type::NativeTypeT<Tag>;

  // Writes through a fresh writer that takes over the appender's queue; the
  // caller's appender is left detached. Bytes written before a failure stay.
  static void encode(const T& value, drosk::io::QueueAppender&& out) {
    drosk::IoChunkQueue* queue = out.queue();
    if (queue == nullptr) throw std::invalid_argument("appender without a queue");
    const std::size_t growth = out.growth();
    out.reset(nullptr, growth, growth);
    Writer w;
    w.setOutput(queue, growth == 0 ? 16320 : growth);
    detail::Encode<Tag>()(w, value);
  }
  // Reads one value from a copy of the cursor; on success the caller's
  // cursor moves past it, on failure it stays where it was.
  static void decode(drosk::io::Cursor& in, T& value) {
    Reader r;
    r.setInput(in);
    detail::Decode<Tag>()(r, value);
    in = r.cursor();
  }
};

template <class Tag, type::StandardProtocol P>
class BuiltinSerializer final : public Serializer {
  using T = type::NativeTypeT<Tag>;
  using Codec = ProtocolSerializer<Tag, typename ProtocolClasses<P>::Reader, typename ProtocolClasses<P>::Writer>;
  using Held = type::detail::AnyData<Tag, T, false>;

 public:
  const type::Protocol& getProtocol() const override { return type::Protocol::get<P>(); }

  void encode(type::ConstRef ref, drosk::io::QueueAppender&& out) const override {
    if (ref.value() == nullptr || ref.record() == nullptr || ref.cppType() != typeid(T)) throw std::bad_any_cast();
    Codec::encode(*static_cast<const T*>(ref.value()), std::move(out));
  }
  void encode(const type::AnyConstRef& ref, drosk::io::QueueAppender&& out) const override {
    if (ref.variant().valueless_by_exception()) throw std::bad_variant_access();
    Codec::encode(ref.template as<Tag>(), std::move(out));
  }
  void decode(drosk::io::Cursor& in, type::Ref ref) const override {
    if (ref.record() == nullptr) throw std::bad_any_cast();
    checkType(ref.type(), type::Type::get<Tag>());
    if (ref.isConst()) throw std::logic_error("cannot modify a const ref");
    if (ref.value() == nullptr || ref.cppType() != typeid(T)) throw std::bad_any_cast();
    Codec::decode(in, *static_cast<T*>(ref.value()));
  }
  void decode(const type::Type& type, drosk::io::Cursor& in, type::AnyValue& value) const override {
    checkType(type, type::Type::get<Tag>());
    if (value.data().polyType() != typeid(Held)) value = type::AnyValue(type::detail::AnyBase<type::detail::IAnyData>(Tag{}));
    Codec::decode(in, value.template as<Tag>());
  }
  void decode(drosk::io::Cursor& in, const type::AnyMutableRef& ref) const override {
    if (ref.variant().valueless_by_exception()) throw std::bad_variant_access();
    checkType(ref.type(), type::Type::get<Tag>());
    Codec::decode(in, ref.template as<Tag>());
  }
};

// Registers a new serializer of `Tag` for each protocol, in order, with the
// registry owning it. All are attempted; unless `ignoreFailures`, a refused
// one then throws std::runtime_error "Could not register type.".
template <class Tag, type::StandardProtocol... Ps>
void registerBuiltinSerializers(type::TypeRegistry& registry, bool ignoreFailures) {
  bool ok = true;
  auto one = [&](std::unique_ptr<Serializer> s) {
    const Serializer& ref = *s;
    const type::Type& t = type::Type::get<Tag>();
    registry.takeOwnership(std::move(s));
    ok = registry.registerSerializer(ref, t) && ok;
  };
  (one(std::make_unique<BuiltinSerializer<Tag, Ps>>()), ...);
  if (!ignoreFailures && !ok) throw std::runtime_error("Could not register type.");
}

// The protocols every standard serializer is registered for, in order.
#define TARN_STANDARD_PROTOCOLS \
  ::tarn::type::StandardProtocol::SimpleJson, ::tarn::type::StandardProtocol::Compact, ::tarn::type::StandardProtocol::Binary

}  // namespace tarn::op

namespace tarn::type::detail {
// Runs one load-time registration: an exception is caught and logged at
// ERROR and the type stays unregistered, so nothing reaches std::terminate
// while the library loads. Returns whether it succeeded.
bool registerAtLoad(std::string_view what, void (*registration)()) noexcept;
// The primitive tags' serializers; true when every one registered.
bool registerPrimitiveTypes() noexcept;
}  // namespace tarn::type::detail
