// Random type descriptors and protocols: every one reads back equal from
// every protocol, stays within its size estimates, and equal values hash
// equal.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/type/Protocol.h>
#include <tarn/type/Type.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::type;
using tarn::testing::bytesOf;
using tarn::testing::readFrom;

// Feeds all its choices from one generator, so the n-th value depends on the seed and on every
// draw before it. Adding, removing or reordering a pick call changes all values that follow.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Yields 0 to 12 bytes of any value, including NUL and bytes that are not valid UTF-8, so
  // strings are tested as raw bytes.
  std::string text() {
    std::string s(pick(0, 12), '\0');
    for (char& c : s) c = char(pick(0, 255));
    return s;
  }
  TypeUri uri() {
    TypeUri u;
    // A draw of 0 reaches default and leaves the union with no member set, a state that must
    // survive the round trip too.
    switch (pick(0, 4)) {
      case 1: u.set_uri(text()); break;
      case 2: u.set_typeHashPrefixSha2_256(drosk::sso_string(text())); break;
      case 3: u.set_scopedName(text()); break;
      case 4: u.set_definitionKey(drosk::sso_string(text())); break;
      default: break;
    }
    return u;
  }
  TypeStruct type(int depth) {
    TypeStruct t;
    const auto kind = TypeName::Type(pick(0, 17));
    if (kind != TypeName::Type::__EMPTY__) {
      // About a quarter of the unnamed kinds carry a value from -500 to 500 instead of 0.
      if (TypeName::isNamed(kind)) t.name.setNamed(kind, uri());
      else t.name.setVoid(kind, Void(pick(0, 3) == 0 ? pick(0, 1000) - 500 : 0));
    }
    // Depth 0 ends the recursion, so type(3) has at most 1 + 3 + 9 + 27 = 40 nodes. The count
    // ignores the kind, so an i32 with parameters or a map with one can turn up.
    const int n = depth > 0 ? pick(0, 3) : 0;
    for (int i = 0; i < n; ++i) t.params.push_back(type(depth - 1));
    return t;
  }
  ProtocolUnion protocol(int depth) {
    ProtocolUnion u;
    // At depth 0 the range stops at 3, which rules out the compressed case and so ends the
    // recursion.
    switch (pick(0, depth > 0 ? 4 : 3)) {
      case 1: u.set_standard(StandardProtocol(pick(0, 6))); break;
      case 2: u.set_custom(text()); break;
      // The shift binds tighter than the xor: 32 random bits moved up by 20 are mixed with 32
      // more, giving ids from 0 to below 2^52.
      case 3: u.set_id(std::int64_t(rng_()) << 20 ^ rng_()); break;
      case 4: {
        CompressedProtocolStruct c;
        c.protocol = protocol(depth - 1);
        c.compression.id = std::int8_t(pick(-128, 127));
        if (pick(0, 1)) c.compression.set_uncompressed_data_size_bytes(pick(0, 1 << 30));
        if (pick(0, 1)) c.compression.set_compression_parameters(text());
        u.set_compressed(std::move(c));
        break;
      }
      default: break;
    }
    return u;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
};

TEST(TypeProperties, DescriptorsRoundTripAndHashByValue) {
  Gen gen(20261219);
  for (int i = 0; i < 2000; ++i) {
    const TypeStruct t = gen.type(3);
    const auto compact = readFrom<CompactWireReader, TypeStruct>(bytesOf<CompactWireWriter>(t));
    const auto binary = readFrom<BinaryWireReader, TypeStruct>(bytesOf<BinaryWireWriter>(t));
    // The index replays a failure, as the seed is fixed. ASSERT ends the test at the first
    // mismatch.
    ASSERT_EQ(compact, t) << i;
    ASSERT_EQ(binary, t) << i;
    // SimpleJSON too: names as JSON strings (any bytes), hashes as base64.
    const auto json = readFrom<SimpleJSONWireReader, TypeStruct>(bytesOf<SimpleJSONWireWriter>(t));
    ASSERT_EQ(json, t) << i << " " << bytesOf<SimpleJSONWireWriter>(t);
    EXPECT_EQ(Type(json).hash(), Type(t).hash());
    EXPECT_EQ(Type(compact).hash(), Type(t).hash());
    // The estimate is an upper bound, so it may exceed the bytes written but never fall short.
    EXPECT_GE(t.serializedSize<CompactWireWriter>(), bytesOf<CompactWireWriter>(t).size());
    EXPECT_GE(t.serializedSize<BinaryWireWriter>(), bytesOf<BinaryWireWriter>(t).size());
    EXPECT_GE(t.serializedSize<SimpleJSONWireWriter>(), bytesOf<SimpleJSONWireWriter>(t).size());
    // Neither side sorting first means the order agrees with equality.
    EXPECT_FALSE(compact < t || t < compact);
  }
}

TEST(TypeProperties, ProtocolsRoundTripAndHashByValue) {
  Gen gen(7);
  for (int i = 0; i < 2000; ++i) {
    const Protocol p(gen.protocol(3));
    const auto compact = readFrom<CompactWireReader, Protocol>(bytesOf<CompactWireWriter>(p));
    const auto binary = readFrom<BinaryWireReader, Protocol>(bytesOf<BinaryWireWriter>(p));
    ASSERT_EQ(compact, p) << i;
    ASSERT_EQ(binary, p) << i;
    const auto json = readFrom<SimpleJSONWireReader, Protocol>(bytesOf<SimpleJSONWireWriter>(p));
    ASSERT_EQ(json, p) << i << " " << bytesOf<SimpleJSONWireWriter>(p);
    EXPECT_EQ(std::hash<Protocol>()(json), std::hash<Protocol>()(p));
    EXPECT_EQ(std::hash<Protocol>()(compact), std::hash<Protocol>()(p));
    // The estimate comes from the record, the bytes from Protocol's own write.
    EXPECT_GE(p.toRecord().serializedSize<CompactWireWriter>(), bytesOf<CompactWireWriter>(p).size());
    EXPECT_GE(p.toRecord().serializedSize<BinaryWireWriter>(), bytesOf<BinaryWireWriter>(p).size());
    EXPECT_GE(p.toRecord().serializedSize<SimpleJSONWireWriter>(), bytesOf<SimpleJSONWireWriter>(p).size());
  }
}

}  // namespace
