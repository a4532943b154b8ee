// The RPC metadata records read back from SimpleJSON: what the writer puts
// out reads to the same record (over chains cut anywhere), documents written
// by another JSON library read by field name with unknown members skipped,
// and bad text is a protocol error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"

namespace tarn::testing {
namespace {

using protocol::RpcProtocolError;

// Reads the text as a single buffer and lets the reader's exceptions through, which the tests for
// bad text rely on. It does not ask how many bytes were consumed.
template <class T>
T readJson(const std::string& text) {
  return decodeRecord<SimpleJSONWireReader, T>({text});
}

// The record written in SimpleJSON reads back equal, whole and cut into two
// buffers at every byte (with an empty buffer between).
template <class T>
void roundTrip(const T& value) {
  // The text is written once, so all the reads below work on the same bytes and a difference
  // between them comes from how the buffers are cut.
  const std::string text = encodeRecord<SimpleJSONWireWriter>(value);
  SCOPED_TRACE(text);
  std::size_t consumed = 0;
  const T once = decodeRecord<SimpleJSONWireReader, T>({text}, &consumed);
  EXPECT_TRUE(once == value);
  // The reader has to stop exactly at the end of the record, with nothing left over.
  EXPECT_EQ(consumed, text.size());
  // The cut runs from 0 up to and including the size, so the first and last rounds put an empty
  // buffer at the very front or back. A text of two characters gets three rounds, with cuts at 0,
  // 1 and 2.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const T back = decodeRecord<SimpleJSONWireReader, T>({text.substr(0, cut), "", text.substr(cut)});
    if (!(back == value)) {
      // Stops at the first bad cut, since one fault would often repeat at many of the following
      // positions.
      ADD_FAILURE() << "differs when cut at " << cut;
      return;
    }
  }
}

// Builds a request whose values sit at the edges of what JSON has to carry: integer limits,
// negative numbers, empty strings, characters that need escapes and raw bytes.
RequestRpcMetadata fullRequest() {
  RequestRpcMetadata m;
  m.set_protocol(ProtocolId::COMPACT);
  m.name_ref() = ConvertibleManagedStringView("subscribeToTrace");
  m.set_kind(RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE);
  m.set_clientTimeoutMs(-7);
  m.set_queueTimeoutMs(2147483647);
  m.set_priority(RpcPriority(3));
  m.otherMetadata_ref().ensure();
  m.otherMetadata_ref()->emplace("client", "desktop");
  // The key holds a quote, a backslash and a newline, which JSON must escape. The value is given
  // its length, 10, because it has a zero byte in the middle that would otherwise end it.
  m.otherMetadata_ref()->emplace("quote \" and \\ and \n", std::string("nul \0 byte", 10));
  m.otherMetadata_ref()->emplace("", "");
  m.set_crc32c(-1);
  m.loadMetric_ref() = std::string("cpu");
  m.set_compression(CompressionAlgorithm(200001));
  CompressionConfig cc;
  ZlibCompressionCodecConfig zlib;
  zlib.set_levelPreset(ZlibCompressionLevelPreset(2));
  CodecConfig codec;
  codec.set_zlibConfig(zlib);
  cc.codecConfig_ref() = codec;
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 without
  // its sign does not fit a long long.
  cc.set_compressionSizeLimit(-9223372036854775807LL - 1);
  m.compressionConfig_ref() = cc;
  m.set_interactionId(9223372036854775807LL);
  InteractionCreate create;
  create.set_interactionId(41);
  create.interactionName_ref() = ConvertibleManagedStringView("Session");
  m.interactionCreate_ref() = create;
  // Mixes plain letters with UTF-8 characters of two and four bytes.
  m.clientId_ref() = std::string("\xc3\xa9t\xc3\xa9 \xf0\x9f\x9a\x80");
  // Binary fields travel as base64, so bytes that are no valid text can be used. Nine bytes make
  // three full groups of three, thus 12 characters without padding.
  m.frameworkMetadata_ref() = drosk::IoChunk::copyBuffer(std::string("\x00\x01\xfe\xff bytes", 9));
  FdMetadata fds;
  fds.set_fdSeqNum(-1);
  fds.set_numFds(3);
  m.fdMetadata_ref().emplace() = fds;
  LoggingContext logging;
  logging.set_logSampleRatio(5);
  logging.requestId_ref() = std::string("r-1");
  m.loggingContext_ref() = logging;
  // Present but empty, unlike the fields that are left unset.
  m.tenantId_ref() = std::string();
  Checksum checksum;
  checksum.set_algorithm(ChecksumAlgorithm::XXH3_64);
  checksum.set_checksum(-123456789012345LL);
  checksum.set_salt(77);
  m.checksum_ref() = checksum;
  m.set_checksumResponse(true);
  QuotaReportConfig quota;
  quota.set_backendId(12);
  quota.reportingHierarchy_ref() = std::vector<std::string>{"a", "", "c"};
  m.quotaReportConfig_ref() = quota;
  return m;
}

// Builds a response whose nested records are filled from the inside out: the classification goes
// into the unknown exception, that into the exception union, that into the base record and that
// into the payload union. Each is complete before it is set into the one around it.
ResponseRpcMetadata fullResponse() {
  ResponseRpcMetadata m;
  m.otherMetadata_ref().ensure().emplace("uex", "Busy");
  m.set_load(-1);
  m.set_compression(CompressionAlgorithm::ZLIB);
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = std::string("Busy");
  base.what_utf8_ref() = std::string("try \"later\"\t");
  PayloadExceptionMetadata kind;
  PayloadAppUnknownExceptionMetadata unknown;
  ErrorClassification classification;
  classification.set_kind(ErrorKind(1));
  classification.set_blame(ErrorBlame(2));
  unknown.errorClassification_ref() = classification;
  kind.set_appUnknownException(unknown);
  base.metadata_ref() = kind;
  PayloadMetadata pm;
  pm.set_exceptionMetadata(base);
  m.payloadMetadata_ref() = pm;
  m.proxiedPayloadMetadata_ref() = ProxiedPayloadMetadata();
  m.set_streamId(5);
  QueueMetadata queue;
  queue.set_queueingTimeMs(3);
  m.queueMetadata_ref() = queue;
  // An empty chain rather than a null pointer. The golden test shows for the compact protocol that
  // a null chain is written as an empty binary and read back as a non-null chain, which does not
  // compare equal, so null would not suit a round trip.
  m.frameworkMetadata_ref() = drosk::IoChunk::create(0);
  m.set_grLoad(1);
  return m;
}

RequestSetupMetadata fullSetup() {
  RequestSetupMetadata m;
  m.opaque_ref().ensure();
  // The length keeps the trailing zero byte. The keys go in as "z" and then "a", although the map
  // iterates in sorted order.
  m.opaque_ref()->insert({"z", std::string("\xff\x00", 2)});
  m.opaque_ref()->insert({"a", std::string()});
  m.set_interfaceKind(InterfaceKind(1));
  m.set_minVersion(8);
  m.set_maxVersion(10);
  ClientMetadata client;
  client.agent_ref() = std::string("RivetClientChannel.cpp");
  client.hostname_ref() = std::string("host");
  client.otherMetadata_ref().ensure().emplace("k", "v");
  m.clientMetadata_ref() = client;
  // A field set to false is present, which differs from one that was never set.
  m.set_encodeMetadataUsingBinary(false);
  CompressionSetupRequest compression;
  CustomCompressionSetupRequest custom;
  custom.compressorName_ref() = std::string("mine");
  custom.payload_ref() = std::string("\x01\x02\x03", 3);
  compression.set_custom(custom);
  m.compressionSetupRequest_ref() = compression;
  return m;
}

TEST(RpcMetadataJsonRead, RecordsReadBackWhatTheWriterWrote) {
  roundTrip(RequestRpcMetadata());
  roundTrip(fullRequest());
  roundTrip(fullResponse());
  roundTrip(fullSetup());

  StreamPayloadMetadata item;
  item.set_compression(CompressionAlgorithm(-5));  // undeclared numbers are kept
  item.otherMetadata_ref().ensure();              // present and empty
  PayloadMetadata response;
  response.set_responseMetadata(PayloadResponseMetadata());
  item.payloadMetadata_ref() = response;
  roundTrip(item);

  ServerPushMetadata push;
  SetupResponse setup;
  setup.set_version(10);
  setup.set_briskSupported(true);
  CompressionSetupResponse answer;
  answer.set_custom(CustomCompressionSetupResponse(AllFieldsConstructor{}, "abc", std::string("\x01\x02", 2)));
  setup.compressionSetupResponse_ref() = answer;
  push.set_setupResponse(setup);
  roundTrip(push);

  ClientPushMetadata clientPush;
  StreamHeadersPush headers;
  headers.set_streamId(-3);
  HeadersPayloadContent content;
  content.otherMetadata_ref().ensure().emplace("h", "1");
  headers.headersPayloadContent_ref() = content;
  clientPush.set_streamHeadersPush(headers);
  roundTrip(clientPush);
  roundTrip(ClientPushMetadata());  // the empty union

  ResponseRpcError error;
  error.what_utf8_ref() = std::string("busy");
  error.set_code(ResponseRpcErrorCode::OVERLOAD);
  // Zero is set explicitly, so the field is present and has to be written.
  error.set_load(0);
  roundTrip(error);
  StreamRpcError streamError;
  streamError.set_code(StreamRpcErrorCode(4));
  roundTrip(streamError);
}

// Documents built with nlohmann-json: members in any order, with whitespace
// between tokens, null members, and members this system does not know (of
// every JSON shape) skipped whole.
TEST(RpcMetadataJsonRead, DocumentsFromAnotherWriter) {
  using nlohmann::json;
  // nlohmann turns a braced list of pairs that start with strings into an object, hence the
  // explicit json::array for real arrays. It also sorts object keys, so the text does not follow
  // the order below: "checksum", field 25, comes before "protocol", field 1, and "unknownNested"
  // comes last.
  json doc = {
      {"unknownNested", {{"a", json::array({1, json::object({{"b", json::array()}}), "x", nullptr, true})}}},
      {"clientTimeoutMs", 60000},
      {"name", "heartbeat"},
      {"kind", 0},
      {"tenantId", nullptr},
      {"otherMetadata", {{"b", "2"}, {"a", "1"}}},
      {"checksum", {{"salt", -4}, {"algorithm", 2}, {"checksum", 9}, {"extra", 1.5e300}}},
      {"protocol", 2},
      {"frameworkMetadata", "AAH+/w"},  // base64 without padding
      {"compressionConfig", {{"codecConfig", {{"briskConfig", {{"levelPreset", 1}}}}}}},
      {"checksumResponse", false},
  };
  // An indent of -1 gives one line without spaces; 2 gives line breaks and indentation, which the
  // reader must skip between tokens.
  for (int indent : {-1, 2}) {
    const std::string text = doc.dump(indent);
    SCOPED_TRACE(text);
    const auto m = readJson<RequestRpcMetadata>(text);
    EXPECT_EQ(std::string(m.get_name()->view()), "heartbeat");
    EXPECT_EQ(*m.get_clientTimeoutMs(), 60000);
    EXPECT_EQ(*m.get_kind(), RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE);
    EXPECT_EQ(*m.get_protocol(), ProtocolId::COMPACT);
    // A null member reads as an absent field, not as an empty string.
    EXPECT_EQ(m.get_tenantId(), nullptr);
    ASSERT_NE(m.get_otherMetadata(), nullptr);
    EXPECT_EQ(m.get_otherMetadata()->size(), 2u);
    EXPECT_EQ(m.get_otherMetadata()->at("a"), "1");
    ASSERT_NE(m.get_checksum(), nullptr);
    EXPECT_EQ(m.get_checksum()->get_algorithm(), ChecksumAlgorithm(2));
    EXPECT_EQ(m.get_checksum()->get_salt(), -4);
    EXPECT_EQ(m.get_checksum()->get_checksum(), 9);
    ASSERT_NE(m.get_frameworkMetadata(), nullptr);
    // Six base64 characters carry 36 bits: four bytes and four spare bits. With padding the text
    // would have eight characters. The expected string needs its length because its first byte is
    // zero.
    EXPECT_EQ((*m.get_frameworkMetadata())->to<std::string>(), std::string("\x00\x01\xfe\xff", 4));
    const CodecConfig* codec = m.get_compressionConfig()->get_codecConfig();
    ASSERT_NE(codec, nullptr);
    ASSERT_EQ(codec->getType(), CodecConfig::Type::briskConfig);
    EXPECT_EQ(*codec->get_briskConfig().get_levelPreset(), BriskCompressionLevelPreset(1));
    EXPECT_FALSE(*m.get_checksumResponse());
  }

  // A union by its member's name; an unknown member leaves it empty.
  json push = {{"streamHeadersPush", {{"streamId", 7}, {"headersPayloadContent", {{"otherMetadata", {{"k", "v"}}}}}}}};
  const auto server = readJson<ServerPushMetadata>(push.dump(1));
  ASSERT_EQ(server.getType(), ServerPushMetadata::Type::streamHeadersPush);
  EXPECT_EQ(*server.get_streamHeadersPush().get_streamId(), 7);
  EXPECT_EQ(readJson<ServerPushMetadata>(R"({"fromTheFuture":{"x":[1,2]}})").getType(),
            ServerPushMetadata::Type::__EMPTY__);

  // A repeated member or map key: the last value stands, in hash and
  // sorted maps alike.
  const auto error = readJson<ResponseRpcError>(R"({"what_utf8":"a","load":1,"what_utf8":"b"})");
  EXPECT_EQ(*error.get_what_utf8(), "b");
  const auto content = readJson<HeadersPayloadContent>(R"({"otherMetadata":{"k":"first","j":"x","k":"second"}})");
  ASSERT_EQ(content.get_otherMetadata()->size(), 2u);
  EXPECT_EQ(content.get_otherMetadata()->at("k"), "second");
  // The values are base64 of the single bytes 2, 1 and 3. The repeated "b" is parted by "a", so
  // the keys arrive unsorted, and the later 3 must replace the 2.
  const auto setup = readJson<RequestSetupMetadata>(R"({"opaque":{"b":"Ag==","a":"AQ==","b":"Aw=="}})");
  ASSERT_EQ(setup.get_opaque()->size(), 2u);
  EXPECT_EQ(setup.get_opaque()->begin()->first, "a");
  EXPECT_EQ(setup.get_opaque()->find("b")->second, std::string("\x03"));
  // Here the equal keys stand side by side, so the last value must also win when no other key
  // comes between them.
  const auto sortedRun = readJson<RequestSetupMetadata>(R"({"opaque":{"a":"AQ==","a":"Ag==","a":"Aw=="}})");
  ASSERT_EQ(sortedRun.get_opaque()->size(), 1u);
  EXPECT_EQ(sortedRun.get_opaque()->begin()->second, std::string("\x03"));
}

// Text that does not make the record: a protocol error (or, for text cut
// short, the cursor's underflow), never a crash and never a partial success.
TEST(RpcMetadataJsonRead, BadTextIsAProtocolError) {
  // Numbers are strict: a quoted 60000, the exponent form 1e3 and 4294967296, which is 2^32 and
  // too large for 32 bits, are all refused. Booleans and numbers do not stand in for each other.
  // Members that are skipped must still be well formed, so a list closed by a brace and the cut
  // word "tru" fail as well.
  const char* cases[] = {
      "",
      "{",
      "[]",
      "{\"name\":}",
      "{\"name\":\"unterminated}",
      "{\"clientTimeoutMs\":\"60000\"}",
      "{\"clientTimeoutMs\":1e3}",
      "{\"clientTimeoutMs\":4294967296}",
      "{\"kind\":true}",
      "{\"checksumResponse\":1}",
      "{\"otherMetadata\":[\"a\"]}",
      "{\"otherMetadata\":{\"a\":1}}",
      "{\"otherMetadata\":{\"a\":\"1\"",
      "{\"checksum\":{\"salt\":1,}}",
      "{\"frameworkMetadata\":\"not base64!\"}",
      "{\"interactionCreate\":[]}",
      "{\"unknown\":[1,2}",
      "{\"unknown\":tru}",
      "{\"name\":\"a\" \"kind\":0}",
      "{\"name\":\"\\u12\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The handler for std::exception has to stay last: placed earlier it would also take the
    // out_of_range that is allowed for text cut short.
    try {
      // The record itself is dropped; what counts is that the call does not return.
      readJson<RequestRpcMetadata>(text);
      ADD_FAILURE() << "read without error";
    } catch (const RpcProtocolError&) {
    } catch (const std::out_of_range& e) {
      // Text that ends inside a token: the cursor's underflow.
      EXPECT_STREQ(e.what(), "underflow");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a protocol error: " << e.what();
    }
  }
}

TEST(RpcMetadataJsonRead, NestingPastTheDepthLimitIsRefused) {
  // The brackets sit under an unknown member, so the limit has to hold while skipping too. They
  // are never closed: a reader without a limit would run to the end of the text and report an
  // underflow, or exhaust the stack if it recursed. Expecting RpcProtocolError therefore shows
  // that the depth check stops it first.
  std::string deep = "{\"unknown\":";
  for (int i = 0; i < 100000; ++i) deep += '[';
  EXPECT_THROW(readJson<RequestRpcMetadata>(deep), RpcProtocolError);
}

}  // namespace
}  // namespace tarn::testing
