// Records generated from codegen/tests/gen_test.json: byte-exact Compact and
// Binary encodings derived by hand, reads of every chain split, the header
// fast paths against the general path, and the record member set.
#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "RecordTestUtil.h"
#include "gen_test.h"

namespace tarn::testing {
namespace {

using namespace tarn::gentest;
using protocol::RpcProtocolError;

template <class T>
concept Ordered = requires(const T& a) { a < a; };

Point point(std::int32_t x, std::int32_t y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

// One record, its encodings, and the check that both read back equal from
// every split of the bytes, consuming all of them, and that the size bounds
// cover what was written.
template <class T>
void checkRecord(const T& value, const std::string& compactHex, const std::string& binaryHex) {
  std::uint32_t written = 0;
  const std::string compact = encodeRecord<CompactWireWriter>(value, &written);
  EXPECT_EQ(hexOf(compact), hexOf(bytesOfHex(compactHex)));
  EXPECT_EQ(written, compact.size());
  CompactWireWriter cw;
  EXPECT_GE(value.serializedSize(cw), compact.size());
  EXPECT_GE(value.serializedSizeZC(cw), compact.size());

  const std::string binary = encodeRecord<BinaryWireWriter>(value, &written);
  EXPECT_EQ(hexOf(binary), hexOf(bytesOfHex(binaryHex)));
  EXPECT_EQ(written, binary.size());
  BinaryWireWriter bw;
  EXPECT_GE(value.serializedSize(bw), binary.size());

  for (const auto& [bytes, compactSide] : {std::pair{compact, true}, std::pair{binary, false}}) {
    for (const auto& pieces : splitsOf(bytes)) {
      SCOPED_TRACE(describe(pieces));
      std::size_t consumed = 0;
      const T got = compactSide ? decodeRecord<CompactWireReader, T>(pieces, &consumed)
                                : decodeRecord<BinaryWireReader, T>(pieces, &consumed);
      EXPECT_TRUE(got == value);
      EXPECT_EQ(consumed, bytes.size());
    }
  }
}

TEST(GeneratedRecords, PointHasAlwaysPresentFields) {
  SCOPED_TRACE("Point");
  // Compact: header (delta 1 << 4) | i32 code 5 = 15, zigzag(1) = 02; again
  // 15, zigzag(-2) = 03; stop 00. Binary: type 08, id 00 01, 4-byte value.
  checkRecord(point(1, -2), "15 02 15 03 00", "08 0001 00000001 08 0002 fffffffe 00");
  // Unqualified fields are written even when never set.
  checkRecord(Point(), "15 00 15 00 00", "08 0001 00000000 08 0002 00000000 00");
}

TEST(GeneratedRecords, ScalarsOnlyWritePresentFields) {
  Scalars s;
  s.set_flag(true);
  s.set_count(300);
  s.set_far(-1);
  s.label_ref() = "hi";
  // flag: bool in the header, (1 << 4) | 1 = 11. count: delta 3, 35, then
  // zigzag(300) = 600 = varint d8 04. far: id 30 is 26 past 4, so the long
  // header: code 06 and zigzag(30) = 3c, then zigzag(-1) = 01. label: delta
  // 1, 18, length 02, "hi". Stop 00.
  checkRecord(s, "11 35d804 063c01 18026869 00",
              "02 0001 01  08 0004 0000012c  0a 001e ffffffffffffffff  0b 001f 00000002 6869  00");

  Scalars crc;
  crc.set_crc(4294967295u);
  // The unsigned field travels as the i32 -1: zigzag 01 after header 95.
  checkRecord(crc, "95 01 00", "08 0009 ffffffff 00");
  EXPECT_EQ(*(decodeRecord<CompactWireReader, Scalars>({bytesOfHex("95 01 00")}).get_crc()), 4294967295u);

  checkRecord(Scalars(), "00", "00");
  EXPECT_TRUE(Scalars().__tarngen_is_empty());
  EXPECT_FALSE(s.__tarngen_is_empty());
  // Defaults from the schema, and clear() returns to them.
  EXPECT_EQ(s.count_ref().value(), 300);
  s.__tarngen_clear();
  EXPECT_TRUE(s.__tarngen_is_empty());
  EXPECT_EQ(s.count_ref().value_or(0), 0);  // unset
  EXPECT_EQ(s.count_ref().ensure(), 7);
  Scalars defaults;
  EXPECT_EQ(defaults.label_ref().ensure(), "anon \"q\"");
  EXPECT_EQ(defaults.color_ref().ensure(), Color::GREEN);
}

TEST(GeneratedRecords, ContainersRoundTrip) {
  Containers c;
  c.tags_ref() = std::vector<std::string>{"a", "bc"};
  c.opaque_ref().ensure()["a"] = "x";
  c.bits_ref() = std::vector<bool>{true, false};
  // tags: 19, list header (2 << 4) | 8 = 28, 01 "a", 02 "bc". opaque: delta
  // 4, 4b, size 01, key/value codes 88, 01 "a", 01 "x". bits: delta 3, 39,
  // list header 21, elements 01 (true) 02 (false). Stop.
  checkRecord(c, "19 28 0161 026263  4b 01 88 0161 0178  39 21 01 02  00",
              "0f 0001 0b 00000002 00000001 61 00000002 6263"
              " 0d 0005 0b 0b 00000001 00000001 61 00000001 78"
              " 0f 0008 02 00000002 01 00  00");

  Containers full = c;
  full.ids_ref() = std::vector<std::int64_t>{1, -1, std::numeric_limits<std::int64_t>::min()};
  full.uniq_ref() = std::set<std::int32_t>{3, 1, 2};
  full.headers_ref().ensure().try_emplace("k", "v");
  full.groups_ref().ensure()[5] = {"p", "q"};
  full.points_ref() = std::vector<Point>{point(1, 2), point(-3, 4)};
  EXPECT_TRUE((decodeRecord<CompactWireReader, Containers>({encodeRecord<CompactWireWriter>(full)})) == full);
  EXPECT_TRUE((decodeRecord<BinaryWireReader, Containers>({encodeRecord<BinaryWireWriter>(full)})) == full);
}

TEST(GeneratedRecords, OutOfIdOrderAndNestedRecords) {
  Envelope e;
  e.shape_ref().ensure().set_point(point(1, 2));
  // shape: 1c; the union's member 1c; the point 15 02 15 04 00; the union's
  // stop 00. later (id 10 after 1): delta 9, 95 00. last: 18 00. early (id
  // 9 after 11): the long header 04 and zigzag(9) = 12, value 00. Stop.
  checkRecord(e, "1c 1c 15021504 00 00  95 00  18 00  04 12 00  00",
              "0c 0001 0c 0001 08 0001 00000001 08 0002 00000002 00 00"
              " 08 000a 00000000  0b 000b 00000000  06 0009 0000  00");

  Envelope withChain;
  withChain.data_ref() = drosk::IoChunk::create(0);  // present, empty
  checkRecord(withChain, "28 00  85 00  18 00  04 12 00  00",
              "0b 0002 00000000  08 000a 00000000  0b 000b 00000000  06 0009 0000  00");
  // A present field holding a null chain is written as an empty binary and
  // reads back present with an empty chain.
  Envelope nullChain;
  nullChain.data_ref() = std::unique_ptr<drosk::IoChunk>();
  const auto back = decodeRecord<CompactWireReader, Envelope>({encodeRecord<CompactWireWriter>(nullChain)});
  ASSERT_NE(back.get_data(), nullptr);
  ASSERT_NE(*back.get_data(), nullptr);
  EXPECT_EQ((*back.get_data())->computeChainDataLength(), 0u);

  Envelope boxed;
  boxed.next_ref().emplace().later_ref() = 5;
  // next: delta 4, 4c; the nested envelope's always-present fields (later
  // 5, delta 10: a5 0a) and stop; then the outer ones (later after 4: 65).
  checkRecord(boxed, "4c a5 0a 18 00 04 12 00 00  65 00 18 00 04 12 00 00",
              "0c 0004 08 000a 00000005 0b 000b 00000000 06 0009 0000 00"
              " 08 000a 00000000 0b 000b 00000000 06 0009 0000 00");
}

TEST(GeneratedRecords, UnionsHoldOneMember) {
  Shape label;
  label.set_label("ab");
  checkRecord(label, "28 02 6162 00", "0b 0002 00000002 6162 00");
  Shape color;
  color.set_color(Color::BLUE);
  checkRecord(color, "45 0a 00", "08 0004 00000005 00");
  checkRecord(Shape(), "00", "00");

  // Two members: the second header is not the stop marker.
  EXPECT_EQ((recordReadError<CompactWireReader, Shape>(bytesOfHex("28 01 61 25 02 00"))),
            "missing stop marker to terminate a union");
  // An unknown member is skipped and the union left as it was.
  auto chain = chainOf({bytesOfHex("35 02 00")});
  CompactWireReader r;
  r.setInput(chain.get());
  Shape kept = label;
  kept.readUncounted(r);
  EXPECT_TRUE(kept == label);
  // A known member replaces the active one.
  auto chain2 = chainOf({bytesOfHex("45 02 00")});
  r.setInput(chain2.get());
  kept.readUncounted(r);
  EXPECT_EQ(kept.getType(), Shape::Type::color);
  EXPECT_EQ(kept.get_color(), Color::GREEN);

  try {
    (void)label.get_point();
    ADD_FAILURE();
  } catch (const bad_union_field_access& e) {
    EXPECT_STREQ(e.what(), "bad union field access: attempted to access field '1' in union 'Shape', but active field is '2'");
  }
  // Member views: present only for the active member; assigning activates.
  EXPECT_TRUE(label.label_ref().has_value());
  EXPECT_FALSE(label.point_ref().has_value());
  EXPECT_THROW((void)label.point_ref().value(), bad_union_field_access);
  Shape viaView;
  viaView.point_ref() = point(3, 4);
  EXPECT_EQ(viaView.getType(), Shape::Type::point);
  EXPECT_EQ(viaView.point_ref()->get_x(), 3);
  EXPECT_EQ(viaView.color_ref().ensure(), Color::RED);
  EXPECT_EQ(viaView.getType(), Shape::Type::color);
  Shape moved = std::move(label);
  EXPECT_EQ(moved.getType(), Shape::Type::label);
  EXPECT_EQ(label.getType(), Shape::Type::__EMPTY__);  // NOLINT(bugprone-use-after-move)
}

TEST(GeneratedRecords, HeadersInAnyOrderReadTheSameAsTheFastPath) {
  const Point want = point(1, -2);
  struct Case {
    const char* label;
    const char* compact;
  } cases[] = {
      {"short headers, in order", "15 02 15 03 00"},
      {"long headers", "05 02 02 05 04 03 00"},
      {"reversed", "25 03 05 02 02 00"},
      {"unknown fields between", "35 02 05 02 02 08 0e 01 7a 05 04 03 1c 15 00 00 00"},
      {"a known id of another type is skipped", "15 02 18 01 7a 05 04 03 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& pieces : splitsOf(bytesOfHex(c.compact))) {
      SCOPED_TRACE(describe(pieces));
      EXPECT_TRUE((decodeRecord<CompactWireReader, Point>(pieces)) == want);
    }
  }
  // Binary: reversed, and an unknown field first.
  for (const char* hex : {"08 0002 fffffffe 08 0001 00000001 00",
                          "0b 0007 00000001 7a 08 0001 00000001 08 0002 fffffffe 00"}) {
    SCOPED_TRACE(hex);
    for (const auto& pieces : splitsOf(bytesOfHex(hex)))
      EXPECT_TRUE((decodeRecord<BinaryWireReader, Point>(pieces)) == want);
  }
  // A mistyped known id leaves the field and its flag alone.
  const Scalars s = decodeRecord<CompactWireReader, Scalars>({bytesOfHex("18 01 7a 00")});
  EXPECT_EQ(s.get_flag(), nullptr);
  // A bool field header carries its value on the fast path too.
  const Scalars f = decodeRecord<CompactWireReader, Scalars>({bytesOfHex("12 13 7f 00")});
  ASSERT_NE(f.get_flag(), nullptr);
  EXPECT_FALSE(*f.get_flag());
  EXPECT_EQ(*f.get_small(), 0x7f);
}

TEST(GeneratedRecords, RequiredFieldsMustArrive) {
  EXPECT_EQ((recordReadError<CompactWireReader, Strict>(bytesOfHex("28 01 61 00"))),
            "Required field 'key' was not found in serialized data! Struct: Strict");
  const Strict s = decodeRecord<CompactWireReader, Strict>({bytesOfHex("18 01 6b 00")});
  EXPECT_EQ(s.get_key(), "k");
  Strict full = s;
  full.note_ref() = drosk::sso_string(std::string_view("hello"));
  // key: 18 01 "k"; note (held in an sso_string): 18 05 "hello"; stop.
  checkRecord(full, "18 016b 18 0568656c6c6f 00", "0b 0001 00000001 6b 0b 0002 00000005 68656c6c6f 00");
  Strict defaults;
  EXPECT_EQ(defaults.note_ref().ensure(), "none");
}

// Envelope levels entered through the fast path: shape (empty union), inner
// (empty point), then `next`, whose short header follows inner's directly.
std::string nestedEnvelopes(int levels, bool compact) {
  const std::string level = compact ? "1c 00 2c 00 1c " : "0c 0001 00 0c 0003 00 0c 0004 ";
  std::string hex;
  for (int i = 0; i < levels; ++i) hex += level;
  for (int i = 0; i <= levels; ++i) hex += "00 ";
  return bytesOfHex(hex);
}

TEST(GeneratedRecords, NestedRecordsCountTowardTheDepthLimit) {
  flags::ScopedFlag depth(flags::tarn_protocol_max_depth(), 50);
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact ? "compact" : "binary");
    const Envelope ok = compact ? decodeRecord<CompactWireReader, Envelope>({nestedEnvelopes(20, true)})
                                : decodeRecord<BinaryWireReader, Envelope>({nestedEnvelopes(20, false)});
    int levels = 0;
    for (const Envelope* e = &ok; e->next_ref(); e = e->next_ref().get()) ++levels;
    EXPECT_EQ(levels, 20);
    const std::string deep = nestedEnvelopes(1000, compact);
    const std::string error = compact ? recordReadError<CompactWireReader, Envelope>(deep)
                                      : recordReadError<BinaryWireReader, Envelope>(deep);
    EXPECT_EQ(error, "RpcProtocolError: Exceeded depth limit");
  }
  // Writing counts nesting the same way.
  Envelope chain;
  Envelope* tail = &chain;
  for (int i = 0; i < 60; ++i) tail = &tail->next_ref().emplace();
  drosk::IoChunkQueue q;
  CompactWireWriter w;
  w.setOutput(&q);
  try {
    chain.write(w);
    ADD_FAILURE();
  } catch (const RpcProtocolError& e) {
    EXPECT_EQ(e.getType(), RpcProtocolError::DEPTH_LIMIT);
  }
}

TEST(GeneratedRecords, PeerCountsAreCheckedAgainstTheInputFirst) {
  struct Case {
    const char* label;
    std::string bytes;
    bool compact;
  } cases[] = {
      // ids: header 29, list header f6 (long size, i64), size 1000000 as the
      // varint c0 84 3d, and three bytes.
      {"compact list of a million", bytesOfHex("29 f6 c0843d 010203"), true},
      // 50 i64 need 400 bytes; 100 are left (one byte per element would pass).
      {"binary list of i64", bytesOfHex("0f 0002 0a 00000032") + std::string(100, '\0'), false},
      // 20 entries of two 4-byte lengths need 160 bytes; 100 are left.
      {"binary string map", bytesOfHex("0d 0005 0b 0b 00000014") + std::string(100, '\0'), false},
      {"compact set", bytesOfHex("3a f5 e807 01"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.compact ? (recordReadError<CompactWireReader, Containers>(c.bytes))
                        : (recordReadError<BinaryWireReader, Containers>(c.bytes)),
              kTruncated);
  }
}

TEST(GeneratedRecords, MapsKeepOneEntryPerKey) {
  // opaque (sorted): b -> 1, a -> 2, a -> 3 arrives unsorted; the map ends up
  // ordered a, b with the first of the repeated keys.
  const Containers sorted =
      decodeRecord<CompactWireReader, Containers>({bytesOfHex("5b 03 88 0162 0131 0161 0132 0161 0133 00")});
  std::vector<std::pair<std::string, std::string>> entries(sorted.get_opaque()->begin(), sorted.get_opaque()->end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"b", "1"}}));
  // headers (hash map): k -> 1, k -> 2 keeps the first.
  const Containers hashed = decodeRecord<CompactWireReader, Containers>({bytesOfHex("4b 02 88 016b 0131 016b 0132 00")});
  ASSERT_EQ(hashed.get_headers()->size(), 1u);
  EXPECT_EQ(hashed.get_headers()->find(std::string("k"))->second, "1");
  // A map of other key or value types has its entries skipped whole: the
  // field is present and empty.
  const Containers skipped = decodeRecord<CompactWireReader, Containers>({bytesOfHex("4b 01 55 02 04 00")});
  ASSERT_NE(skipped.get_headers(), nullptr);
  EXPECT_TRUE(skipped.get_headers()->empty());
}

TEST(GeneratedRecords, EqualityOrderingCopiesAndSwap) {
  // Optional: absent before present; then values.
  Scalars a, b;
  EXPECT_TRUE(a == b);
  b.set_count(1);
  EXPECT_TRUE(a < b);
  a.set_count(2);
  EXPECT_TRUE(b < a);
  EXPECT_FALSE(a == b);
  // Unions: the empty one first, then by member id, then by value.
  Shape empty, p1, p2, lbl;
  p1.set_point(point(1, 0));
  p2.set_point(point(2, 0));
  lbl.set_label("");
  EXPECT_TRUE(empty < p1);
  EXPECT_TRUE(p1 < p2);
  EXPECT_TRUE(p2 < lbl);
  EXPECT_FALSE(empty < Shape());
  // Chains compare by content, however they are split.
  Envelope x, y;
  x.data_ref() = chainOf({"ab", "c"});
  y.data_ref() = chainOf({"a", "", "bc"});
  EXPECT_TRUE(x == y);
  // Copies are deep: a boxed value and a chain are copied with the record.
  x.next_ref().emplace().set_later(3);
  Envelope copy = x;
  EXPECT_TRUE(copy == x);
  copy.next_ref()->set_later(4);
  EXPECT_EQ(x.next_ref()->get_later(), 3);
  EXPECT_NE(copy.get_data()->get(), x.get_data()->get());
  swap(copy, y);
  EXPECT_TRUE(y.next_ref());
  EXPECT_FALSE(copy.next_ref());
  // Containers hold a hash map, so they have equality but no order.
  static_assert(!Ordered<Containers>);
  static_assert(Ordered<Point> && Ordered<Shape> && Ordered<Envelope>);
}

TEST(GeneratedRecords, NamesAndTables) {
  EXPECT_EQ(Envelope::__tarngen_get_class_name(), "Envelope");
  EXPECT_EQ(Envelope::__tarngen_get_field_name(0), "");
  EXPECT_EQ(Envelope::__tarngen_get_field_name(1), "shape");
  EXPECT_EQ(Envelope::__tarngen_get_field_name(7), "early");
  EXPECT_EQ(Point::__tarngen_uri, "tarn.dev/gentest/Point");
  // The module carries no schema: empty accessors, and every type's bundle
  // is the module's (empty) include list.
  EXPECT_TRUE(GenTest_constants::_tarngen_schema_00c0ffee00c0ffee().empty());
  EXPECT_EQ(&(detail::RpcSchemaAssociation<Point, false>::bundle()),
            &GenTest_constants::_tarngen_schema_00c0ffee00c0ffee_includes());
  EXPECT_TRUE((detail::RpcSchemaAssociation<Color, true>::bundle().empty()));
  using Storage = detail::RpcStructDataStorage<Envelope>;
  EXPECT_EQ(Storage::fields_ids[6], 9);
  EXPECT_EQ(Storage::isset_indexes[3], -1);  // the boxed field has no flag
  EXPECT_EQ(Storage::isset_indexes[4], 3);

  struct Case {
    std::string_view name;
    std::int16_t id;
    protocol::FieldTypeCode type;
  } wide[] = {{"thirteenth", 13, protocol::FieldTypeCode::String}, {"fourteenth", 14, protocol::FieldTypeCode::I32},
              {"f1", 1, protocol::FieldTypeCode::I32}, {"F1", -1, protocol::FieldTypeCode::Void},
              {"", -1, protocol::FieldTypeCode::Void}};
  for (const auto& c : wide) {
    SCOPED_TRACE(c.name);
    std::int16_t id = -1;
    auto type = protocol::FieldTypeCode::Void;
    detail::RpcStructTraits<Wide>::translateFieldName(c.name, id, type);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(type, c.type);
  }
  std::int16_t id = 0;
  auto type = protocol::FieldTypeCode::Void;
  detail::RpcStructTraits<Scalars>::translateFieldName("far", id, type);
  EXPECT_EQ(id, 30);
  EXPECT_EQ(type, protocol::FieldTypeCode::I64);
}

TEST(GeneratedRecords, EnumTraits) {
  using ColorTraits = RpcEnumTraits<Color>;
  using SparseTraits = RpcEnumTraits<Sparse>;
  struct Case {
    std::int32_t value;
    const char* color;   // null: no name
    const char* sparse;  // null: no name
  } cases[] = {{0, "RED", nullptr}, {5, "BLUE", nullptr}, {2, nullptr, nullptr}, {6, nullptr, nullptr},
               {-100, nullptr, "LOW"}, {7, nullptr, "MID"}, {100000, nullptr, "HIGH"}, {-1, nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string_view name;
    EXPECT_EQ(ColorTraits::findName(Color(c.value), &name), c.color != nullptr);
    if (c.color) {
      EXPECT_EQ(name, c.color);
    }
    EXPECT_EQ(SparseTraits::findName(Sparse(c.value), &name), c.sparse != nullptr);
    if (c.sparse) {
      EXPECT_EQ(name, c.sparse);
    }
  }
  Sparse v{};
  EXPECT_TRUE(SparseTraits::findValue("ALSO_MID", &v));
  EXPECT_EQ(std::int32_t(v), 7);
  EXPECT_FALSE(SparseTraits::findValue("low", &v));
  EXPECT_EQ(&ColorTraits::annotations(), &SparseTraits::enumValueAnnotations(Sparse::LOW));
  std::string_view member;
  EXPECT_TRUE(RpcEnumTraits<Shape::Type>::findName(Shape::Type::color, &member));
  EXPECT_EQ(member, "color");
  // An undeclared number is kept and written back.
  Scalars s;
  s.set_color(Color(99));
  EXPECT_EQ(*(decodeRecord<BinaryWireReader, Scalars>({encodeRecord<BinaryWireWriter>(s)}).get_color()), Color(99));
}

TEST(GeneratedRecords, SizeBounds) {
  CompactWireWriter cw;
  BinaryWireWriter bw;
  // Two i32 fields: (header 4 + value 5) * 2 + stop 1; Binary (3 + 4) * 2 + 1.
  EXPECT_EQ(point(1, 2).serializedSize(cw), 19u);
  EXPECT_EQ(point(1, 2).serializedSize(bw), 15u);
  // An empty union is its stop; a member adds its header and bound.
  EXPECT_EQ(Shape().serializedSize(cw), 1u);
  Shape s;
  s.set_point(point(0, 0));
  EXPECT_EQ(s.serializedSize(cw), 1u + 4u + 19u);
  // A large chain counts in full, or by its prefix in the ZC bound.
  Envelope e;
  e.data_ref() = drosk::IoChunk::copyBuffer(std::string(5000, 'x'));
  EXPECT_GE(e.serializedSize(cw), 5000u);
  EXPECT_LT(e.serializedSizeZC(cw), 100u);
}

}  // namespace
}  // namespace tarn::testing

namespace tarn::testing {
namespace {

using namespace tarn::gentest;

LevelConfig preset(Preset p) {
  LevelConfig c;
  c.set_levelPreset(p);
  return c;
}

// Records shaped like the runtime's compression choice and call header, with
// the encodings their descriptions give.
TEST(GeneratedRecords, CompressionChoiceAndCallHeaderVectors) {
  CodecChoice brisk;
  brisk.codecConfig_ref().ensure().set_briskConfig(preset(Preset::LESS));
  brisk.set_compressionSizeLimit(1024);
  // 1c, the union's member 2 2c, the preset 15 02 and its stop, the union's
  // stop; the limit 16 and zigzag(1024) = 2048 = 80 10; stop.
  checkRecord(brisk, "1c 2c 1502 00 00 16 8010 00",
              "0c 0001 0c 0002 08 0001 00000001 00 00 0a 0002 0000000000000400 00");
  CodecChoice custom;
  BlobConfig blob;
  blob.payload_ref() = "abc";
  custom.codecConfig_ref().ensure().set_customConfig(blob);
  checkRecord(custom, "1c 3c 18 03616263 00 00 00",
              "0c 0001 0c 0003 0b 0001 00000003 616263 00 00 00");
  CodecChoice limitOnly;
  limitOnly.set_compressionSizeLimit(1);
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(limitOnly)), "260200");
  checkRecord(CodecChoice(), "00", "00");

  CallHeader heartbeat;
  heartbeat.set_protocol(2);
  heartbeat.name_ref() = "heartbeat";
  heartbeat.set_kind(0);
  heartbeat.set_clientTimeoutMs(60000);
  std::uint32_t n = 0;
  checkRecord(heartbeat, "15 04 18 09 686561727462656174 15 00 25 c0a907 00",
              "08 0001 00000002 0b 0002 00000009 686561727462656174 08 0003 00000000 08 0005 0000ea60 00");
  encodeRecord<BinaryWireWriter>(heartbeat, &n);
  EXPECT_EQ(n, 38u);

  // Member order first, then the members; an unset preset before a set one.
  Codec zlib, lz4, briskUnset, briskLess, zlibDefault;
  zlib.set_zlibConfig(LevelConfig());
  lz4.set_lz4Config(preset(Preset::MORE));
  briskUnset.set_briskConfig(LevelConfig());
  briskLess.set_briskConfig(preset(Preset::LESS));
  zlibDefault.set_zlibConfig(preset(Preset::DEFAULT));
  EXPECT_TRUE(zlib < lz4);
  EXPECT_TRUE(briskUnset < briskLess);
  EXPECT_FALSE(zlib == zlibDefault);
  EXPECT_TRUE(zlib < zlibDefault);
}

}  // namespace
}  // namespace tarn::testing
