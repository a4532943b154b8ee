/*
 * Checks the stream payload types with their real metadata records: a headers payload turned into
 * a stream item, a bridge that carries items to a subscriber, and the methods a server callback
 * inherits. In the bridge test the first response hands over the bridge handle, the client stream
 * is built on that handle, and only then do the transport's calls follow. Its executor runs each
 * function inside add, so the results can be checked right after the last call.
 */
#include <tarn/async/StreamPayloads.h>
#include <tarn/async/StreamCallbacks.h>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(StreamPayloadsTest, HeadersBecomeADatalessItem) {
  HeadersPayloadContent content;
  HeaderMap headers;
  headers["k"] = "v";
  content.otherMetadata_ref() = headers;
  HeadersPayload with(std::move(content));
  with.metadata.compression_ref() = CompressionAlgorithm::ZLIB;
  StreamPayload item = headersToStreamPayload(std::move(with));
  EXPECT_EQ(item.payload, nullptr);
  ASSERT_NE(item.metadata.get_otherMetadata(), nullptr);
  EXPECT_EQ(item.metadata.get_otherMetadata()->at(std::string("k")), "v");
  EXPECT_EQ(*item.metadata.get_compression(), CompressionAlgorithm::ZLIB);
  EXPECT_TRUE(item.fds.empty());

  // Fields that were not set stay absent: the conversion adds no empty map and no default
  // compression.
  StreamPayload bare = headersToStreamPayload(HeadersPayload(HeadersPayloadContent()));
  EXPECT_EQ(bare.metadata.get_otherMetadata(), nullptr);
  EXPECT_EQ(bare.metadata.get_compression(), nullptr);
}

// The bridge over the real records: a header dropped by the consumer, an
// item decoded, then the end.
TEST(StreamPayloadsTest, BridgeOverTheRecords) {
  struct Catcher : detail::FirstResponseClientCallback<RpcStreamPayloads> {
    void onFirstResponse(FirstResponsePayload&&, BridgePtr b) override { bridge = std::move(b); }
    void onFirstResponseError(drosk::exception_holder) override {}
    BridgePtr bridge;
  } catcher;
  struct NoCredits : StreamServerCallbackBase {
    bool onStreamRequestN(std::int32_t) override { return true; }
    void onStreamCancel() override {}
  } server;
  struct Inline : drosk::Executor {
    void add(Func f) override { f(); }
  } inlineExecutor;
  drosk::IoLoop loop;
  auto* bridge = detail::StreamReceiveBridge::create(&catcher);
  bridge->onFirstResponse(FirstResponsePayload(nullptr, ResponseRpcMetadata()), &loop, &server);
  ClientChunkStream<std::string> stream(
      std::move(catcher.bridge),
      [](drosk::Try<StreamPayload>&& t) {
        // The exception is tested first because value() needs a value. The payload is dereferenced
        // without a null check, so a headers item, whose payload is null, must be dropped before
        // it gets here.
        return t.hasException() ? drosk::Try<std::string>(std::move(t.exception()))
                                : drosk::Try<std::string>(t.value().payload->to<std::string>());
      },
      BufferOptions());
  std::vector<std::string> seen;
  // Whatever carries no value is recorded as "end", so an error would look the same as a normal
  // completion here.
  auto sub = std::move(stream).subscribeWithTryCallback(&inlineExecutor, [&](drosk::Try<std::string>&& t) {
    seen.push_back(t.hasValue() ? t.value() : "end");
  });
  bridge->onStreamHeaders(HeadersPayload(HeadersPayloadContent()));
  bridge->onStreamNext(StreamPayload(drosk::IoChunk::copyBuffer("item"), StreamPayloadMetadata()));
  bridge->onStreamComplete();
  // The headers push leaves no entry of its own between the item and the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"item", "end"}));
  EXPECT_TRUE(sub.finished());
  sub.detach();
}

TEST(StreamPayloadsTest, ServerCallbackDefaults) {
  struct Server final : StreamServerCallback {
    bool onStreamRequestN(std::int32_t) override { return true; }
    void onStreamCancel() override {}
    void resetClientCallback(TransportStreamClientCallback&) override {}
  } server;
  EXPECT_TRUE(server.onSinkHeaders(HeadersPayload(HeadersPayloadContent())));
  server.pauseStream();
  server.resumeStream();
}

}  // namespace
}  // namespace tarn
