// The application exception's texts and encodings, the envelope strip and
// add, and the error reply.
#include <gtest/gtest.h>

#include <tarn/Log.h>
#include <tarn/RpcAppError.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/transport/EnvelopeCodec.h>

#include "WireTestUtil.h"

namespace tarn::testing {
namespace {

// Global because the sink is a plain function without state of its own. Each line is copied, since
// a view need not outlive the call.
std::vector<std::string> gLines;
void capture(std::string_view line) { gLines.emplace_back(line); }

// Clears the lines of earlier tests and puts the previous sink back on destruction, even when a
// failed ASSERT leaves the test early.
struct CaptureLog {
  CaptureLog() {
    gLines.clear();
    old = log::setErrorSink(capture);
  }
  ~CaptureLog() { log::setErrorSink(old); }
  log::Sink old;
};

std::string chainBytes(const drosk::IoChunk& c) { return c.to<std::string>(); }

// The text follows each setType while the message is empty, and 17 has no text of its own. A
// message, once set, replaces the whole text, prefix included.
TEST(RpcAppError, Texts) {
  RpcAppError e("");
  EXPECT_STREQ(e.what(), "RpcAppError: Unknown application exception");
  e.setType(12);
  EXPECT_STREQ(e.what(), "RpcAppError: Timeout");
  e.setType(16);
  EXPECT_STREQ(e.what(), "RpcAppError: Tenant quota exceeded");
  e.setType(17);
  EXPECT_STREQ(e.what(), "RpcAppError: (Invalid exception type)");
  e.setMessage("own");
  EXPECT_STREQ(e.what(), "own");
}

TEST(RpcAppError, EncodingsReadBackInEverySplit) {
  const RpcAppError e(1, "x");
  struct Case {
    const char* hex;
    std::uint32_t written;
  };
  // Compact: 18 is field 1 as a string, 01 78 its length and text, 15 field 2 as i32, 02 the
  // zigzag form of 1, 00 the stop. Binary spends 8 bytes on the string field, 7 on the number and
  // 1 on the stop, 16 in all.
  const Case compact{"18 01 78 15 02 00", 6}, binary{"0b 0001 00000001 78 08 0002 00000001 00", 16};
  std::uint32_t n = 0;
  EXPECT_EQ(hexOf(encodeWith<CompactWireWriter>([&](CompactWireWriter& w) { n = e.write(w); })),
            hexOf(bytesOfHex(compact.hex)));
  EXPECT_EQ(n, compact.written);
  EXPECT_EQ(hexOf(encodeWith<BinaryWireWriter>([&](BinaryWireWriter& w) { n = e.write(w); })),
            hexOf(bytesOfHex(binary.hex)));
  EXPECT_EQ(n, binary.written);
  // The reader argument only supplies a type; every split gets a fresh reader and a fresh error.
  // The returned count must not depend on where the chain is cut.
  auto check = [](auto reader, const Case& c) {
    for (const auto& pieces : splitsOf(bytesOfHex(c.hex))) {
      auto chain = chainOf(pieces);
      decltype(reader) r;
      r.setInput(chain.get());
      RpcAppError got;
      EXPECT_EQ(got.read(r), c.written);
      EXPECT_EQ(got.getMessage(), "x");
      EXPECT_EQ(got.getType(), 1);
    }
  };
  check(CompactWireReader(), compact);
  check(BinaryWireReader(), binary);
}

TEST(RpcAppError, MismatchedFieldIsSkippedAndLeavesTheValue) {
  // Field 1 message "m", then field 2 as a string: skipped, type unchanged.
  auto chain = chainOf({bytesOfHex("18 01 6d 18 01 41 00")});
  CompactWireReader r;
  r.setInput(chain.get());
  // Both starting values matter: "old" must be replaced, while 7 must survive, which shows that a
  // skipped field is not reset to a default.
  RpcAppError e(7, "old");
  e.read(r);
  EXPECT_EQ(e.getMessage(), "m");
  EXPECT_EQ(e.getType(), 7);
}

TEST(FieldAccess, Messages) {
  try {
    // The second argument is the field asked for, the third the active one.
    detail::throw_on_bad_union_field_access("U", 2, 1);
  } catch (const bad_field_access& e) {
    EXPECT_STREQ(e.what(), "bad union field access: attempted to access field '2' in union 'U', but active field is '1'");
  }
  EXPECT_THROW(detail::throw_on_bad_optional_field_access(), bad_optional_field_access);
  EXPECT_THROW(detail::throw_on_nullptr_dereferencing(), std::logic_error);
}

TEST(Envelope, UnwrapAfterEmptyBuffers) {
  // In the compact header 42 is kind 2 << 5 | 2, followed by sequence 7, length 1 and "m". The
  // binary header holds the same kind, name and sequence in fixed-width fields.
  for (const auto& header : {std::string("82 42 07 01 6d"), std::string("80010002 00000001 6d 00000007")}) {
    SCOPED_TRACE(header);
    const std::string h = bytesOfHex(header);
    const std::string body = "body bytes";
    // The header is cut everywhere too, and shares a buffer with the body.
    for (std::size_t cut = 0; cut <= h.size(); ++cut) {
      // A cut of 0 adds a third empty buffer, and a cut at the end gives the header a buffer to
      // itself. In between, unwrapping must trim only part of the shared buffer.
      auto payload = chainOf({"", "", h.substr(0, cut), h.substr(cut) + body.substr(0, 3), body.substr(3)});
      auto got = EnvelopeCodec::unwrapEnvelope(std::move(payload));
      ASSERT_TRUE(got);
      // The second character is '2' only in the header text starting with "82", the compact one.
      EXPECT_EQ(got->first.protocolId, header[1] == '2' ? 2 : 0);
      EXPECT_EQ(got->first.kind, MESSAGE_REPLY);
      EXPECT_EQ(got->first.methodName, "m");
      EXPECT_EQ(chainBytes(*got->second), body);
    }
  }
}

TEST(Envelope, BadPayloadsLogAndReturnNothing) {
  struct Case {
    std::vector<std::string> pieces;
    const char* line;
  } cases[] = {
      {{"", ""}, "Payload is empty"},
      {{bytesOfHex("81 42 07")}, "Unknown protocol: 0x81"},
      // A control byte from the peer never reaches the log as itself.
      {{bytesOfHex("1b 5b 32 4a")}, "Unknown protocol: 0x1b"},
      {{bytesOfHex("82 41 07 01 6d")}, "Invalid envelope: Bad protocol version"},
      {{bytesOfHex("80 01 00 02 00 00 00 05 6d")},
       "Invalid envelope: Not enough bytes to read the entire message, the data appears to be truncated"},
      {{bytesOfHex("82 42 ff ff ff ff ff")}, "Invalid envelope: invalid varint read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Built anew for each case, so the count of one below covers this payload alone.
    CaptureLog log;
    EXPECT_FALSE(EnvelopeCodec::unwrapEnvelope(chainOf(c.pieces)));
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], c.line);
  }
}

TEST(Envelope, AddPutsTheHeaderIntoTheBodysHeadroom) {
  auto body = drosk::IoChunk::create(128);
  // Leaves 64 bytes free in front of the data, far more than the 5 bytes of the compact header.
  body->reserve(64, 64);
  std::memcpy(body->writableData(), "BODY", 4);
  body->append(4);
  // Body is moved away below, so its address is kept for comparison only.
  const drosk::IoChunk* same = body.get();
  auto out = addEnvelope(kCompactProtocolId, MESSAGE_REPLY, 7, "m", std::move(body));
  EXPECT_EQ(out.get(), same);
  EXPECT_EQ(hexOf(chainBytes(*out)), "824207016d424f4459");

  // Too little headroom, or a shared buffer: a header buffer goes in front.
  auto small = drosk::IoChunk::copyBuffer("BODY", 4);
  auto shared = drosk::IoChunk::create(128);
  shared->reserve(64, 64);
  shared->append(0);
  // The clone must live through the loop. It shares the storage, and a header written into that
  // headroom would change memory both chunks refer to.
  auto keep = shared->cloneOne();
  for (auto* b : {&small, &shared}) {
    const drosk::IoChunk* p = b->get();
    auto o = addEnvelope(kBinaryProtocolId, MESSAGE_REPLY, 7, "m", std::move(*b));
    EXPECT_NE(o.get(), p);
    // Only the 13 header bytes are compared, 26 hex digits, because one chunk carries a body and
    // the other is empty.
    EXPECT_EQ(hexOf(chainBytes(*o)).substr(0, 26), "80010002000000016d00000007");
  }
  // Protocol 1 is neither of the two known ids, and here that throws.
  EXPECT_THROW(addEnvelope(1, MESSAGE_REPLY, 7, "m", drosk::IoChunk::create(0)), std::invalid_argument);
}

// The bodies are the bytes from the encoding test above, now behind headers of kind 3 instead of
// 2.
TEST(Envelope, ErrorReplies) {
  const RpcAppError e(1, "x");
  auto compact = serializeError(kCompactProtocolId, e, "m", 7);
  // kind 3 << 5 | 2 = 0x62
  EXPECT_EQ(hexOf(chainBytes(*compact)), "826207016d" "180178150200");
  auto binary = serializeError(kBinaryProtocolId, e, "m", 7);
  EXPECT_EQ(hexOf(chainBytes(*binary)), "80010003000000016d00000007" "0b0001000000017808000200000001" "00");
  CaptureLog log;
  // An unknown protocol gives null and one log line here, unlike addEnvelope, which throws.
  EXPECT_EQ(serializeError(5, e, "m", 7), nullptr);
  EXPECT_EQ(gLines, std::vector<std::string>{"Invalid protocol from client"});
}

}  // namespace
}  // namespace tarn::testing
