/*
 * Checks that a channel's defaults are merged into a request header by preprocessHeader, and that
 * errors and replies become the expected wire bytes. The merge tests configure a HeaderChannel,
 * pass it an RpcHeader and then read that header back, since the header is changed in place. The
 * byte tests either compare hex text directly or unwrap the envelope again and look at its kind,
 * method name and body. Tests that expect a log message capture stderr around the call that writes
 * it.
 */
#include <tarn/async/HeaderChannel.h>

#include <gtest/gtest.h>

#include <tarn/async/ErrorSerialization.h>
#include <tarn/transport/EnvelopeCodec.h>

namespace tarn {
namespace {

using transport::RpcHeader;
using transport::RpcTransform;

TEST(HeaderChannelTest, PersistentHeadersKeepTheRequestsOwnValue) {
  HeaderChannel channel;
  channel.setPersistentHeader("a", "1");
  channel.setPersistentHeader("b", "1");
  RpcHeader header;
  // Only "a" exists on both sides, so it shows which value wins, while "b" shows that a key
  // missing from the request is filled in from the channel.
  header.setHeader("a", "2");
  channel.preprocessHeader(header);
  ASSERT_TRUE(header.getWriteHeaders());
  EXPECT_EQ(header.getWriteHeaders()->at("a"), "2");
  EXPECT_EQ(header.getWriteHeaders()->at("b"), "1");

  // No persistent headers: the write headers stay absent.
  RpcHeader plain;
  HeaderChannel().preprocessHeader(plain);
  EXPECT_FALSE(plain.getWriteHeaders());
}

TEST(HeaderChannelTest, TransformsBecomeACompressionChoice) {
  // Each row gives the transforms set on a header and the codec expected afterwards. In "last
  // wins", ZLIB followed by BRISK must end as briskConfig. In "unsupported", a compression config
  // is still created, but its codec union stays at __EMPTY__. In "own config kept", the header
  // already holds zlib, so BRISK must not replace it.
  const struct {
    const char* name;
    std::vector<RpcTransform> transforms;
    bool hasConfig;
    CodecConfig::Type codec;
    bool logged;
  } rows[] = {
      {"last wins", {RpcTransform::ZLIB, RpcTransform::BRISK}, false, CodecConfig::Type::briskConfig, false},
      {"zlib", {RpcTransform::ZLIB}, false, CodecConfig::Type::zlibConfig, false},
      {"unsupported", {RpcTransform::LZ4}, false, CodecConfig::Type::__EMPTY__, true},
      {"own config kept", {RpcTransform::BRISK}, true, CodecConfig::Type::zlibConfig, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RpcHeader header;
    header.setWriteTransforms(r.transforms);
    if (r.hasConfig) {
      CompressionConfig own;
      CodecConfig zlib;
      zlib.set_zlibConfig({});
      own.codecConfig_ref() = std::move(zlib);
      header.setDesiredCompressionConfig(own);
    }
    // Only one stderr capture may be active at a time, so each pass has to collect its output
    // before the next one starts. No ASSERT stands between the two calls, because an early return
    // there would leave the capture open.
    testing::internal::CaptureStderr();
    HeaderChannel().preprocessHeader(header);
    const std::string err = testing::internal::GetCapturedStderr();
    // Comparing with r.logged checks both directions: LZ4 must be reported by its number, and the
    // other rows must not produce the message.
    EXPECT_EQ(err.find("Unsupported transform: 6") != std::string::npos, r.logged) << err;
    // The transforms are consumed in every row, even when they are unsupported or overruled by the
    // header's own config.
    EXPECT_TRUE(header.getWriteTransforms().empty());
    ASSERT_TRUE(header.getDesiredCompressionConfig());
    const CodecConfig* codec = header.getDesiredCompressionConfig()->get_codecConfig();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->getType(), r.codec);
  }
}

TEST(HeaderChannelTest, ChannelCompressionAndLoggingContext) {
  HeaderChannel channel;
  CompressionConfig config;
  CodecConfig brisk;
  brisk.set_briskConfig({});
  config.codecConfig_ref() = std::move(brisk);
  channel.setDesiredCompressionConfig(config);
  LoggingContext logging;
  logging.logSampleRatio_ref() = 5;
  channel.setLoggingContext(logging);

  RpcHeader header;
  LoggingContext own;
  // Unlike persistent headers, where the request's value wins, the logging context is overwritten
  // by the channel: the header starts with 1 and must end with 5.
  own.logSampleRatio_ref() = 1;
  header.setLoggingContext(own);
  // The channel's compression counts as the header's: the transform is
  // only cleared.
  header.setWriteTransforms({RpcTransform::ZLIB});
  channel.preprocessHeader(header);
  ASSERT_TRUE(header.getDesiredCompressionConfig());
  EXPECT_EQ(header.getDesiredCompressionConfig()->get_codecConfig()->getType(), CodecConfig::Type::briskConfig);
  EXPECT_TRUE(header.getWriteTransforms().empty());
  ASSERT_TRUE(header.loggingContext());
  EXPECT_EQ(header.loggingContext()->get_logSampleRatio(), 5);
}

TEST(HeaderChannelTest, HeaderMaps) {
  RpcHeader header;
  EXPECT_TRUE(header.getHeaders().empty());
  // Releasing from a header that has no read headers gives an empty map, and the header can still
  // be queried afterwards.
  EXPECT_TRUE(header.releaseHeaders().empty());
  EXPECT_TRUE(header.getHeaders().empty());
  header.setReadRpcTransform(RpcTransform::BRISK);
  // Recording the same read transform twice keeps a single entry.
  header.setReadRpcTransform(RpcTransform::BRISK);
  EXPECT_EQ(header.getReadTransforms().size(), 1u);
  header.mutableWriteHeaders()["k"] = "v";
  HeaderMap replaced;
  replaced["x"] = "y";
  // setHeaders replaces the whole write map instead of merging into it, so "k" is gone and one
  // entry is left.
  header.setHeaders(std::move(replaced));
  auto released = header.releaseWriteHeaders();
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(released.at("x"), "y");
  // After the release the write headers are absent again, not present and empty.
  EXPECT_FALSE(header.getWriteHeaders());
}

// The header's transforms are the runtime's one transform enumeration, whose
// names the enum traits know.
TEST(HeaderChannelTest, TransformsHaveTheirNames) {
  // Checked at compile time: a separate enum with the same values would not pass.
  static_assert(std::is_same_v<RpcTransform, ::tarn::RpcTransform>);
  RpcHeader header;
  header.setReadRpcTransform(RpcTransform::ZLIB);
  header.setReadRpcTransform(RpcTransform::BRISK);
  std::vector<std::string> names;
  for (RpcTransform t : header.getReadTransforms()) {
    std::string_view name;
    ASSERT_TRUE(RpcEnumTraits<RpcTransform>::findName(t, &name));
    names.emplace_back(name);
  }
  // The names come out in the order in which the transforms were recorded.
  EXPECT_EQ(names, (std::vector<std::string>{"ZLIB", "BRISK"}));
}

// A read header is set by a name given as a view: added when missing,
// replaced when there.
TEST(HeaderChannelTest, ReadHeaderByName) {
  RpcHeader header;
  const std::string text = "load=7";
  // The view covers only "load" and has no terminator after it; the next character is '='. Code
  // that read on to the terminating zero would store the key "load=7".
  const std::string_view name = std::string_view(text).substr(0, 4);
  header.setReadHeader(name, "7");
  header.setReadHeader(name, "8");
  header.setReadHeader(std::string_view("x"), "y");
  EXPECT_EQ(header.getHeaders().size(), 2u);
  EXPECT_EQ(header.getHeaders().at("load"), "8");
  EXPECT_EQ(header.getHeaders().at("x"), "y");
}

// The queue figures a response reports: absent until set, then present.
TEST(HeaderChannelTest, ProcessDelayAndServerQueueTimeout) {
  RpcHeader header;
  EXPECT_FALSE(header.getProcessDelay());
  EXPECT_FALSE(header.getServerQueueTimeout());
  header.setProcessDelay(std::chrono::milliseconds(12));
  header.setServerQueueTimeout(std::chrono::milliseconds(0));
  EXPECT_EQ(header.getProcessDelay(), std::chrono::milliseconds(12));
  // A timeout of zero is a set value. An empty optional would not compare equal to 0 ms, so this
  // tells the two apart.
  EXPECT_EQ(header.getServerQueueTimeout(), std::chrono::milliseconds(0));
}

// Returns "null" for a missing chain and an empty string for a chain without bytes, so a failed
// comparison shows which one it was. Bytes are read as unsigned char because a negative value
// would index outside the digit table; 0x18 gives "18".
std::string hex(const drosk::IoChunk* chain) {
  std::string out;
  if (!chain) return "null";
  for (unsigned char c : chain->to<std::string>()) {
    static const char* d = "0123456789abcdef";
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(HeaderChannelTest, ErrorStructBytes) {
  const RpcAppError error(RpcAppError::PROTOCOL_ERROR, "x");
  // Compact: field 1 string (0x18) of length 1, field 2 i32 (0x15) with
  // zigzag(7) = 14, stop.
  EXPECT_EQ(hex(serializeErrorStruct(2, error).get()), "180178150e00");
  // Binary: type 11, id 1, length 1, 'x'; type 8, id 2, 7; stop.
  EXPECT_EQ(hex(serializeErrorStruct(0, error).get()), "0b00010000000178" "08000200000007" "00");
  testing::internal::CaptureStderr();
  // A protocol id that is neither 0 nor 2 here gives a null buffer and a log line, so callers have
  // to check the result.
  EXPECT_EQ(serializeErrorStruct(1, error), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid protocol from client"), std::string::npos);
}

TEST(HeaderChannelTest, LegacyEnvelopedReplies) {
  const RpcAppError error(RpcAppError::UNKNOWN, "no");
  LegacyEnvelopedReply exception(2, 9, "m", error);
  auto unwrapped = EnvelopeCodec::unwrapEnvelope(std::move(exception.buffer));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->first.kind, MESSAGE_EXCEPTION);
  EXPECT_EQ(unwrapped->first.methodName, "m");
  // The envelope only wraps the error: what remains after unwrapping is byte for byte the bare
  // struct from serializeErrorStruct.
  EXPECT_EQ(hex(unwrapped->second.get()), hex(serializeErrorStruct(2, error).get()));

  // The length is given explicitly because a view built from the literal alone would end at the
  // zero byte and be empty. That single byte is the stop marker of a struct without fields.
  LegacyEnvelopedReply reply(0, "m", SerializedResponse{drosk::IoChunk::copyBuffer(std::string_view("\0", 1))});
  auto body = EnvelopeCodec::unwrapEnvelope(std::move(reply.buffer));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->first.protocolId, 0);
  EXPECT_EQ(body->first.kind, MESSAGE_REPLY);
  EXPECT_EQ(hex(body->second.get()), "00");

  // The capture only keeps the output out of the test log; its text is not checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(LegacyEnvelopedReply(4, "m", error).buffer, nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(HeaderChannelTest, FirstResponseHandlerEnvelopes) {
  LegacyResponseSerializationHandler handler(kCompactProtocolId, "subscribeToTrace");
  auto reply = EnvelopeCodec::unwrapEnvelope(handler.handleReply(drosk::IoChunk::copyBuffer(std::string_view("\0", 1))));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first.kind, MESSAGE_REPLY);
  EXPECT_EQ(reply->first.methodName, "subscribeToTrace");
  EXPECT_EQ(hex(reply->second.get()), "00");
  // The same handler also serves the exception after a reply, and its body equals the compact
  // bytes expected in ErrorStructBytes.
  auto error = EnvelopeCodec::unwrapEnvelope(handler.handleException(RpcAppError(RpcAppError::PROTOCOL_ERROR, "x")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first.kind, MESSAGE_EXCEPTION);
  EXPECT_EQ(hex(error->second.get()), "180178150e00");
}

TEST(HeaderChannelTest, TrustedServerExceptions) {
  // The numeric type and the textual code are independent values: a parsing error has type 7 but
  // code "28". Converting to an application error must keep the type.
  const struct {
    TrustedServerException e;
    std::int32_t type;
    const char* code;
  } rows[] = {
      {TrustedServerException::requestParsingError("p"), 7, "28"},
      {TrustedServerException::unimplementedMethodError("u"), 1, "31"},
      {TrustedServerException::appOverloadError("o"), 11, "22"},
      {TrustedServerException::badInteractionState("b"), 0, "0"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.appErrorType(), r.type);
    EXPECT_EQ(r.e.errorCode(), r.code);
    EXPECT_EQ(r.e.toApplicationError().getType(), r.type);
  }
}

}  // namespace
}  // namespace tarn
