// The value model's five types in the registries: registered once at load
// with SimpleJson, Compact and Binary serializers, their descriptors, and
// what their standard serializers read and write.
#include <gtest/gtest.h>

#include <stdexcept>

#include <tarn/conformance/AnyRegistry.h>
#include <tarn/idl/ValueModelTypes.h>
#include <tarn/op/BuiltinSerializer.h>
#include <tarn/type/TypeRegistry.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::EncodedValue;
using protocol::MaskedData;
using protocol::MaskedProtocolData;
using protocol::detail::ObjectWrapper;
using protocol::detail::ValueWrapper;
using SP = type::StandardProtocol;
using type::StandardProtocol;

template <class Tag, SP P>
const op::BuiltinSerializer<Tag, P> kSerializer;

template <class Tag, SP P, class T>
std::string encoded(const T& v) {
  drosk::IoChunkQueue q;
  kSerializer<Tag, P>.encode(type::ConstRef::to<Tag>(v), drosk::io::QueueAppender(&q, 64));
  std::string out;
  q.appendToString(out);
  return out;
}

template <class Tag, SP P, class T>
void decodeInto(const std::string& bytes, T& target) {
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  kSerializer<Tag, P>.decode(in, type::Ref::to<Tag>(target));
  EXPECT_EQ(in.getCurrentPosition(), bytes.size());
}

struct Registered {
  const char* uri;
  const std::type_info& cpp;
  const type::Type& descriptor;
};

TEST(ValueModelRegistration, FiveTypesWithThreeProtocolsEachAfterLoad) {
  // Already run at load: a second call does nothing and reports success.
  EXPECT_TRUE(type::detail::registerValueModelTypes());
  const Registered all[] = {
      {"qlix.dev/tarn/protocol/Value", typeid(ValueWrapper), type::Type::get<type::ValueTag>()},
      {"qlix.dev/tarn/protocol/Object", typeid(ObjectWrapper), type::Type::get<type::ObjectTag>()},
      {"qlix.dev/tarn/protocol/MaskedData", typeid(MaskedData), type::Type::get<type::MaskedDataTag>()},
      {"qlix.dev/tarn/protocol/EncodedValue", typeid(EncodedValue), type::Type::get<type::EncodedValueTag>()},
      {"qlix.dev/tarn/protocol/MaskedProtocolData", typeid(MaskedProtocolData),
       type::Type::get<type::MaskedProtocolDataTag>()},
  };
  const auto& anyRegistry = conformance::detail::getGeneratedAnyRegistry();
  const auto& typeRegistry = type::detail::getGeneratedTypeRegistry();
  const std::string dump = anyRegistry.debugString();
  for (const auto& r : all) {
    SCOPED_TRACE(r.uri);
    const auto* byType = anyRegistry.findByType(r.cpp);
    ASSERT_NE(byType, nullptr);
    EXPECT_EQ(byType, anyRegistry.findByName(r.uri));
    EXPECT_EQ(byType->info.uri, r.uri);
    EXPECT_EQ(byType->serializersByProtocol.size(), 3u);
    EXPECT_EQ(byType->hashPrefix.size(), 16u);
    // Listed with its protocols in their order: Binary (1), Compact (2), SimpleJson (4).
    const std::size_t at = dump.find(std::string("  ") + r.uri + " (");
    ASSERT_NE(at, std::string::npos);
    const std::size_t lines = dump.find(":\n", at);
    const std::string protocols = ":\n    Binary,\n    Compact,\n    SimpleJson,\n";
    EXPECT_EQ(dump.compare(lines, protocols.size(), protocols), 0);
    const auto& entry = typeRegistry.getEntry(r.descriptor);
    EXPECT_EQ(entry.size(), 3u);
    for (const auto* p : {&type::Protocol::get<SP::SimpleJson>(), &type::Protocol::get<SP::Compact>(),
                          &type::Protocol::get<SP::Binary>()})
      EXPECT_EQ(&entry.getSerializer(*p).getProtocol(), p);
  }
}

TEST(ValueModelRegistration, Descriptors) {
  const auto& object = type::Type::get<type::ObjectTag>().toRecord();
  EXPECT_EQ(object.name.getType(), type::TypeName::Type::structType);
  EXPECT_EQ(object.name.getUri().get_uri(), "qlix.dev/tarn/protocol/Object");
  EXPECT_TRUE(object.params.empty());
  // Adapted over a union: the wrapper's descriptor is the union's.
  const auto& value = type::Type::get<type::ValueTag>().toRecord();
  EXPECT_EQ(value.name.getType(), type::TypeName::Type::unionType);
  EXPECT_EQ(value.name.getUri().get_uri(), "qlix.dev/tarn/protocol/Value");
  EXPECT_EQ(type::Type::get<type::MaskedDataTag>().debugString(), "union<MaskedData>");
  EXPECT_FALSE(type::Type::get<type::ObjectTag>() == type::Type::get<type::ValueTag>());
}

TEST(ValueModelRegistration, SerializersWriteAndReadTheWholeValue) {
  // The empty mask: the stop alone, or the empty object.
  const MaskedData empty;
  EXPECT_EQ(hexOf(encoded<type::MaskedDataTag, SP::Binary>(empty)), "00");
  EXPECT_EQ(hexOf(encoded<type::MaskedDataTag, SP::Compact>(empty)), "00");
  EXPECT_EQ((encoded<type::MaskedDataTag, SP::SimpleJson>(empty)), "{}");

  // An input without fields empties a mask that held `full`.
  MaskedData full;
  full.set_full(type::ValueId(3));
  decodeInto<type::MaskedDataTag, SP::Compact>(bytesOfHex("00"), full);
  EXPECT_TRUE(full.__tarngen_is_empty());

  // One field read into a full EncodedValue changes that field alone.
  EncodedValue e(type::BaseType(5), drosk::IoChunk(drosk::IoChunk::COPY_BUFFER, "x", 1));
  decodeInto<type::EncodedValueTag, SP::SimpleJson>(R"({"wireType":9})", e);
  EXPECT_EQ(e.wireType, type::BaseType(9));
  EXPECT_EQ(e.data.computeChainDataLength(), 1u);

  // A wrapper writes as the union it wraps: Compact 45 = delta 4, i32; zigzag(-1) = 01.
  ValueWrapper v;
  v.set_i32Value(-1);
  EXPECT_EQ(hexOf(encoded<type::ValueTag, SP::Compact>(v)), hexOf(bytesOfHex("45 01 00")));
  EXPECT_EQ((encoded<type::ValueTag, SP::SimpleJson>(v)), R"({"i32Value":-1})");
  ValueWrapper back;
  decodeInto<type::ValueTag, SP::SimpleJson>(R"({"i32Value":-1})", back);
  EXPECT_TRUE(back == v);

  // A reference to the bare struct is not the wrapper.
  const protocol::detail::detail::Object bare;
  drosk::IoChunkQueue q;
  EXPECT_THROW((kSerializer<type::ObjectTag, SP::Binary>)
                   .encode(type::ConstRef::to<type::ObjectTag>(bare), drosk::io::QueueAppender(&q, 64)),
               std::bad_any_cast);
}

TEST(ValueModelRegistration, DecodeIntoAnAnyValue) {
  // A default Any value becomes a Value of the Value tag.
  const std::string bytes = bytesOfHex("45 01 00");
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  type::AnyValue any;
  const auto& serializer = type::detail::getGeneratedTypeRegistry()
                               .getEntry(type::Type::get<type::ValueTag>())
                               .getSerializer(type::Protocol::get<SP::Compact>());
  serializer.decode(type::Type::get<type::ValueTag>(), in, any);
  EXPECT_EQ(any.type(), type::Type::get<type::ValueTag>());
  EXPECT_EQ(any.as<type::ValueTag>().get_i32Value(), -1);
}

TEST(ValueModelRegistration, ASecondRegistrationInOneRegistryThrows) {
  type::TypeRegistry registry;
  op::registerBuiltinSerializers<type::EncodedValueTag, TARN_STANDARD_PROTOCOLS>(registry, false);
  try {
    op::registerBuiltinSerializers<type::EncodedValueTag, TARN_STANDARD_PROTOCOLS>(registry, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not register type.");
  }
  EXPECT_EQ(registry.getEntry(type::Type::get<type::EncodedValueTag>()).size(), 3u);
}

}  // namespace
}  // namespace tarn::testing
