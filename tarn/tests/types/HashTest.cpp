/*
 * Pins the deterministic hash to fixed 64-bit values and to the mixing steps that lead to them.
 * Some tests hash whole protocol unions with deterministicHash; others feed an accumulator
 * directly or through the write calls of HashProtocol. Expected results are often rebuilt from
 * nested pairMix64 calls, where the first argument is the new word and the second the state so
 * far. A group begun on an accumulator must be ended by the matching call.
 */
#include <tarn/op/Hash.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tarn/type/Protocol.h>

namespace {

using namespace tarn;
using namespace tarn::op;
using tarn::type::CompressedProtocolStruct;
using tarn::type::CompressionSpecStruct;
using tarn::type::ProtocolUnion;
using tarn::type::StandardProtocol;

// The range borrows the characters of s, so the text must outlive it; string literals do. Viewing
// them as unsigned makes the byte FF count as 255.
drosk::Range<const unsigned char*> bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return {p, p + s.size()};
}

TEST(DeterministicHash, PairMix) {
  EXPECT_EQ(pairMix64(0, 0), 0u);
  // The mix is not symmetric, which is what makes order matter inside an ordered group.
  EXPECT_NE(pairMix64(1, 0), pairMix64(0, 1));
  EXPECT_EQ(StdHasher::fold(bytes("abc")), 0x8200E966F7F04A0Cull);
  EXPECT_EQ(StdHasher::fold(bytes("")), 0u);
}

TEST(DeterministicHash, ProtocolConstants) {
  // Indexed by the numeric value of StandardProtocol. A change to the mixing, the field id or the
  // enum numbers shows up here.
  const std::uint64_t standard[] = {0x699316B9F0ABA50Bull, 0x8623E86233036719ull, 0xBADDE1CFC13962BAull,
                                    0xB0C9A35AFA225BC6ull, 0xD7AA2CC2F7C52005ull};
  for (int v = 0; v < 5; ++v) {
    ProtocolUnion u;
    u.set_standard(StandardProtocol(v));
    EXPECT_EQ(deterministicHash(u), standard[v]) << v;
    // The worked composition: one field element, folded into a fresh word.
    EXPECT_EQ(deterministicHash(u), pairMix64(pairMix64(std::uint64_t(v), pairMix64(1, 0)), 0));
    EXPECT_EQ(std::hash<type::Protocol>()(type::Protocol(u)), standard[v]);
  }
  ProtocolUnion u;
  EXPECT_EQ(deterministicHash(u), 0u);
  u.set_custom("abc");
  EXPECT_EQ(deterministicHash(u), 0x5E584C3206C09D97ull);
  u.set_custom("");
  EXPECT_EQ(deterministicHash(u), 0x1442EEBBEA24ADDAull);
  u.set_id(1);
  EXPECT_EQ(deterministicHash(u), 0x7F136F9F8709E9C8ull);
  EXPECT_EQ(std::hash<type::Protocol>()(type::Protocol(u)), 0x7F136F9F8709E9C8ull);
  // A value outside the 0 to 4 tried above must still hash alike through the wrapper and the
  // union.
  u.set_standard(StandardProtocol(-3));
  EXPECT_EQ(std::hash<type::Protocol>()(type::Protocol(u)), deterministicHash(u));
}

TEST(DeterministicHash, EmptiedCompressedBoxIsAnEmptyNestedStruct) {
  ProtocolUnion u;
  u.set_compressed(CompressedProtocolStruct());
  // Empties the box while the union still has its compressed member selected, so the field is
  // hashed although it has no struct to offer.
  u.mutable_compressed().reset();
  // Field id 4 is folded in first, then 0 as the hash of a nested struct without fields.
  const std::uint64_t element = pairMix64(0, pairMix64(4, 0));
  EXPECT_EQ(deterministicHash(u), pairMix64(element, 0));
}

TEST(DeterministicHash, FieldOrderDoesNotMatterButFieldIdsDo) {
  auto acc = makeDeterministicAccumulator<StdHasher>();
  op::detail::HashProtocol proto(acc);
  // The three calls share one accumulator, so each outermost struct has to start from a fresh
  // word; otherwise ab and ba would differ by what came before them.
  auto hashOf = [&](auto&& body) {
    proto.writeStructBegin("S");
    body();
    proto.writeFieldStop();
    proto.writeStructEnd();
    return acc.getResult().getResult();
  };
  auto field = [&](std::int16_t id, std::int64_t v) {
    proto.writeFieldBegin("", protocol::FieldTypeCode::I64, id);
    proto.writeI64(v);
    proto.writeFieldEnd();
  };
  // The comma operator runs left to right, so the fields are written in the order shown.
  const auto ab = hashOf([&] { field(1, 10), field(2, 20); });
  const auto ba = hashOf([&] { field(2, 20), field(1, 10); });
  // The same ids and the same values, paired the other way round: a value is tied to its id.
  const auto swapped = hashOf([&] { field(1, 20), field(2, 10); });
  EXPECT_EQ(ab, ba);
  EXPECT_NE(ab, swapped);
}

TEST(DeterministicHash, CompressedProtocolsDependOnEveryPart) {
  CompressionSpecStruct spec;
  spec.id = 1;
  CompressedProtocolStruct c(ProtocolUnion(), spec);
  c.protocol.set_standard(StandardProtocol::Compact);
  ProtocolUnion a;
  a.set_compressed(c);
  // The copy needs a box of its own. If it shared one with a, the edits below would change both
  // and the hashes would stay equal.
  ProtocolUnion b = a;
  EXPECT_EQ(deterministicHash(a), deterministicHash(b));
  // An optional size that is set to 0 must hash differently from one that is unset.
  b.mutable_compressed()->compression.set_uncompressed_data_size_bytes(0);
  EXPECT_NE(deterministicHash(a), deterministicHash(b));
  // Undoes the size change, so the next difference comes from the inner protocol alone.
  b = a;
  b.mutable_compressed()->protocol.set_standard(StandardProtocol::Binary);
  EXPECT_NE(deterministicHash(a), deterministicHash(b));
}

TEST(DeterministicHash, WordsOfValues) {
  StdHasher a, b;
  // Integers are sign-extended to 64 bits before mixing, so -1 gives the same word at either
  // width. Bytes in a buffer are not: FF folds as 255 below.
  a.combine(std::int8_t(-1));
  b.combine(std::int64_t(-1));
  EXPECT_EQ(a.getResult(), b.getResult());
  EXPECT_EQ(StdHasher::fold(bytes("\xff")), pairMix64(0, 255));
}

TEST(DeterministicHash, MismatchedGroupsAndTopLevelCombines) {
  auto acc = makeDeterministicAccumulator<StdHasher>();
  try {
    acc.endOrdered();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "empty hash context");
  }
  EXPECT_THROW(acc.endUnordered(), std::logic_error);
  // With an ordered group open, the wrong end call is reported as a mismatch and not as an empty
  // context.
  acc.beginOrdered();
  try {
    acc.endUnordered();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ordering context mistmatch");
  }
  // A new accumulator is needed because acc still has its ordered group open.
  auto top = makeDeterministicAccumulator<StdHasher>();
  top.combine(std::int64_t(1));
  top.combine(std::int64_t(2));
  // Outside a group each combine replaces the result, so the 1 leaves no trace.
  EXPECT_EQ(top.getResult().getResult(), pairMix64(2, 0));
}

TEST(DeterministicHash, BufferSizeLimit) {
  auto acc = makeDeterministicAccumulator<StdHasher>();
  // The size is passed apart from the data, so a length of 2^32, one more than 32 bits can hold,
  // is tested without allocating it.
  EXPECT_THROW(op::detail::combineBuf(acc, bytes(""), std::size_t(1) << 32), protocol::RpcProtocolError);
  EXPECT_NO_THROW(op::detail::combineBuf(acc, bytes(""), 0));
}

}  // namespace
