// Byte vectors of both protocols, each derived by hand from the wire rules
// (the derivation beside the bytes), checked in both directions and through
// every way of cutting the input into a chain.
#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

// Concatenates n copies of a fragment, JSON text as well as hex. In the JSON of the 14- and
// 15-element lists it repeats one element fewer, because the fragment ends in a comma and the last
// element must not.
std::string rep(const std::string& hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex;
  return s;
}

// One row of the table. The JSON in value is what gets encoded and, unless compactDecoded is set,
// also what must be read back. Spaces in the hex mark off the parts of the wire form; they don't
// reach the comparison, which uses hex made again from the bytes.
struct Vector {
  std::string what;
  std::string value;    // typed struct value
  std::string compact;  // hex
  std::string binary;   // hex
  // Empty means that Compact reads back the same value. The empty map sets it: its Compact form is
  // a lone 00 size with no type byte, so key and val come back as null.
  std::string compactDecoded = {};  // when Compact reads back a different form
};

// A Compact short field header is delta << 4 | code, so 0x15 is id 1 after 0 with code 5, i32.
// Binary writes a type byte, a two-byte id and a fixed-width value, as in 08 0001 ffffffff for i32
// -1. In both, a 00 byte closes a struct, nested ones included. The i64 minimum zigzags to 2^64 -
// 1: nine varint bytes carry 63 bits and the tenth carries the last one as 01.
std::vector<Vector> vectors() {
  return {
      {"i64 1 and binary 'ab'",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"i64","v":1}},{"id":2,"v":{"t":"string","v":"6162"}}]})",
       // 0x16: delta 1, i64; zigzag(1)=2; 0x18: delta 1, binary; length 2
       "16 02 18 02 61 62 00",
       "0a 0001 0000000000000001 0b 0002 00000002 6162 00"},
      {"id 20 after id 1 takes the long header",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"byte","v":5}},{"id":20,"v":{"t":"byte","v":6}}]})",
       // delta 19 > 15: code byte 03, then zigzag(20)=40=0x28
       "13 05 03 28 06 00", "03 0001 05 03 0014 06 00"},
      {"bool true in the header", R"({"t":"struct","fields":[{"id":1,"v":{"t":"bool","v":true}}]})", "11 00",
       "02 0001 01 00"},
      {"bool false in the header", R"({"t":"struct","fields":[{"id":1,"v":{"t":"bool","v":false}}]})", "12 00",
       "02 0001 00 00"},
      {"list of 14 i32: short header",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"list","elem":"i32","v":[)" +
           rep(R"({"t":"i32","v":0},)", 13) + R"({"t":"i32","v":0}]}}]})",
       // 14 << 4 | 5
       "19 e5 " + rep("00", 14) + " 00", "0f 0001 08 0000000e " + rep("00000000", 14) + " 00"},
      {"list of 15 i32: long header",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"list","elem":"i32","v":[)" +
           rep(R"({"t":"i32","v":0},)", 14) + R"({"t":"i32","v":0}]}}]})",
       // 0xf0 | 5, then the size as a varint
       "19 f5 0f " + rep("00", 15) + " 00", "0f 0001 08 0000000f " + rep("00000000", 15) + " 00"},
      {"empty map: one byte, no types in Compact",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"map","key":"i32","val":"string","v":[]}}]})", "1b 00 00",
       "0d 0001 08 0b 00000000 00",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"map","key":null,"val":null,"v":[]}}]})"},
      {"i32 -1", R"({"t":"struct","fields":[{"id":1,"v":{"t":"i32","v":-1}}]})", "15 01 00",
       "08 0001 ffffffff 00"},
      {"i64 minimum: ten bytes", R"({"t":"struct","fields":[{"id":1,"v":{"t":"i64","v":-9223372036854775808}}]})",
       "16 ff ff ff ff ff ff ff ff ff 01 00", "0a 0001 8000000000000000 00"},
      {"i32 minimum: five bytes", R"({"t":"struct","fields":[{"id":1,"v":{"t":"i32","v":-2147483648}}]})",
       // zigzag = 4294967295
       "15 ff ff ff ff 0f 00", "08 0001 80000000 00"},
      {"double 1.0", R"({"t":"struct","fields":[{"id":1,"v":{"t":"double","v":1.0}}]})",
       "17 3ff0000000000000 00", "04 0001 3ff0000000000000 00"},
      {"float 1.5", R"({"t":"struct","fields":[{"id":1,"v":{"t":"float","v":1.5}}]})", "1d 3fc00000 00",
       "13 0001 3fc00000 00"},
      {"i16 300", R"({"t":"struct","fields":[{"id":1,"v":{"t":"i16","v":300}}]})",
       // zigzag 600 = 0x258: 0xd8, 0x04
       "14 d8 04 00", "06 0001 012c 00"},
      {"nested struct, then a list of bools",
       R"({"t":"struct","fields":[{"id":3,"v":{"t":"struct","fields":[{"id":1,"v":{"t":"bool","v":true}}]}},)"
       R"({"id":4,"v":{"t":"list","elem":"bool","v":[{"t":"bool","v":true},{"t":"bool","v":false}]}}]})",
       // 0x3c: delta 3, struct; the inner ids start again at 0; 0x19: delta 1 from 3;
       // 0x21: 2 elements of code 1; elements 1 (true) and 2 (false)
       "3c 11 00 19 21 01 02 00", "0c 0003 02 0001 01 00 0f 0004 02 00000002 01 00 00"},
      {"map<string,i16>",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"map","key":"string","val":"i16","v":[[{"t":"string","v":"61"},{"t":"i16","v":-2}]]}}]})",
       // size 1, then 8 << 4 | 4; zigzag(-2) = 3
       "1b 01 84 01 61 03 00", "0d 0001 0b 06 00000001 00000001 61 fffe 00"},
      {"negative field id",
       R"({"t":"struct","fields":[{"id":-1,"v":{"t":"i32","v":0}}]})",
       // delta -1: code 05, zigzag(-1) = 1
       "05 01 00 00", "08 ffff 00000000 00"},
      {"ids going down",
       R"({"t":"struct","fields":[{"id":5,"v":{"t":"byte","v":1}},{"id":2,"v":{"t":"byte","v":2}}]})",
       // 0x53; delta -3: 03, zigzag(2) = 4
       "53 01 03 04 02 00", "03 0005 01 03 0002 02 00"},
      {"set of bytes", R"({"t":"struct","fields":[{"id":2,"v":{"t":"set","elem":"byte","v":[{"t":"byte","v":1},{"t":"byte","v":-2}]}}]})",
       "2a 23 01 fe 00", "0e 0002 03 00000002 01 fe 00"},
      {"list of one empty struct",
       R"({"t":"struct","fields":[{"id":1,"v":{"t":"list","elem":"struct","v":[{"t":"struct","fields":[]}]}}]})",
       "19 1c 00 00", "0f 0001 0c 00000001 00 00"},
      {"empty struct", R"({"t":"struct","fields":[]})", "00", "00"},
  };
}

// Encodes the value once and compares the bytes, then decodes and skips those same bytes under
// each split. Writer and Reader must belong to the same protocol as hex. An empty decodedForm
// means the value survives the round trip unchanged.
template <class Writer, class Reader>
void checkVector(const Vector& c, const std::string& hex, const std::string& decodedForm) {
  SCOPED_TRACE(c.what);
  const Json value = Json::parse(c.value);
  const std::string bytes = bytesOfHex(hex);
  // Both sides are compared as hex so that a mismatch prints readable text instead of raw bytes.
  EXPECT_EQ(hexOf(encodeStruct<Writer>(value)), hexOf(bytes));
  const Json expected = decodedForm.empty() ? value : Json::parse(decodedForm);
  for (const auto& pieces : splitsOf(bytes)) {
    // Names the failing cut in the output, for example [16][0218...], since one vector runs
    // through many splits.
    SCOPED_TRACE(describe(pieces));
    auto chain = chainOf(pieces);
    std::size_t consumed = 0;
    EXPECT_EQ(decodeStruct<Reader>(*chain, consumed), expected);
    // The position has to land just past the stop byte. A value can decode correctly and still
    // leave the cursor short or too far, which would break whatever follows the struct.
    EXPECT_EQ(consumed, bytes.size());
    // Skipping consumes what reading consumes.
    Reader r;
    // A fresh reader starts at the head of the chain again. It is given a raw pointer, so the
    // chain is declared first and outlives it.
    r.setInput(chain.get());
    // The outermost struct has no field header that would tell its type, so the type is passed in.
    skip(r, FieldTypeCode::Struct);
    EXPECT_EQ(r.cursor().getCurrentPosition(), bytes.size());
  }
}

TEST(WireVectors, Compact) {
  for (const auto& c : vectors()) checkVector<CompactWireWriter, CompactWireReader>(c, c.compact, c.compactDecoded);
}

// The empty decodedForm holds for the empty map too: Binary writes its key and value types, 08 0b,
// even when the size is zero, so nothing is lost on the way back.
TEST(WireVectors, Binary) {
  for (const auto& c : vectors()) checkVector<BinaryWireWriter, BinaryWireReader>(c, c.binary, {});
}

// Each malformed input fails with the same error however it is cut.
struct BadInput {
  const char* what;
  const char* hex;
  const char* error;  // what()
};

// Expects decodeStruct to throw for each split and compares the exact text of what(). Catching
// std::exception lets one table mix protocol errors with the cursor's underflow, whatever their
// types.
template <class Reader>
void checkBadInputs(std::initializer_list<BadInput> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = bytesOfHex(c.hex);
    // Empty input still gives splits: the cutting loop adds none, and the two per-byte lists are
    // empty, for which chainOf supplies a single zero-length element.
    for (const auto& pieces : splitsOf(bytes)) {
      SCOPED_TRACE(describe(pieces));
      auto chain = chainOf(pieces);
      // Left unset because decodeStruct assigns it after the struct has been read, and a throwing
      // read never gets that far.
      std::size_t consumed;
      try {
        decodeStruct<Reader>(*chain, consumed);
        ADD_FAILURE() << "decoded";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// Sizes are read as unsigned varints and then judged as signed 32-bit numbers. The bytes 80 bc c1
// 96 0b give 3,000,000,000, which is -1294967296 in 32 bits, hence the negative size; ff ff ff ff
// 0f is -1 in the same way. The row 19 0f shows that the element type is checked even for a list
// of no elements, and in 1b 01 5e the key code 5 is valid while the value code 14 is not.
TEST(WireVectors, CompactBadInput) {
  checkBadInputs<CompactWireReader>({
      {"six-byte 32-bit varint", "15 ff ff ff ff ff 01 00", "invalid varint read"},
      {"eleven-byte 64-bit varint", "16 ff ff ff ff ff ff ff ff ff ff 01 00", "invalid varint read"},
      {"string longer than the input", "18 05 61 62",
       "Not enough bytes to read the entire message, the data appears to be truncated"},
      {"list of 3,000,000,000", "19 f5 80 bc c1 96 0b", "RpcProtocolError: Negative size"},
      {"negative string length", "18 ff ff ff ff 0f", "RpcProtocolError: Negative size"},
      {"field code 14", "1e", "don't know what type: 14"},
      // The id comes first, the type second: a long-form id cut short is
      // the cursor's underflow whatever the type code says.
      {"field code 14, long-form id missing", "0e", "underflow"},
      {"field code 14, long-form id cut short", "0e 80", "underflow"},
      {"field code 14 after its long-form id", "0e 80 01", "don't know what type: 14"},
      {"list element code 15", "19 0f", "don't know what type: 15"},
      {"map value code 14", "1b 01 5e", "don't know what type: 14"},
      {"no stop byte", "15 02", "underflow"},
      {"nothing at all", "", "underflow"},
      {"double cut short", "17 3f f0 00", "underflow"},
  });
}

// Sizes are four-byte signed words here, so ffffffff is -1 and 80000000 is -2147483648. The inputs
// end right after the size, so the size must be rejected before an element or character is read;
// otherwise the error would be a different one.
TEST(WireVectors, BinaryBadInput) {
  checkBadInputs<BinaryWireReader>({
      {"bool byte 2", "02 0001 02 00", "Attempt to interpret value 2 as bool, probably the data is corrupted"},
      {"negative map size", "0d 0001 0b 0b ffffffff", "RpcProtocolError: Negative size"},
      {"negative list size", "0f 0001 08 80000000", "RpcProtocolError: Negative size"},
      {"negative string length", "0b 0001 ffffffff", "RpcProtocolError: Negative size"},
      {"string longer than the input", "0b 0001 00000005 6162",
       "Not enough bytes to read the entire message, the data appears to be truncated"},
      {"no stop byte", "08 0001 00000001", "underflow"},
      {"field id cut short", "08 00", "underflow"},
  });
}

TEST(WireVectors, CompactMessageHeader) {
  // 0x82, then kind 2 << 5 | version 2 = 0x42, seqid 7, name "m"
  const std::string bytes = bytesOfHex("82 42 07 01 6d");
  EXPECT_EQ(hexOf(encodeWith<CompactWireWriter>([](CompactWireWriter& w) {
              // The return value counts the bytes written: protocol id, kind and version, sequence
              // id, name length and one character make 5.
              EXPECT_EQ(w.writeMessageBegin("m", MESSAGE_REPLY, 7), 5u);
            })),
            hexOf(bytes));
  // A negative sequence id is its unsigned pattern in five bytes.
  EXPECT_EQ(hexOf(encodeWith<CompactWireWriter>([](CompactWireWriter& w) {
              // Kind 3 << 5 | version 2 gives 0x62, and the empty name still writes its length
              // byte, the final 00.
              w.writeMessageBegin("", MESSAGE_EXCEPTION, -1);
            })),
            "8262ffffffff0f00");
  for (const auto& pieces : splitsOf(bytes)) {
    auto chain = chainOf(pieces);
    CompactWireReader r;
    r.setInput(chain.get());
    std::string name;
    MessageType kind;
    std::int32_t seq;
    r.readMessageBegin(name, kind, seq);
    EXPECT_EQ(name, "m");
    EXPECT_EQ(kind, MESSAGE_REPLY);
    EXPECT_EQ(seq, 7);
  }
  // Each row changes one byte of the good header. 0x43 keeps kind 2 in the top three bits and
  // turns version 2 into 3.
  struct Case {
    const char* hex;
    const char* error;
  } bad[] = {{"81 42 07 01 6d", "Bad protocol identifier"}, {"82 43 07 01 6d", "Bad protocol version"}};
  for (const auto& c : bad) {
    auto chain = chainOf({bytesOfHex(c.hex)});
    CompactWireReader r;
    r.setInput(chain.get());
    std::string name;
    MessageType kind;
    std::int32_t seq;
    try {
      r.readMessageBegin(name, kind, seq);
      ADD_FAILURE() << c.hex;
    } catch (const protocol::RpcProtocolError& e) {
      // Both failures carry the same type, so the text is what tells a wrong protocol id from a
      // wrong version.
      EXPECT_EQ(e.getType(), protocol::RpcProtocolError::BAD_VERSION);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(WireVectors, BinaryMessageHeader) {
  const std::string reply = bytesOfHex("80 01 00 02 00 00 00 01 6d 00 00 00 07");
  EXPECT_EQ(hexOf(encodeWith<BinaryWireWriter>([](BinaryWireWriter& w) {
              // Four bytes of version and kind, four of name length, one character and four of
              // sequence id make 13.
              EXPECT_EQ(w.writeMessageBegin("m", MESSAGE_REPLY, 7), 13u);
            })),
            hexOf(reply));
  // The error text prints the first word as a signed number: 80 02 00 02 is -2147483648 + 131074 =
  // -2147352574. The old form has no version word; it starts with the name length, so its first
  // word is 1, and the kind is a single byte after the name.
  struct Case {
    const char* what;
    std::string hex;
    bool strict;
    const char* error;  // null: reads "m", kind 2, seqid 7
  } cases[] = {
      {"strict reply", hexOf(reply), true, nullptr},
      {"wrong version word", "80 02 00 02 00 00 00 01 6d 00 00 00 07", true,
       "Unexpected version word; size=-2147352574"},
      {"old form while strict", "00 00 00 01 6d 02 00 00 00 07", true,
       "Missing version word while strict reading is on; size=1"},
      {"old form", "00 00 00 01 6d 02 00 00 00 07", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splitsOf(bytesOfHex(c.hex))) {
      auto chain = chainOf(pieces);
      BinaryWireReader r;
      // Set before the read because it decides the fate of the old form: the same bytes are an
      // error when strict and a good header when not.
      r.setStrictRead(c.strict);
      r.setInput(chain.get());
      std::string name;
      MessageType kind{};
      std::int32_t seq = 0;
      try {
        r.readMessageBegin(name, kind, seq);
        // Reaching this line means the header was accepted, so a row that expects an error fails
        // here.
        EXPECT_EQ(c.error, nullptr);
        EXPECT_EQ(name, "m");
        EXPECT_EQ(kind, MESSAGE_REPLY);
        EXPECT_EQ(seq, 7);
      } catch (const protocol::RpcProtocolError& e) {
        // A row that should have been read stops the test here and prints the unexpected error.
        ASSERT_NE(c.error, nullptr) << e.what();
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace tarn::testing
