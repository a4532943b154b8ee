// The SimpleJSON size bounds of the RPC metadata records: figures derived by
// hand from the per-item bounds (braces 2, a field header 6 x name length +
// 3, i32 and enumerations 13, i64 25, bool 6, strings 6 x length + 3, a
// buffer chain 36 x length + 21 or 3 when null, maps and lists 2 plus their
// entries), each checked against the text the writer produces.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"

namespace tarn::testing {
namespace {

using Writer = SimpleJSONWireWriter;

template <class T>
void checkBound(const T& value, std::uint32_t want, std::uint32_t wantZC) {
  std::uint32_t written = 0;
  const std::string text = encodeRecord<Writer>(value, &written);
  SCOPED_TRACE(text);
  EXPECT_EQ(written, text.size());
  Writer w;
  EXPECT_EQ(value.serializedSize(w), want);
  EXPECT_EQ(value.serializedSizeZC(w), wantZC);
  EXPECT_GE(value.serializedSize(w), text.size());
}
template <class T>
void checkBound(const T& value, std::uint32_t want) {
  checkBound(value, want, want);
}

std::unique_ptr<drosk::IoChunk> bytes(std::size_t n) { return drosk::IoChunk::copyBuffer(std::string(n, '\xfb')); }

TEST(RpcMetadataJsonSize, FiguresOfScalarsStringsAndEnumerations) {
  checkBound(RequestRpcMetadata(), 2);
  RequestRpcMetadata m;
  m.set_protocol(ProtocolId::COMPACT);
  m.name_ref() = ConvertibleManagedStringView::borrow("heartbeat");
  m.set_kind(RpcKind(99));  // undeclared numbers are numbers too
  m.set_clientTimeoutMs(std::numeric_limits<std::int32_t>::min());
  // 2 + "protocol" (51) + 13 + "name" (27) + (6 x 9 + 3) + "kind" (27) + 13
  // + "clientTimeoutMs" (93) + 13
  checkBound(m, 2 + 64 + 84 + 40 + 106);
  m.set_interactionId(std::numeric_limits<std::int64_t>::min());
  m.set_checksumResponse(false);
  // + "interactionId" (81) + 25 + "checksumResponse" (99) + 6
  checkBound(m, 296 + 106 + 105);
  // Three unqualified fields, always written: 2 + "algorithm" (57) + 13 +
  // "checksum" (51) + 25 + "salt" (27) + 25.
  checkBound(Checksum(), 200);
}

TEST(RpcMetadataJsonSize, BufferFields) {
  RequestRpcMetadata m;
  // Present with a null chain: "" takes 3. 2 + "frameworkMetadata" (105) + 3.
  m.frameworkMetadata_ref() = std::unique_ptr<drosk::IoChunk>();
  checkBound(m, 110);
  EXPECT_EQ(encodeRecord<Writer>(m), R"({"frameworkMetadata":""})");
  // A chain of 10 bytes: 36 x 10 + 21; the zero-copy bound 13.
  m.frameworkMetadata_ref() = bytes(10);
  checkBound(m, 2 + 105 + 381, 2 + 105 + 13);
  // The zero-copy bound counts 13 whatever the length.
  m.frameworkMetadata_ref() = bytes(5000);
  Writer w;
  EXPECT_EQ(m.serializedSizeZC(w), 2u + 105 + 13);
  EXPECT_EQ(m.serializedSize(w), 2u + 105 + 36 * 5000 + 21);
  EXPECT_GE(m.serializedSize(w), encodeRecord<Writer>(m).size());
}

TEST(RpcMetadataJsonSize, BoundsTooLargeForThirtyTwoBitsAreTheSizeLimitError) {
  // The longest chain whose bound fits 32 bits (36 x 119304646 + 21 =
  // 4294967277) leaves no room for the braces and the field's header
  // (2 + 105): the record's bound is the size-limit error, not a wrapped sum.
  RequestRpcMetadata m;
  m.frameworkMetadata_ref() = longChain(119304646);
  Writer w;
  EXPECT_EQ(sizeLimitError([&] { m.serializedSize(w); }),
            "RpcProtocolError: 4294967384 exceeds size limit 4294967295");
  EXPECT_EQ(m.serializedSizeZC(w), 2u + 105 + 13);
  // Three bytes shorter (108 less) leaves room for them.
  m.frameworkMetadata_ref() = longChain(119304643);
  EXPECT_EQ(m.serializedSize(w), 2u + 105 + 36u * 119304643 + 21);
}

TEST(RpcMetadataJsonSize, MapsListsAndNestedRecords) {
  RequestRpcMetadata m;
  m.otherMetadata_ref().ensure().emplace("a", "bc");
  // 2 + "otherMetadata" (81) + 2 + (6 + 3) + (12 + 3)
  checkBound(m, 2 + 81 + 2 + 9 + 15);
  // Keys and values that escape to six bytes a byte reach the bound.
  RequestRpcMetadata worst;
  worst.otherMetadata_ref().ensure().emplace(std::string(7, '\x1f'), std::string(9, '\x02'));
  worst.otherMetadata_ref()->emplace("", "");
  checkBound(worst, 2 + 81 + 2 + (42 + 3 + 54 + 3) + (3 + 3));

  QuotaReportConfig q;
  q.set_backendId(1);
  q.reportingHierarchy_ref() = std::vector<std::string>{"x", "yz"};
  // 2 + "backendId" (57) + 25 + "reportingHierarchy" (111) + 2 + 9 + 15
  checkBound(q, 221);

  RequestSetupMetadata setup;
  setup.opaque_ref().ensure()["k"] = std::string("\0\1", 2);
  // A binary value is base64 text within 6 x length + 3: 2 + "opaque" (39)
  // + 2 + 9 + 15.
  checkBound(setup, 67);
}

TEST(RpcMetadataJsonSize, Unions) {
  // Empty: its braces. A member: 2 + its header + its bound.
  checkBound(CodecConfig(), 2);
  CodecConfig zlib;
  zlib.set_zlibConfig(ZlibCompressionCodecConfig());
  // 2 + "zlibConfig" (63) + 2
  checkBound(zlib, 67);
  CustomCompressionCodecConfig custom;
  custom.payload_ref() = std::string("abc");
  CodecConfig c;
  c.set_customConfig(custom);
  // 2 + "customConfig" (75) + {2 + "payload" (45) + 21}
  checkBound(c, 145);
  CompressionConfig config;
  config.codecConfig_ref() = c;
  // 2 + "codecConfig" (69) + 145
  checkBound(config, 216);
}

TEST(RpcMetadataJsonSize, FullRecordsStayWithinTheirBounds) {
  RequestRpcMetadata m;
  m.set_protocol(ProtocolId(-1));
  m.name_ref() = ConvertibleManagedStringView(std::string(30, '\x01'));
  m.set_kind(RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
  m.set_clientTimeoutMs(std::numeric_limits<std::int32_t>::min());
  m.set_queueTimeoutMs(std::numeric_limits<std::int32_t>::min());
  m.set_priority(RpcPriority(-7));
  m.otherMetadata_ref().ensure().emplace("\"\\", std::string(10, '\0'));
  m.set_crc32c(0x80000000u);
  m.loadMetric_ref() = std::string("cpu");
  m.set_compression(CompressionAlgorithm(std::numeric_limits<std::int32_t>::min()));
  m.compressionConfig_ref().ensure().codecConfig_ref().ensure().set_zlibConfig(ZlibCompressionCodecConfig());
  m.set_interactionId(std::numeric_limits<std::int64_t>::min());
  m.clientId_ref() = std::string(5, '\x7f');
  m.frameworkMetadata_ref() = bytes(100);
  m.checksum_ref().ensure().set_salt(std::numeric_limits<std::int64_t>::min());
  m.set_checksumResponse(true);
  m.quotaReportConfig_ref().ensure().reportingHierarchy_ref() = std::vector<std::string>{"", "\n"};
  const std::string text = encodeRecord<Writer>(m);
  Writer w;
  EXPECT_GE(m.serializedSize(w), text.size());
  EXPECT_GE(m.serializedSizeZC(w), text.size());  // the chain is short

  ResponseRpcMetadata r;
  r.set_load(std::numeric_limits<std::int64_t>::min());
  r.set_streamId(std::numeric_limits<std::int32_t>::min());
  r.otherMetadata_ref().ensure().emplace("x", std::string(64, '\x1b'));
  r.frameworkMetadata_ref() = std::unique_ptr<drosk::IoChunk>();
  EXPECT_GE(r.serializedSize(w), encodeRecord<Writer>(r).size());
}

}  // namespace
}  // namespace tarn::testing
