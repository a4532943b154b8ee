// The metadata records in SimpleJSON: what the writer puts out parses as
// JSON with the field names as keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tarn/RequestMetadata.h>
#include <tarn/protocol/SimpleJSONProtocol.h>
#include <tarn/rpc_metadata/RpcMetadata.h>

#include "../RecordTestUtil.h"

namespace tarn {
namespace {

// Has static storage, so the pointer handed to from_static stays valid for the whole test run.
const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified,
                                      "example.org/tessarine_tarn/TessarineService", InteractionMethodPosition::None,
                                      "");

template <class T>
void writeJson(const T& value, nlohmann::json* parsed) {
  // The parser throws on malformed text, which fails the calling test. On success the old content
  // of *parsed is replaced, so one json object can be used for several records.
  const std::string text = testing::encodeRecord<SimpleJSONWireWriter>(value);
  *parsed = nlohmann::json::parse(text);
}

TEST(MetadataJsonTest, HeartbeatRequestMetadata) {
  transport::RpcHeader header;
  header.setHeader("client", "desktop");
  auto md = detail::makeRequestRpcMetadata(RpcOptions(), RpcKind(0), MethodMetadata::from_static(&kHeartbeat), 60000,
                                           {}, false, 0, header, nullptr, false);
  nlohmann::json j;
  writeJson(md, &j);
  // Indexing a missing key on a non-const json object inserts null, so an omitted field shows up
  // as a failed comparison, not as an exception.
  EXPECT_EQ(j["protocol"], 2);
  EXPECT_EQ(j["name"], "heartbeat");
  EXPECT_EQ(j["kind"], 0);
  EXPECT_EQ(j["clientTimeoutMs"], 60000);
  // The write header set above has to travel through makeRequestRpcMetadata into the otherMetadata
  // map.
  EXPECT_EQ(j["otherMetadata"]["client"], "desktop");
}

TEST(MetadataJsonTest, ResponseAndStreamMetadata) {
  ResponseRpcMetadata response;
  response.load_ref() = 17;
  PayloadExceptionMetadataBase base;
  // The quotes and the newline have to be escaped by the writer, since neither may appear raw
  // inside a JSON string.
  base.what_utf8_ref() = std::string("boom \"quoted\"\n");
  PayloadExceptionMetadata kind;
  kind.set_appUnknownException({});
  base.metadata_ref() = std::move(kind);
  PayloadMetadata pm;
  // The union is written under the name of its set member, which adds the exceptionMetadata level
  // to the path checked below.
  pm.set_exceptionMetadata(std::move(base));
  response.payloadMetadata_ref() = std::move(pm);
  nlohmann::json j;
  writeJson(response, &j);
  EXPECT_EQ(j["load"], 17);
  EXPECT_EQ(j["payloadMetadata"]["exceptionMetadata"]["what_utf8"], "boom \"quoted\"\n");

  StreamPayloadMetadata item;
  item.compression_ref() = CompressionAlgorithm::ZLIB_LESS;
  writeJson(item, &j);
  // Enum values are written as numbers, not as names.
  EXPECT_EQ(j["compression"], 100000);
}

}  // namespace
}  // namespace tarn
