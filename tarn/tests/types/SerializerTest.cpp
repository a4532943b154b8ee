// The standard serializers of the primitive tags, type-erased references
// and Any values, and the type registry they are registered in at load.
#include <tarn/op/BuiltinSerializer.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarn/Log.h>
#include <tarn/protocol/Serializer.h>
#include <tarn/type/TypeRegistry.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::type;
using tarn::testing::hexText;
using tarn::testing::unhex;
using SP = StandardProtocol;
namespace td = tarn::type::detail;

// One constant serializer for each pair of tag and protocol, shared by the helpers and tests
// below.
template <class Tag, SP P>
const op::BuiltinSerializer<Tag, P> kSerializer;

// Encodes a value through a type-erased reference and returns the bytes as one string, however
// many chunks the queue ended up with. Tag and P are given by the caller and T is deduced, so the
// same C++ type can be encoded under different tags.
template <class Tag, SP P, class T>
std::string encoded(const T& v) {
  drosk::IoChunkQueue q;
  kSerializer<Tag, P>.encode(ConstRef::to<Tag>(v), drosk::io::QueueAppender(&q, 64));
  std::string out;
  q.appendToString(out);
  return out;
}

TEST(BuiltinSerializer, CompactBytes) {
  constexpr auto C = SP::Compact;
  EXPECT_EQ(hexText(encoded<bool_t, C>(true)), "01");
  // In the compact protocol false is 02, not 00; the binary protocol below uses 00.
  EXPECT_EQ(hexText(encoded<bool_t, C>(false)), "02");
  // Signed integers are zigzag-coded before the varint, so small magnitudes stay short: -1 becomes
  // 1 and 1 becomes 2.
  EXPECT_EQ(hexText(encoded<i16_t, C>(std::int16_t(-1))), "01");
  EXPECT_EQ(hexText(encoded<i16_t, C>(std::int16_t(1))), "02");
  // The two sides of the one-byte limit: -64 maps to 127, which fits in seven bits, while 64 maps
  // to 128 and needs a second byte.
  EXPECT_EQ(hexText(encoded<i32_t, C>(std::int32_t(-64))), "7F");
  EXPECT_EQ(hexText(encoded<i32_t, C>(std::int32_t(64))), "80 01");
  // The longest varint: the minimum maps to 2^64 - 1, giving nine bytes of seven bits and a tenth
  // for the last bit.
  EXPECT_EQ(hexText(encoded<i64_t, C>(std::numeric_limits<std::int64_t>::min())),
            "FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(hexText(encoded<type::float_t, C>(1.0f)), "3F 80 00 00");
  EXPECT_EQ(hexText(encoded<type::double_t, C>(1.0)), "3F F0 00 00 00 00 00 00");
  EXPECT_EQ(hexText(encoded<string_t, C>(std::string("abc"))), "03 61 62 63");
  EXPECT_EQ(hexText(encoded<binary_t, C>(std::string())), "00");
  // A byte is written raw, without zigzag: -2 is FE, where zigzag would have given 03.
  EXPECT_EQ(hexText(encoded<byte_t, C>(std::int8_t(-2))), "FE");
}

TEST(BuiltinSerializer, BinaryBytes) {
  constexpr auto B = SP::Binary;
  EXPECT_EQ(hexText(encoded<bool_t, B>(true)), "01");
  EXPECT_EQ(hexText(encoded<bool_t, B>(false)), "00");
  EXPECT_EQ(hexText(encoded<i16_t, B>(std::int16_t(1))), "00 01");
  EXPECT_EQ(hexText(encoded<string_t, B>(std::string("abc"))), "00 00 00 03 61 62 63");
  EXPECT_EQ(hexText(encoded<i64_t, B>(std::int64_t(-2))), "FF FF FF FF FF FF FF FE");
}

// Decodes one value from the start of the bytes. T cannot be deduced and has to be named. If
// decoding throws, the exception passes through and consumed keeps its old value, since it is
// assigned only after success.
template <class Tag, SP P, class T>
T decoded(const std::string& bytes, std::size_t* consumed = nullptr) {
  // The cursor reads from this chain, so the chain has to live until decoding is done.
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  T v{};
  kSerializer<Tag, P>.decode(in, Ref::to<Tag>(v));
  if (consumed) *consumed = in.getCurrentPosition();
  return v;
}

TEST(BuiltinSerializer, DecodeRules) {
  // Compact decoding accepts bytes other than 01 and 02: both 00 and 07 read as false. The binary
  // protocol is stricter and rejects 02 with an error.
  EXPECT_FALSE((decoded<bool_t, SP::Compact, bool>(unhex("00"))));
  EXPECT_FALSE((decoded<bool_t, SP::Compact, bool>(unhex("07"))));
  EXPECT_TRUE((decoded<bool_t, SP::Compact, bool>(unhex("01"))));
  EXPECT_THROW((decoded<bool_t, SP::Binary, bool>(unhex("02"))), protocol::RpcProtocolError);
  std::size_t consumed = 0;
  // 80 01 is the varint 128, which is 64 after zigzag. The trailing 55 belongs to whatever follows
  // and must stay unread, hence two bytes consumed.
  EXPECT_EQ((decoded<i32_t, SP::Compact, std::int32_t>(unhex("80 01 55"), &consumed)), 64);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ((decoded<string_t, SP::Binary, std::string>(unhex("00 00 00 03 61 62 63"))), "abc");
  // i16 keeps the low 16 bits of a 32-bit varint without a range check.
  EXPECT_EQ((decoded<i16_t, SP::Compact, std::int16_t>(unhex("80 80 08"))), 0);  // 65536
  // Read as a signed 32-bit length, FF FF FF FF is -1, which must be refused before any data is
  // read.
  EXPECT_THROW((decoded<string_t, SP::Binary, std::string>(unhex("FF FF FF FF"))), protocol::RpcProtocolError);
}

// A decode that fails must not move the caller's cursor, even when part of the value could be
// read.
TEST(BuiltinSerializer, FailedDecodeLeavesTheCursor) {
  auto chain = drosk::IoChunk::copyBuffer("", 0);
  drosk::io::Cursor in(chain.get());
  std::int64_t v = 5;
  EXPECT_THROW((kSerializer<i64_t, SP::Binary>).decode(in, Ref::to<i64_t>(v)), std::out_of_range);
  EXPECT_EQ(in.getCurrentPosition(), 0u);
  // The length says 5 but only one byte follows. The four length bytes can be read, yet the
  // position must still be 0 afterwards.
  const std::string partial = unhex("00 00 00 05 61");
  auto c2 = drosk::IoChunk::copyBuffer(partial.data(), partial.size());
  drosk::io::Cursor in2(c2.get());
  std::string s;
  EXPECT_ANY_THROW((kSerializer<string_t, SP::Binary>).decode(in2, Ref::to<string_t>(s)));
  EXPECT_EQ(in2.getCurrentPosition(), 0u);
}

// Type-erased references carry their tag and constness at run time, so misuse shows up as an
// exception and not as a compile error. Decoding compares the tag, while encoding is content with
// a matching C++ type.
TEST(BuiltinSerializer, ReferenceChecks) {
  std::string s = "x";
  // A string referenced as a string cannot be decoded by the binary serializer.
  auto chain = drosk::IoChunk::copyBuffer("\x01x", 2);
  drosk::io::Cursor in(chain.get());
  EXPECT_THROW((kSerializer<binary_t, SP::Compact>).decode(in, Ref::to<string_t>(s)), std::bad_any_cast);
  // Encoding only checks the C++ type.
  EXPECT_EQ((encoded<binary_t, SP::Compact>(s)), "\x01x");
  // The reference can be formed from a constant string, but decoding through it has to fail. The
  // error is a logic_error, distinct from the bad_any_cast used for type mismatches.
  const std::string cs = "y";
  try {
    (kSerializer<string_t, SP::Compact>).decode(in, Ref::to<string_t>(cs));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot modify a const ref");
  }
  std::int32_t i = 0;
  // The tag says i64 while the object is an int32_t. Decoding into it would write eight bytes over
  // four, so the mismatch must raise an error.
  EXPECT_THROW((kSerializer<i64_t, SP::Compact>).decode(in, Ref::to<i64_t>(i)), std::bad_any_cast);
  drosk::IoChunkQueue q;
  // An empty reference fails in the same way as a mistyped one, for encoding here and for decoding
  // at the end of the test.
  EXPECT_THROW((kSerializer<i64_t, SP::Compact>).encode(ConstRef(), drosk::io::QueueAppender(&q, 64)), std::bad_any_cast);
  EXPECT_THROW((kSerializer<i64_t, SP::Compact>).encode(ConstRef::to<i64_t>(i), drosk::io::QueueAppender(&q, 64)),
               std::bad_any_cast);
  EXPECT_THROW((kSerializer<i64_t, SP::Compact>).decode(in, Ref()), std::bad_any_cast);
}

TEST(BuiltinSerializer, DecodeIntoAnyValue) {
  const std::string bytes = unhex("06");  // zigzag of 3
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  AnyValue v;
  // A default AnyValue has no type, so asking it for an i32 fails until something has been decoded
  // into it.
  EXPECT_TRUE(v.type().toRecord().name.__tarngen_is_empty());
  EXPECT_THROW(v.as<i32_t>(), drosk::PolyCastError);
  (kSerializer<i32_t, SP::Compact>).decode(Type::get<i32_t>(), in, v);
  EXPECT_EQ(v.type(), Type::get<i32_t>());
  EXPECT_EQ(v.as<i32_t>(), 3);
  // In place: the held data and the Type member stay.
  drosk::io::Cursor again(chain.get());
  // Overwritten so that the next check can tell a fresh decode from a value left over from the
  // first one.
  v.as<i32_t>() = 9;
  (kSerializer<i32_t, SP::Compact>).decode(Type::get<i32_t>(), again, v);
  EXPECT_EQ(v.as<i32_t>(), 3);
  drosk::io::Cursor third(chain.get());
  // The type passed in must agree with the serializer's own tag: an i32 serializer may not fill a
  // value declared as i64.
  EXPECT_THROW((kSerializer<i32_t, SP::Compact>).decode(Type::get<i64_t>(), third, v), std::bad_any_cast);
}

TEST(BuiltinSerializer, AnyReferences) {
  AnyValue v{AnyValue(td::AnyBase<td::IAnyData>(binary_t{}))};
  // The access returns a reference into the held data, so the value can be filled in place.
  v.as<binary_t>() = "ab";
  EXPECT_THROW(v.as<string_t>(), drosk::PolyCastError);  // the same native type, another tag
  drosk::IoChunkQueue q;
  (kSerializer<binary_t, SP::Compact>).encode(AnyConstRef(v), drosk::io::QueueAppender(&q, 64));
  std::string out;
  q.appendToString(out);
  // The literal is split because a hex escape takes every hex digit that follows, and both a and b
  // are hex digits.
  EXPECT_EQ(out, "\x02" "ab");
  EXPECT_THROW((kSerializer<string_t, SP::Compact>).encode(AnyConstRef(v), drosk::io::QueueAppender(&q, 64)),
               drosk::PolyCastError);

  // Alternative 0 of the constant reference refers to a constant T.
  const std::string held = "cd";
  // This holds only a reference to the string above, and r0 refers in turn to this object, so both
  // must outlive r0.
  td::AnyData<string_t, const std::string&, false> ref(held);
  AnyConstRef r0(td::AnyRefWrapper<const td::IAnyData&>{Type::get<string_t>(),
                                                                drosk::Poly<const td::IAnyData&>(ref)});
  EXPECT_EQ(r0.as<string_t>(), "cd");
  td::AnyData<string_t, std::string, false> byValue(std::string("ef"));
  // The declared type is again string_t, but the wrapped data holds its string by value and not by
  // constant reference. The access checks the exact kind of holder, so it fails although tag and
  // native type match.
  AnyConstRef wrong(td::AnyRefWrapper<const td::IAnyData&>{Type::get<string_t>(),
                                                                   drosk::Poly<const td::IAnyData&>(byValue)});
  EXPECT_THROW(wrong.as<string_t>(), drosk::PolyCastError);

  // Decoding through a mutable reference checks its Type first.
  std::string target;
  td::AnyData<string_t, std::string&, false> mut(target);
  AnyMutableRef m(td::AnyRefWrapper<td::IAnyData&>{Type::get<string_t>(), drosk::Poly<td::IAnyData&>(mut)});
  const std::string bytes = "\x02zz";
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  drosk::io::Cursor in(chain.get());
  (kSerializer<string_t, SP::Compact>).decode(in, m);
  EXPECT_EQ(target, "zz");
  // A fresh cursor, since the first decode used up the input. The bytes are valid, which leaves
  // the tag mismatch as the reason for the exception.
  drosk::io::Cursor in2(chain.get());
  EXPECT_THROW((kSerializer<binary_t, SP::Compact>).decode(in2, m), std::bad_any_cast);
}

TEST(AnyDataKinds, EmptyClearIdentical) {
  using D = td::AnyData<type::double_t, double, false>;
  // -0.0 == 0.0 in C++, yet only positive zero counts as empty and the two are not identical.
  drosk::Poly<td::IAnyData> neg(D(-0.0)), pos(D(0.0));
  EXPECT_FALSE(neg.empty());
  EXPECT_TRUE(pos.empty());
  EXPECT_FALSE(neg.identical(pos));
  const double nan = std::nan("");
  // NaN never equals itself, but two holders of the same NaN must count as identical, so the check
  // cannot rest on operator==.
  drosk::Poly<td::IAnyData> n1{D{nan}}, n2{D{nan}};
  EXPECT_TRUE(n1.identical(n2));
  drosk::Poly<td::IAnyData> str(td::AnyData<string_t, std::string, false>(std::string(100, 'x')));
  drosk::Poly<td::IAnyData> bin(td::AnyData<binary_t, std::string, false>(std::string(100, 'x')));
  // The text is the same on both sides; the different tags alone make the comparison throw instead
  // of returning false.
  EXPECT_THROW(str.identical(bin), drosk::PolyCastError);
  str.clear();
  EXPECT_TRUE(str.empty());
}

TEST(BuiltinSerializer, SecondRegistrationIsRefused) {
  TypeRegistry registry;
  // The last argument decides what a refused registration does: with false it throws, with true it
  // is tolerated.
  op::registerBuiltinSerializers<i32_t, TARN_STANDARD_PROTOCOLS>(registry, false);
  try {
    op::registerBuiltinSerializers<i32_t, TARN_STANDARD_PROTOCOLS>(registry, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not register type.");
  }
  EXPECT_NO_THROW((op::registerBuiltinSerializers<i32_t, TARN_STANDARD_PROTOCOLS>(registry, true)));
  // The repeated calls added nothing: the entry still holds three serializers, one for each
  // protocol in the list.
  EXPECT_EQ(registry.getEntry(Type::get<i32_t>()).size(), 3u);
}

// --- the registry -----------------------------------------------------------

drosk::IoChunk chainOf(const std::string& bytes) {
  auto c = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  return drosk::IoChunk(*c);
}

TEST(TypeRegistry, EveryPrimitiveIsRegisteredAtLoad) {
  // The result does not matter here, hence the "|| true". The point is that running the
  // registration again does not throw, and the size checks below show that no duplicates were
  // added.
  EXPECT_TRUE(td::registerPrimitiveTypes() || true);  // a second run only adds nothing
  const TypeRegistry& registry = td::getGeneratedTypeRegistry();
  const std::vector<const Type*> types = {&Type::get<bool_t>(),   &Type::get<byte_t>(),   &Type::get<i16_t>(),
                                          &Type::get<i32_t>(),    &Type::get<i64_t>(),    &Type::get<type::float_t>(),
                                          &Type::get<type::double_t>(), &Type::get<string_t>(), &Type::get<binary_t>()};
  for (const Type* t : types) {
    const auto& entry = registry.getEntry(*t);
    EXPECT_EQ(entry.size(), 3u) << t->debugString();
    // Compares by value, while the next line compares addresses: the binary serializer must return
    // the shared Protocol object itself.
    EXPECT_EQ(entry.getSerializer(Protocol::get<SP::Compact>()).getProtocol(), Protocol::get<SP::Compact>());
    EXPECT_EQ(&entry.getSerializer(Protocol::get<SP::Binary>()).getProtocol(), &Protocol::get<SP::Binary>());
  }
  // A lower bound, because other code linked into the binary may register types of its own in this
  // registry.
  EXPECT_GE(registry.size(), types.size());
}

TEST(TypeRegistry, RegistrationsThatThrowAtLoadAreLoggedNotFatal) {
  // Static so that the sink, a lambda without captures, can reach it.
  static std::vector<std::string> lines;
  auto previous = log::setErrorSink([](std::string_view line) { lines.emplace_back(line); });
  const bool ok = td::registerAtLoad("broken", [] { throw std::runtime_error("Could not register type."); });
  // The old sink is put back before the first ASSERT, which could otherwise leave the test early
  // with the replacement still installed.
  log::setErrorSink(previous);
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Could not register broken: Could not register type.");
}

TEST(TypeRegistry, LoadsACompactPrimitive) {
  PartialAnyStruct s;
  s.type = Type::get<i64_t>();
  s.protocol = Protocol::get<SP::Compact>();
  // D8 04 is the varint 600, which is 300 after zigzag. Loading does not insist on using up all
  // the data, so the extra FF is ignored.
  s.data = chainOf(unhex("D8 04 FF"));  // 300, then a byte left unread
  const AnyValue v = td::getGeneratedTypeRegistry().load(AnyData(s));
  EXPECT_EQ(v.type(), Type::get<i64_t>());
  EXPECT_EQ(v.as<i64_t>(), 300);

  // Only the protocol changes. The type is still registered, so the error must name the protocol
  // that has no serializer.
  s.protocol = Protocol(SP::Json);
  try {
    td::getGeneratedTypeRegistry().load(AnyData(s));
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Protocol not registered Json.");
  }
}

TypeStruct listOf(TypeStruct e) {
  TypeStruct t;
  t.name.setVoid(TypeName::Type::listType);
  t.params.push_back(std::move(e));
  return t;
}

// Callers hold on to entries (getEntry hands out references), so an entry
// stays where it is while later registrations grow the table.
TEST(TypeRegistry, EntriesStayInPlaceWhileMoreTypesAreRegistered) {
  TypeRegistry registry;
  // One i32 serializer is registered for every type in this test. The registry does not compare it
  // with the type, so it serves as a cheap filler. The registry keeps its address, as the check
  // near the end shows, so it has to outlive the lookups.
  const op::BuiltinSerializer<i32_t, SP::Compact> s;
  ASSERT_TRUE(registry.registerSerializer(s, Type::get<i32_t>()));
  const TypeRegistry::TypeEntry& first = registry.getEntry(Type::get<i32_t>());
  const std::vector<TypeStruct> primitives = {
      Type::get<bool_t>().toRecord(),         Type::get<byte_t>().toRecord(),   Type::get<i16_t>().toRecord(),
      Type::get<i32_t>().toRecord(),          Type::get<i64_t>().toRecord(),    Type::get<type::float_t>().toRecord(),
      Type::get<type::double_t>().toRecord(), Type::get<string_t>().toRecord(), Type::get<binary_t>().toRecord()};
  // Counts the i32 entry above. Each of the nine primitives then adds one list and nine maps, so
  // the total is 1 + 9 * 10 = 91.
  std::size_t added = 1;
  for (const auto& key : primitives) {
    TypeStruct list;
    list.name.setVoid(TypeName::Type::listType);
    list.params = {key};
    EXPECT_TRUE(registry.registerSerializer(s, Type(list)));
    ++added;
    for (const auto& value : primitives) {
      TypeStruct map;
      map.name.setVoid(TypeName::Type::mapType);
      map.params = {key, value};
      EXPECT_TRUE(registry.registerSerializer(s, Type(map)));
      ++added;
    }
  }
  EXPECT_EQ(registry.size(), added);
  EXPECT_EQ(&registry.getEntry(Type::get<i32_t>()), &first);
  EXPECT_EQ(&first.getSerializer(Protocol::get<SP::Compact>()), &s);
  EXPECT_EQ(first.size(), 1u);
}

// All three lookups throw out_of_range, so only the message tells the causes apart: a type named
// by a scoped name, a well-formed type nobody registered, and a list without its element type.
TEST(TypeRegistry, LookupErrors) {
  const TypeRegistry& registry = td::getGeneratedTypeRegistry();
  TypeUri scoped;
  scoped.set_scopedName("a.B");
  TypeStruct byScope;
  byScope.name.setNamed(TypeName::Type::structType, scoped);
  try {
    registry.getEntry(Type(byScope));
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Not Implemented");
  }
  try {
    registry.getEntry(Type(listOf(Type::get<i32_t>().toRecord())));
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(),
                 "Type 'list<i32>' is not registered in the TypeRegistry. Either its generated code was built "
                 "without registration support, or that registration code is not linked into this binary.");
  }
  TypeStruct bare;
  bare.name.setVoid(TypeName::Type::listType);
  try {
    registry.getEntry(Type(bare));
    FAIL();
  } catch (const std::out_of_range& e) {
    // The same text that libc++ gives for a checked vector access out of range, here for the
    // missing parameter.
    EXPECT_STREQ(e.what(), "vector");
  }
}

TEST(TypeRegistry, RegistrationRules) {
  TypeRegistry registry;
  TypeUri prefix;
  // The struct is named only by a hash prefix and sits in the map's value position, so the rule
  // has to be applied to nested parameters too, not just to the outermost type.
  prefix.set_typeHashPrefixSha2_256(drosk::sso_string("12345678"));
  TypeStruct value;
  value.name.setNamed(TypeName::Type::structType, prefix);
  TypeStruct map;
  map.name.setVoid(TypeName::Type::mapType);
  map.params = {Type::get<i32_t>().toRecord(), value};
  const op::BuiltinSerializer<i32_t, SP::Compact> s;
  try {
    registry.registerSerializer(s, Type(map));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Only types named by full URIs can be registered.");
  }
  EXPECT_TRUE(registry.registerSerializer(s, Type::get<i32_t>()));
  const op::BuiltinSerializer<i32_t, SP::Compact> second;
  // A duplicate is refused by returning false, not by throwing, and the first serializer stays in
  // place. Compare the exception for an incomplete name above.
  EXPECT_FALSE(registry.registerSerializer(second, Type::get<i32_t>()));
  EXPECT_EQ(&registry.getEntry(Type::get<i32_t>()).getSerializer(Protocol::get<SP::Compact>()), &s);
}

TEST(AnyDataChecks, MissingTypeOrProtocol) {
  try {
    // Type and protocol are both missing here. The message names the type, which shows that it is
    // checked first.
    AnyData{PartialAnyStruct()};
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PartialAny missing type");
  }
  PartialAnyStruct s;
  s.type = Type::get<bool_t>();
  try {
    AnyData{s};
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PartialAny missing protocol");
  }
}

TEST(AnyStructCodec, PartialWithoutProtocol) {
  // type = i32 descriptor, no field 2, data = "\x06".
  const std::string typeBytes = tarn::testing::bytesOf<CompactWireWriter>(Type::get<i32_t>());
  // 1c opens field 1 as a struct, and the descriptor brings its own stop byte. 28 then skips to
  // field 3, with length 01 and the byte 06, and the last 00 ends the outer struct.
  const std::string bytes = "\x1c" + typeBytes + unhex("28 01 06 00");
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  PartialAnyStruct s;
  EXPECT_EQ(deserialize<CompactWireReader>(chain.get(), s, ExternalBufferSharing::COPY), bytes.size());
  EXPECT_TRUE(s.protocol.empty());
  EXPECT_FALSE(s.isset_protocol());
  EXPECT_TRUE(s.isset_type());
  EXPECT_EQ(s.type, Type::get<i32_t>());

  AnyStruct whole(Type::get<i32_t>(), Protocol::get<SP::Binary>(), chainOf("xyz"));
  const std::string wholeBytes = tarn::testing::bytesOf<BinaryWireWriter>(whole);
  const auto round = tarn::testing::readFrom<BinaryWireReader, AnyStruct>(wholeBytes);
  EXPECT_EQ(round, whole);
  // The size functions give an upper bound for reserving space, not the exact length, so they are
  // compared with >=.
  EXPECT_GE(whole.serializedSize<BinaryWireWriter>(), wholeBytes.size());
  EXPECT_GE(whole.serializedSizeZC<CompactWireWriter>(), tarn::testing::bytesOf<CompactWireWriter>(whole).size());
}

// The sharing mode given to deserialize decides whether the value's data
// shares an input buffer owned elsewhere or owns a copy, in both protocols
// and through the whole-value serializers alike.
TEST(AnyStructCodec, DeserializeTakesTheSharingMode) {
  AnyStruct whole(Type::get<i32_t>(), Protocol::get<SP::Compact>(), chainOf(std::string(64, 'd')));
  // Compares addresses, not contents: the data is shared exactly when it starts inside the input's
  // buffer.
  auto sharesInput = [](const drosk::IoChunk& data, const drosk::IoChunk& input) {
    const std::uint8_t* p = data.data();
    return p >= input.data() && p < input.data() + input.length();
  };
  // The reader argument serves only to pass its type; each deserialize call works from the type
  // alone.
  auto check = [&](auto reader, const std::string& bytes) {
    using Reader = decltype(reader);
    for (auto sharing : {ExternalBufferSharing::COPY, ExternalBufferSharing::SHARE}) {
      SCOPED_TRACE(int(sharing));
      // The chunk only wraps the caller's bytes and does not own them. That is the situation in
      // which the sharing mode matters, and bytes must outlive every value read in SHARE mode.
      const drosk::IoChunk input = drosk::IoChunk::wrapBufferAsValue(bytes.data(), bytes.size());
      const drosk::IoChunk* chain = &input;
      PartialAnyStruct s;
      EXPECT_EQ(deserialize<Reader>(chain, s, sharing), bytes.size());
      EXPECT_EQ(s.data.to<std::string>(), std::string(64, 'd'));
      EXPECT_EQ(sharesInput(s.data, *chain), sharing == ExternalBufferSharing::SHARE);
      PartialAnyStruct t;
      using Whole = tarn::Serializer<Reader, std::conditional_t<std::is_same_v<Reader, CompactWireReader>,
                                                               CompactWireWriter, BinaryWireWriter>>;
      EXPECT_EQ(Whole::deserialize(chain, t, sharing), bytes.size());
      EXPECT_EQ(sharesInput(t.data, *chain), sharing == ExternalBufferSharing::SHARE);
    }
  };
  check(CompactWireReader(), tarn::testing::bytesOf<CompactWireWriter>(whole));
  check(BinaryWireReader(), tarn::testing::bytesOf<BinaryWireWriter>(whole));
}

TEST(AnyStructCodec, DataSplitDoesNotMatter) {
  auto split = drosk::IoChunk::copyBuffer("ab", 2);
  // The same three bytes as "abc", but in two chunks. Equality and order must look at the content
  // across chunk borders.
  split->appendToChain(drosk::IoChunk::copyBuffer("c", 1));
  AnyStruct a(Type::get<i32_t>(), Protocol::get<SP::Binary>(), chainOf("abc"));
  AnyStruct b(Type::get<i32_t>(), Protocol::get<SP::Binary>(), drosk::IoChunk(*split));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a < b || b < a);
  // Distinct `id` protocols tie in the protocol order but not here.
  ProtocolUnion one, two;
  one.set_id(1);
  two.set_id(2);
  AnyStruct x(Type::get<i32_t>(), Protocol(one), chainOf("a"));
  AnyStruct y(Type::get<i32_t>(), Protocol(two), chainOf("a"));
  // Whole values need a stricter order than protocols have, so that unequal values never tie: id 1
  // comes before id 2 although the data is the same.
  EXPECT_TRUE(x < y);
  EXPECT_FALSE(y < x);
}

}  // namespace
