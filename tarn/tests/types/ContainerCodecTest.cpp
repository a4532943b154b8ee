// The container codecs over stand-in element types: framework structs as
// elements and map values, i16 keys.
#include <tarn/op/ContainerCodec.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <drosk/container/Chunked.h>

#include <tarn/idl/ProtocolRep.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "TypesTestUtil.h"

namespace {

using namespace tarn;
using namespace tarn::op::detail;
using protocol::FieldTypeCode;
using tarn::testing::hexText;
using tarn::testing::unhex;
using type::CompressionSpecStruct;

// Sets the id alone, which lets a test tell one element from another after a round trip.
CompressionSpecStruct spec(std::int8_t id) {
  CompressionSpecStruct s;
  s.id = id;
  return s;
}

// Generic lambdas, so the same callbacks serve both the Binary and the Compact readers and
// writers. The write callbacks return the result of the write, which lets an encoder total it up.
auto readStruct = [](auto& in, auto& v) { v.readUncounted(in); };
auto writeStruct = [](auto& out, const auto& v) { return v.write(out); };
auto readI16 = [](auto& in, std::int16_t& k) { in.readI16(k); };
auto writeI16 = [](auto& out, std::int16_t k) { return out.writeI16(k); };

template <class Reader, class F>
void withReader(const std::string& bytes, F f) {
  // The reader gets a bare pointer into the chain, so the chain is declared first and outlives it.
  // f must not keep the reader after it returns.
  auto chain = drosk::IoChunk::copyBuffer(bytes.data(), bytes.size());
  Reader r;
  r.setInput(chain.get());
  f(r);
}

TEST(ContainerCodec, MismatchedElementTypeSkipsTheBody) {
  // A Binary list of three i32 where structs are expected.
  const std::string bytes = unhex("08 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 03 7F");
  // The list starts with an element so that the test also shows decoding drops old contents.
  std::vector<CompressionSpecStruct> list{spec(9)};
  withReader<BinaryWireReader>(bytes, [&](auto& r) {
    decodeList(r, list, FieldTypeCode::Struct, readStruct);
    // Header 5 bytes plus three i32 of 4 bytes is 17 of the 18 bytes. The final 7F belongs to
    // whatever follows and must stay unread.
    EXPECT_EQ(r.cursor().getCurrentPosition(), bytes.size() - 1);
  });
  EXPECT_TRUE(list.empty());
}

TEST(ContainerCodec, CountsTheInputCannotHoldFailBeforeReading) {
  std::vector<CompressionSpecStruct> list{spec(9)};
  // The header claims 3 structs but 2 bytes are left, and a struct takes at least its one stop
  // byte, so the count alone proves the input too short.
  withReader<BinaryWireReader>(unhex("0C 00 00 00 03 00 00"), [&](auto& r) {
    EXPECT_THROW(decodeList(r, list, FieldTypeCode::Struct, readStruct), protocol::RpcProtocolError);
  });
  // The old element is gone even though decoding threw.
  EXPECT_TRUE(list.empty());
  std::map<std::int16_t, CompressionSpecStruct> map;
  // 2 entries need at least 4 bytes; 3 are left.
  withReader<BinaryWireReader>(unhex("06 0C 00 00 00 02 00 01 00"), [&](auto& r) {
    EXPECT_THROW(decodeMap(r, map, FieldTypeCode::I16, FieldTypeCode::Struct, readI16, readStruct),
                 protocol::RpcProtocolError);
  });
}

TEST(ContainerCodec, RepeatedKeysKeepTheFirst) {
  std::map<std::int16_t, CompressionSpecStruct> in{{1, spec(1)}};
  std::string bytes;
  {
    // The inner scope destroys the writer before q is turned into a string.
    drosk::IoChunkQueue q;
    {
      BinaryWireWriter w;
      w.setOutput(&q, 64);
      // Key 1 twice, first with id 1 then with id 2.
      w.writeMapBegin(FieldTypeCode::I16, FieldTypeCode::Struct, 2);
      w.writeI16(1);
      spec(1).write(w);
      w.writeI16(1);
      spec(2).write(w);
      w.writeMapEnd();
    }
    q.appendToString(bytes);
  }
  std::map<std::int16_t, CompressionSpecStruct> out;
  withReader<BinaryWireReader>(bytes, [&](auto& r) {
    decodeMap(r, out, FieldTypeCode::I16, FieldTypeCode::Struct, readI16, readStruct);
  });
  // Asserted rather than expected, since at(1) on the next line would throw if the key were
  // missing.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(1).id, 1);
}

TEST(ContainerCodec, EncodeOrderIsTheContainersOwn) {
  drosk::ChunkedVectorMap<std::int16_t, CompressionSpecStruct> fields;
  // Keys go in out of order, and each id equals its key so that a key paired with the wrong struct
  // shows up later.
  for (std::int16_t k : {3, 1, 2}) fields.try_emplace(k, spec(std::int8_t(k)));
  drosk::IoChunkQueue q;
  {
    CompactWireWriter w;
    w.setOutput(&q, 64);
    MapEncode(w, fields, FieldTypeCode::I16, FieldTypeCode::Struct, writeI16, writeStruct);
  }
  std::string bytes;
  // 03 is the entry count; 4C packs the key type 4 (i16) and the value type C (struct) into one
  // byte.
  q.appendToString(bytes);
  // Header 03 4C, then each key (zigzag) followed by its struct.
  EXPECT_EQ(bytes.substr(0, 2), unhex("03 4C"));
  std::vector<std::int16_t> keys;
  withReader<CompactWireReader>(bytes, [&](auto& r) {
    FieldTypeCode k, v;
    std::uint32_t n;
    r.readMapBegin(k, v, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::int16_t key;
      r.readI16(key);
      keys.push_back(key);
      // The struct has to be read in full even though the test only collects keys, because the
      // next key starts right after it.
      CompressionSpecStruct s;
      s.readUncounted(r);
      EXPECT_EQ(s.id, key);
    }
  });
  std::vector<std::int16_t> iteration;
  // The expected order comes from walking the map itself, so the test does not depend on which
  // order the container picks.
  for (const auto& [k, v] : fields) iteration.push_back(k);
  EXPECT_EQ(keys, iteration);
}

TEST(ContainerCodec, EmptyCompactMapAndSetDedupe) {
  drosk::ChunkedVectorMap<std::int16_t, CompressionSpecStruct> empty;
  drosk::IoChunkQueue q;
  {
    CompactWireWriter w;
    w.setOutput(&q, 64);
    // The encoder returns the number of bytes written. An empty Compact map is a single 00 with no
    // type byte after it.
    EXPECT_EQ(MapEncode(w, empty, FieldTypeCode::I16, FieldTypeCode::Struct, writeI16, writeStruct), 1u);
  }
  std::string bytes;
  q.appendToString(bytes);
  EXPECT_EQ(hexText(bytes), "00");
  // Entry 5 is there to be removed: decoding an empty map must clear the target.
  std::map<std::int16_t, CompressionSpecStruct> out{{5, spec(5)}};
  withReader<CompactWireReader>(bytes, [&](auto& r) {
    decodeMap(r, out, FieldTypeCode::I16, FieldTypeCode::Struct, readI16, readStruct);
  });
  EXPECT_TRUE(out.empty());

  std::set<std::int16_t> set;
  // 34 holds the count 3 in its high half and the element type 4 (i16) in its low half. The zigzag
  // values 02 02 04 are 1, 1, 2, so the repeated 1 collapses and two elements remain.
  withReader<CompactWireReader>(unhex("34 02 02 04"), [&](auto& r) { decodeSet(r, set, FieldTypeCode::I16, readI16); });
  EXPECT_EQ(set, (std::set<std::int16_t>{1, 2}));
}

}  // namespace
