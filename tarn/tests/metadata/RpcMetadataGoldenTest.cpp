// The RPC metadata records against exact byte tables: every encoding is
// written out by hand (derivation beside each row), checked as what the
// writer produces and as what both readers, fast field-header path on and
// off, read back from every split of the bytes.
#include <gtest/gtest.h>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::RpcProtocolError;

// Restores the fast field-header path when a test leaves.
struct FastPath {
  explicit FastPath(bool on) : was(detail::generatedFastPath.exchange(on)) {}
  ~FastPath() { detail::generatedFastPath = was; }
  bool was;
};

std::string hexBytes(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

// Reads `bytes` as a T from every split, with the fast path on and off, and
// checks each read equals `want` and consumes every byte.
template <class Reader, class T>
void checkReads(const std::string& bytes, const T& want) {
  for (bool fast : {true, false}) {
    FastPath mode(fast);
    for (const auto& pieces : splitsOf(bytes)) {
      SCOPED_TRACE(describe(pieces) + (fast ? " fast" : " general"));
      std::size_t consumed = 0;
      const T got = decodeRecord<Reader, T>(pieces, &consumed);
      EXPECT_TRUE(got == want);
      EXPECT_EQ(consumed, bytes.size());
    }
  }
}

// The encodings of `value`: Compact always, Binary when given.
template <class T>
void golden(const T& value, const std::string& compactHex, const std::string& binaryHex = "") {
  std::uint32_t written = 0;
  const std::string compact = encodeRecord<CompactWireWriter>(value, &written);
  EXPECT_EQ(hexOf(compact), hexOf(bytesOfHex(compactHex)));
  EXPECT_EQ(written, compact.size());
  CompactWireWriter cw;
  EXPECT_GE(value.serializedSize(cw), compact.size());
  EXPECT_GE(value.serializedSizeZC(cw), compact.size());
  checkReads<CompactWireReader>(compact, value);

  const std::string binary = encodeRecord<BinaryWireWriter>(value, &written);
  if (!binaryHex.empty()) {
    EXPECT_EQ(hexOf(binary), hexOf(bytesOfHex(binaryHex)));
  }
  EXPECT_EQ(written, binary.size());
  BinaryWireWriter bw;
  EXPECT_GE(value.serializedSize(bw), binary.size());
  checkReads<BinaryWireReader>(binary, value);
}

RequestRpcMetadata heartbeat() {
  RequestRpcMetadata m;
  m.set_protocol(ProtocolId::COMPACT);
  m.name_ref() = ConvertibleManagedStringView::borrow("heartbeat");
  m.set_kind(RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE);
  m.set_clientTimeoutMs(60000);
  return m;
}

ErrorClassification classification(std::optional<int> kind, std::optional<int> blame, std::optional<int> safety) {
  ErrorClassification c;
  if (kind) c.set_kind(ErrorKind(*kind));
  if (blame) c.set_blame(ErrorBlame(*blame));
  if (safety) c.set_safety(ErrorSafety(*safety));
  return c;
}

TEST(RpcMetadataGolden, RequestMetadata) {
  {
    SCOPED_TRACE("heartbeat");
    // protocol: (1 << 4) | i32 5 = 15, zigzag(2) = 04. name: delta 1, string
    // 8: 18, length 09. kind: 15 00. clientTimeoutMs: delta 2, 25, zigzag
    // (60000) = 120000 = varint c0 a9 07. Stop.
    golden(heartbeat(), "15 04 18 09" + hexBytes("heartbeat") + "15 00 25 c0a907 00",
           "08 0001 00000002  0b 0002 00000009" + hexBytes("heartbeat") +
               "08 0003 00000000  08 0005 0000ea60  00");
    EXPECT_EQ(encodeRecord<CompactWireWriter>(heartbeat()).size(), 20u);
    EXPECT_EQ(encodeRecord<BinaryWireWriter>(heartbeat()).size(), 38u);
  }
  RequestRpcMetadata empty;
  golden(empty, "00", "00");
  EXPECT_TRUE(empty.__tarngen_is_empty());

  RequestRpcMetadata fd;
  fd.fdMetadata_ref().emplace();
  EXPECT_FALSE(fd.__tarngen_is_empty());
  // fdMetadata id 22: delta 22 > 15, long header 0c, zigzag(22) = 2c; an
  // empty FdMetadata is its stop byte.
  golden(fd, "0c 2c 00 00", "0c 0016 00 00");

  RequestRpcMetadata flag;
  flag.set_checksumResponse(true);
  // Bool in the long header: type 1 (true), zigzag(26) = 34.
  golden(flag, "01 34 00", "02 001a 01 00");
  flag.set_checksumResponse(false);
  golden(flag, "02 34 00", "02 001a 00 00");

  RequestRpcMetadata crc;
  crc.set_crc32c(4294967295u);
  // id 11: b5; the 32 bits as the i32 -1, zigzag 01.
  golden(crc, "b5 01 00", "08 000b ffffffff 00");
  const auto crcBack = decodeRecord<CompactWireReader, RequestRpcMetadata>({bytesOfHex("b5 01 00")});
  EXPECT_EQ(*crcBack.get_crc32c(), 4294967295u);

  RequestRpcMetadata checked;
  checked.checksum_ref() = Checksum(AllFieldsConstructor{}, ChecksumAlgorithm::XXH3_64, -1, 1);
  // checksum id 25: long header 0c 32; the Checksum: 15 04, 16 01, 16 02, 00.
  golden(checked, "0c 32 15 04 16 01 16 02 00 00",
         "0c 0019 08 0001 00000002 0a 0002 ffffffffffffffff 0a 0003 0000000000000001 00 00");
}

TEST(RpcMetadataGolden, NullFrameworkMetadataWritesAnEmptyBinary) {
  RequestRpcMetadata m;
  m.frameworkMetadata_ref() = std::unique_ptr<drosk::IoChunk>();
  // id 20 in the long header: 08, zigzag(20) = 28, length 00, stop.
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(m)), "08280000");
  EXPECT_EQ(hexOf(encodeRecord<BinaryWireWriter>(m)), "0b00140000000000");
  for (bool fast : {true, false}) {
    FastPath mode(fast);
    auto back = decodeRecord<CompactWireReader, RequestRpcMetadata>({bytesOfHex("08 28 00 00")});
    ASSERT_NE(back.get_frameworkMetadata(), nullptr);
    ASSERT_NE(*back.get_frameworkMetadata(), nullptr);
    EXPECT_EQ((*back.get_frameworkMetadata())->computeChainDataLength(), 0u);
    EXPECT_FALSE(back == m);  // a null chain against an empty one
  }
  // The bounds cover the empty binary written for the null chain.
  CompactWireWriter cw;
  BinaryWireWriter bw;
  EXPECT_GE(m.serializedSize(cw), 4u);
  EXPECT_GE(m.serializedSizeZC(cw), 4u);
  EXPECT_GE(m.serializedSize(bw), 8u);
  EXPECT_GE(m.serializedSizeZC(bw), 8u);
}

TEST(RpcMetadataGolden, SubRecords) {
  golden(Checksum(), "15 00 16 00 16 00 00",
         "08 0001 00000000  0a 0002 0000000000000000  0a 0003 0000000000000000  00");
  EXPECT_EQ(encodeRecord<BinaryWireWriter>(Checksum()).size(), 30u);
  EXPECT_FALSE(Checksum().__tarngen_is_empty());
  Checksum xxh;
  xxh.set_algorithm(ChecksumAlgorithm::XXH3_64);
  golden(xxh, "15 04 16 00 16 00 00");
  Checksum odd;
  odd.set_algorithm(ChecksumAlgorithm(7));  // undeclared: kept as read
  golden(odd, "15 0e 16 00 16 00 00");

  FdMetadata fd;
  golden(fd, "00", "00");
  EXPECT_TRUE(fd.__tarngen_is_empty());
  fd.set_numFds(3);
  golden(fd, "25 06 00", "08 0002 00000003 00");
  fd.set_fdSeqNum(7);
  fd.set_numFds(2);
  golden(fd, "16 0e 15 04 00", "0a 0001 0000000000000007 08 0002 00000002 00");

  QueueMetadata q;
  q.set_queueingTimeMs(5);
  golden(q, "15 0a 00", "08 0001 00000005 00");
  EXPECT_FALSE(q.__tarngen_is_empty());

  LoggingContext lc;
  lc.routingTarget_ref() = "x";
  // The absent field 3 makes routingTarget's delta 2: 28.
  golden(lc, "16 00 16 00 28 01 78 15 00 00");

  QuotaReportConfig quota;
  // The empty list is still written: 19, (0 << 4) | string 8 = 08.
  golden(quota, "16 00 19 08 00", "0a 0001 0000000000000000 0f 0002 0b 00000000 00");
  quota.reportingHierarchy_ref() = std::vector<std::string>{"a", "b"};
  golden(quota, "16 00 19 28 01 61 01 62 00");

  InteractionCreate owned(AllFieldsConstructor{}, 1, ConvertibleManagedStringView(std::string("n")));
  InteractionCreate borrowed(AllFieldsConstructor{}, 1, ConvertibleManagedStringView::borrow("n"));
  golden(owned, "16 02 18 01 6e 00");
  golden(borrowed, "16 02 18 01 6e 00");
  EXPECT_TRUE(owned == borrowed);
  EXPECT_FALSE(owned < borrowed || borrowed < owned);

  ClientMetadata cm;
  cm.otherMetadata_ref().ensure();
  golden(cm, "3b 00 00", "0d 0003 0b 0b 00000000 00");
  ClientMetadata agent;
  agent.agent_ref() = "a";
  golden(agent, "18 01 61 00");
  EXPECT_FALSE(cm == ClientMetadata());  // a present empty map is not an absent one
}

TEST(RpcMetadataGolden, ResponseMetadata) {
  golden(ResponseRpcMetadata(), "00", "00");
  EXPECT_TRUE(ResponseRpcMetadata().__tarngen_is_empty());

  ResponseRpcMetadata normal;
  normal.payloadMetadata_ref().ensure().set_responseMetadata(PayloadResponseMetadata());
  // payloadMetadata id 7: 7c; the union's member 1: 1c; the empty member,
  // the union and the record each end with 00. Binary: 0c 0007, 0c 0001.
  golden(normal, "7c 1c 00 00 00", "0c 0007 0c 0001 00 00 00");

  ResponseRpcMetadata emptyUnion;
  emptyUnion.payloadMetadata_ref().ensure();
  golden(emptyUnion, "7c 00 00", "0c 0007 00 00");

  ResponseRpcMetadata proxied;
  proxied.proxiedPayloadMetadata_ref().ensure();
  golden(proxied, "8c 00 00", "0c 0008 00 00");

  ResponseRpcMetadata chain;
  chain.frameworkMetadata_ref() = std::unique_ptr<drosk::IoChunk>();
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(chain)), "d80000");

  ResponseRpcMetadata full;
  full.otherMetadata_ref().ensure().try_emplace("k", "v");
  full.set_load(1);
  full.set_crc32c(2);
  full.set_compression(CompressionAlgorithm::ZLIB);
  full.payloadMetadata_ref().ensure().set_responseMetadata(PayloadResponseMetadata());
  full.proxiedPayloadMetadata_ref().ensure();
  full.set_streamId(3);
  full.queueMetadata_ref().ensure().set_queueingTimeMs(4);
  full.fdMetadata_ref().emplace();
  full.frameworkMetadata_ref() = drosk::IoChunk::copyBuffer("f", 1);
  full.checksum_ref().ensure();
  full.set_secondaryLoad(5);
  full.set_stopperMetric(6);
  full.set_grLoad(7);
  // Headers 3b 16 15 15 1c 1c 15 1c 2c 18 1c 16 16 16; each value zigzag.
  golden(full,
         "3b 01 88 016b 0176  16 02  15 04  15 02  1c 1c 00 00  1c 00  15 06  1c 15 08 00  2c 00"
         "  18 01 66  1c 15 00 16 00 16 00 00  16 0a  16 0c  16 0e  00");
}

TEST(RpcMetadataGolden, ExceptionMetadata) {
  golden(PayloadExceptionMetadataBase(), "00", "00");
  PayloadExceptionMetadataBase named;
  named.name_utf8_ref() = "E";
  golden(named, "18 01 45 00", "0b 0001 00000001 45 00");

  PayloadExceptionMetadata unknown;
  unknown.set_appUnknownException(
      PayloadAppUnknownExceptionMetadata(AllFieldsConstructor{}, classification({}, 2, {})));
  // Member 6: 6c; its classification: 1c; blame alone, delta 2: 25, zigzag
  // (2) = 04; three stops.
  golden(unknown, "6c 1c 25 04 00 00 00", "0c 0006 0c 0001 08 0002 00000002 00 00 00");

  ResponseRpcMetadata response;
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = "E";
  base.what_utf8_ref() = "w";
  base.metadata_ref() = unknown;
  response.payloadMetadata_ref().ensure().set_exceptionMetadata(base);
  // 7c, member 2 of PayloadMetadata: 2c, then the base record: 18 01 45,
  // 18 01 77, metadata 1c, the union above, the base's and the outer stops.
  golden(response, "7c 2c 18 01 45 18 01 77 1c 6c 1c 25 04 00 00 00 00 00 00");
  EXPECT_EQ(encodeRecord<CompactWireWriter>(response).size(), 19u);

  golden(classification(1, 1, 1), "15 02 15 02 15 02 00",
         "08 0001 00000001 08 0002 00000001 08 0003 00000001 00");
  golden(classification({}, {}, 1), "35 02 00");

  PayloadExceptionMetadata proxy;
  proxy.set_DEPRECATED_proxyException(PayloadProxyExceptionMetadata());
  golden(proxy, "2c 00 00");
  PayloadExceptionMetadata any;
  any.set_anyException(PayloadAnyExceptionMetadata());
  golden(any, "7c 00 00");
  // Empty members skip whatever fields they meet.
  EXPECT_TRUE((decodeRecord<CompactWireReader, PayloadExceptionMetadata>({bytesOfHex("7c 15 02 18 01 61 00 00")})) ==
              any);
}

TEST(RpcMetadataGolden, SetupMetadata) {
  RequestSetupMetadata setup;
  golden(setup, "00", "00");
  EXPECT_TRUE(setup.__tarngen_is_empty());

  setup.set_minVersion(8);
  setup.set_maxVersion(10);
  setup.clientMetadata_ref().ensure().agent_ref() = "RivetClientChannel";
  setup.clientMetadata_ref().ensure().hostname_ref() = "h";
  // minVersion id 3: 35, zigzag(8) = 10; maxVersion: 15 14; clientMetadata
  // id 9 after 4: 5c; agent 18 12 (18 bytes); hostname 18 01 68; stops.
  golden(setup, "35 10 15 14 5c 18 12" + hexBytes("RivetClientChannel") + "18 01 68 00 00");

  RequestSetupMetadata qos;
  qos.set_qosPolicyId(1);
  qos.clientMetadata_ref().ensure();
  // qosPolicyId id 11 first: b5 02; clientMetadata is declared after it, so
  // the long header 0c, zigzag(9) = 12.
  golden(qos, "b5 02 0c 12 00 00", "08 000b 00000001 0c 0009 00 00");
  // The same fields in ascending id order read back equal.
  checkReads<CompactWireReader>(bytesOfHex("9c 00 25 02 00"), qos);

  RequestSetupMetadata zero;
  zero.set_qosPolicyId(0);
  EXPECT_FALSE(zero == RequestSetupMetadata());

  NegotiationParameters np;
  np.set_compressionAlgos(18446744073709551615ull);
  // The 64 bits as the i64 -1: zigzag 01.
  golden(np, "16 01 00", "0a 0001 ffffffffffffffff 00");
  NegotiationParameters one;
  one.set_compressionAlgos(1);
  EXPECT_TRUE(one < np);

  SetupResponse sr;
  sr.set_version(40000);
  sr.set_briskSupported(true);
  sr.securityPolicy_ref().ensure().set_authWall(SecurityPolicyStatus::ENFORCED);
  // version: 15, zigzag(40000) = 80000 = 80 f1 04; brisk: 11; policy id 4
  // after 2: 2c, authWall alone: 25 04; stops.
  golden(sr, "15 80f104 11 2c 25 04 00 00");

  SecurityPolicy none, wall, auth;
  wall.set_authWall(SecurityPolicyStatus::ENABLED);
  auth.set_authorization(SecurityPolicyStatus::ENABLED);
  EXPECT_TRUE(none < wall);
  EXPECT_TRUE(wall < auth);
}

TEST(RpcMetadataGolden, ErrorAndStreamRecords) {
  ResponseRpcError overload;
  overload.name_utf8_ref() = "OVERLOAD";
  overload.what_utf8_ref() = "Exceeded ingress memory limit";
  overload.set_category(ResponseRpcErrorCategory::LOADSHEDDING);
  overload.set_code(ResponseRpcErrorCode::OVERLOAD);
  // 18 08 "OVERLOAD", 18 1d (29 bytes), category 15 04, code 15 02, stop.
  golden(overload, "18 08" + hexBytes("OVERLOAD") + "18 1d" + hexBytes("Exceeded ingress memory limit") +
                       "15 04 15 02 00");
  golden(ResponseRpcError(), "00", "00");
  ResponseRpcError load;
  load.set_load(1234);
  // id 5 alone: 56, zigzag(1234) = 2468 = a4 13.
  golden(load, "56 a413 00", "0a 0005 00000000000004d2 00");

  golden(StreamPayloadMetadata(), "00", "00");
  StreamRpcError err;
  err.set_code(StreamRpcErrorCode(7));
  // code id 4 alone: 45, zigzag(7) = 0e.
  golden(err, "45 0e 00", "08 0004 00000007 00");

  StreamPayloadMetadata item;
  item.set_compression(CompressionAlgorithm::ZLIB);
  item.otherMetadata_ref().ensure();
  item.payloadMetadata_ref().ensure();
  item.fdMetadata_ref().emplace();
  item.checksum_ref().ensure();
  // 15 02, 1b 00, 1c 00, 2c 00, 1c and the Checksum, stop.
  golden(item, "15 02 1b 00 1c 00 2c 00 1c 15 00 16 00 16 00 00 00");

  HeadersPayloadMetadata hpm;
  hpm.set_compression(CompressionAlgorithm::LZ4_MORE);
  // zigzag(200002) = 400004 = 84 b5 18.
  golden(hpm, "15 84b518 00", "08 0001 00030d42 00");
}

TEST(RpcMetadataGolden, PushMetadata) {
  golden(ServerPushMetadata(), "00", "00");
  golden(ClientPushMetadata(), "00", "00");
  ClientPushMetadata terminate;
  terminate.set_interactionTerminate(InteractionTerminate(AllFieldsConstructor{}, 5));
  golden(terminate, "1c 16 0a 00 00", "0c 0001 0a 0001 0000000000000005 00 00");

  ServerPushMetadata drain;
  DrainCompletePush d;
  d.set_drainCompleteCode(DrainCompleteCode::EXCEEDED_INGRESS_MEM_LIMIT);
  drain.set_drainCompletePush(d);
  golden(drain, "3c 15 02 00 00");

  StreamHeadersPush headers(AllFieldsConstructor{}, 0, HeadersPayloadContent());
  // Both fields written although zero and empty: 15 00, 1c 00, stop.
  golden(headers, "15 00 1c 00 00");
  ClientPushMetadata transport;
  transport.set_transportMetadataPush(TransportMetadataPush());
  golden(transport, "3c 00 00");

  // An InteractionTerminate read from a lone stop byte is not empty and
  // equals one set to 0.
  auto lone = decodeRecord<CompactWireReader, InteractionTerminate>({bytesOfHex("00")});
  EXPECT_FALSE(lone.__tarngen_is_empty());
  InteractionTerminate zero;
  zero.set_interactionId(0);
  EXPECT_TRUE(lone == zero);
}

TEST(RpcMetadataGolden, CompressionRecords) {
  golden(CompressionConfig(), "00", "00");
  CompressionConfig brisk;
  BriskCompressionCodecConfig less;
  less.set_levelPreset(BriskCompressionLevelPreset::LESS);
  brisk.codecConfig_ref().ensure().set_briskConfig(less);
  brisk.set_compressionSizeLimit(1024);
  // 1c, member 2: 2c, preset 15 02, stops; limit: 16, zigzag(1024) = 2048 =
  // 80 10; stop.
  golden(brisk, "1c 2c 15 02 00 00 16 8010 00",
         "0c 0001 0c 0002 08 0001 00000001 00 00 0a 0002 0000000000000400 00");

  CompressionConfig limit;
  limit.set_compressionSizeLimit(1);
  golden(limit, "26 02 00");

  CompressionConfig custom;
  CustomCompressionCodecConfig cc;
  cc.payload_ref() = "abc";
  custom.codecConfig_ref().ensure().set_customConfig(cc);
  golden(custom, "1c 3c 18 03 616263 00 00 00");

  CustomCompressionSetupRequest req;
  golden(req, "18 00 00", "0b 0001 00000000 00");
  req.compressorName_ref() = "abc";
  req.payload_ref() = std::string("\x01\x02", 2);
  golden(req, "18 03 616263 18 02 0102 00");
  CompressionSetupRequest setupReq;
  setupReq.set_custom(req);
  golden(setupReq, "1c 18 03 616263 18 02 0102 00 00");
  CompressionSetupResponse setupResp;
  setupResp.set_custom(CustomCompressionSetupResponse(AllFieldsConstructor{}, "abc", std::string("\x01\x02", 2)));
  EXPECT_EQ(encodeRecord<CompactWireWriter>(setupResp), encodeRecord<CompactWireWriter>(setupReq));
  golden(CompressionSetupRequest(), "00", "00");

  CustomCompressionSetupRequest unsetPayload, emptyPayload;
  emptyPayload.payload_ref() = "";
  EXPECT_FALSE(unsetPayload == emptyPayload);
  EXPECT_TRUE(unsetPayload < emptyPayload);
  // A record without field 1 equals one whose empty name was set, and
  // writes the name back.
  auto noName = decodeRecord<CompactWireReader, CustomCompressionSetupRequest>({bytesOfHex("00")});
  CustomCompressionSetupRequest named;
  named.compressorName_ref() = "";
  EXPECT_TRUE(noName == named);
  EXPECT_EQ(hexOf(encodeRecord<CompactWireWriter>(noName)), "180000");
}

}  // namespace
}  // namespace tarn::testing
