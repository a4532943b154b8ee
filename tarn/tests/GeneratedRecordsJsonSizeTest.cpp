// The SimpleJSON size bounds of records generated from
// codegen/tests/gen_test.json: figures derived by hand (braces 2, a field
// header 6 x name length + 3, the writer's bound of each value, and inside
// a container the separator of a nested struct or container and the quotes
// of a scalar key), each checked against the text the writer produces.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>

#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>

#include "RecordTestUtil.h"
#include "gen_test.h"

namespace tarn::testing {
namespace {

using namespace tarn::gentest;
using Writer = SimpleJSONWireWriter;

template <class T>
void checkBound(const T& value, std::uint32_t want) {
  std::uint32_t written = 0;
  const std::string text = encodeRecord<Writer>(value, &written);
  SCOPED_TRACE(text);
  EXPECT_EQ(written, text.size());
  Writer w;
  EXPECT_EQ(value.serializedSize(w), want);
  EXPECT_EQ(value.serializedSizeZC(w), want);
  EXPECT_GE(want, text.size());
}

Point point(std::int32_t x, std::int32_t y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

TEST(GeneratedRecordsJsonSize, StructsAndUnions) {
  // 2 + ("x" (9) + 13) x 2
  checkBound(point(std::numeric_limits<std::int32_t>::min(), 2), 46);
  checkBound(Shape(), 2);
  Shape s;
  s.set_point(point(0, 0));
  // 2 + "point" (33) + 46
  checkBound(s, 81);
  checkBound(Nothing(), 2);
}

TEST(GeneratedRecordsJsonSize, EveryScalarAtItsLongest) {
  Scalars s;
  s.set_flag(false);
  s.set_small(-128);
  s.set_shortValue(-32768);
  s.set_count(std::numeric_limits<std::int32_t>::min());
  s.set_big(std::numeric_limits<std::int64_t>::min());
  s.ratio_ref() = -1.23456789e20f;
  s.precise_ref() = -1.2345678901234567e-6;
  s.set_color(Color(std::numeric_limits<std::int32_t>::min()));
  s.set_crc(0x80000000u);
  s.far_ref() = std::numeric_limits<std::int64_t>::min();
  s.label_ref() = std::string(3, '\x01');
  checkBound(s, 2 + (27 + 6)       // flag
                    + (33 + 5)     // small
                    + (63 + 7)     // shortValue
                    + (33 + 13)    // count
                    + (21 + 25)    // big
                    + (33 + 23)    // ratio
                    + (45 + 26)    // precise
                    + (33 + 13)    // color
                    + (21 + 13)    // crc
                    + (21 + 25)    // far
                    + (33 + 21));  // label: 6 x 3 + 3
}

TEST(GeneratedRecordsJsonSize, ContainersCountSeparatorsAndKeyQuotes) {
  Containers c;
  auto& groups = c.groups_ref().ensure();
  // {"groups":{"-2147483648":[],...}}: each entry after the first takes
  // 17 bytes; the bound counts the key (13), its quotes (2) and the list
  // (2) with its separator (1).
  for (int k = 0; k < 300; ++k) groups[std::numeric_limits<std::int32_t>::min() + k];
  checkBound(c, 2 + 39 + 2 + 300 * 18);

  Containers points;
  // A list of points: each 46 and its separator.
  points.points_ref() = std::vector<Point>(200, point(0, 0));
  // 2 + "points" (39) + 2 + 200 x 47
  checkBound(points, 2 + 39 + 2 + 200 * 47);

  Containers rest;
  rest.tags_ref() = std::vector<std::string>{"", "ab"};
  rest.uniq_ref() = std::set<std::int32_t>{-1, std::numeric_limits<std::int32_t>::min()};
  rest.headers_ref().ensure().emplace("k", "v");
  rest.bits_ref() = std::vector<bool>{true, false};
  // 2 + "tags" (27) + 2 + 3 + 15 + "uniq" (27) + 2 + 13 x 2 + "headers"
  // (45) + 2 + 9 + 9 + "bits" (27) + 2 + 6 x 2
  checkBound(rest, 2 + 47 + 55 + 65 + 41);
}

TEST(GeneratedRecordsJsonSize, ChainsCountInFullOrAsThirteen) {
  Envelope e;
  e.data_ref() = drosk::IoChunk::copyBuffer(std::string(10, 'x'));
  Writer w;
  // Envelope writes its three unqualified fields always: "later" (33) + 13,
  // "last" (27) + 3, "early" (33) + 7; and the data: "data" (27) plus
  // 36 x 10 + 21, or 13.
  const std::uint32_t fixed = 2 + 46 + 30 + 40;
  EXPECT_EQ(e.serializedSize(w), fixed + 27 + 381);
  EXPECT_EQ(e.serializedSizeZC(w), fixed + 27 + 13);
  EXPECT_GE(e.serializedSize(w), encodeRecord<Writer>(e).size());
}

TEST(GeneratedRecordsJsonSize, BoundsTooLargeForThirtyTwoBitsAreTheSizeLimitError) {
  // 36 x 119304646 + 21 = 4294967277 fits 32 bits, but not with the rest of
  // the record: 2 + 46 + 30 + 40 + "data" (27) more. The zero-copy bound
  // still counts the chain as 13.
  Envelope e;
  e.data_ref() = longChain(119304646);
  Writer w;
  EXPECT_EQ(sizeLimitError([&] { e.serializedSize(w); }),
            "RpcProtocolError: 4294967422 exceeds size limit 4294967295");
  EXPECT_EQ(e.serializedSizeZC(w), 2u + 46 + 30 + 40 + 27 + 13);

  // A nested record that fits (145 + 36 x 119304642 + 21 = 4294967278)
  // under a header (27) and the outer record's own fields (118).
  Envelope outer;
  outer.next_ref().emplace().data_ref() = longChain(119304642);
  EXPECT_EQ(outer.next_ref()->serializedSize(w), 4294967278u);
  EXPECT_EQ(sizeLimitError([&] { outer.serializedSize(w); }),
            "RpcProtocolError: 4294967423 exceeds size limit 4294967295");

  // The binary protocols the same: 5 + 4294967290 is the longest Compact
  // chain bound, and the record around it does not fit.
  e.data_ref() = longChain(4294967290u);
  CompactWireWriter cw;
  const std::string error = sizeLimitError([&] { e.serializedSize(cw); });
  EXPECT_TRUE(error.ends_with(" exceeds size limit 4294967295")) << error;
  EXPECT_LT(e.serializedSizeZC(cw), 100u);
}

}  // namespace
}  // namespace tarn::testing
