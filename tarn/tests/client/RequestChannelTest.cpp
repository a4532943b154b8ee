#include <tarn/async/RequestChannel.h>

#include <future>
#include <thread>

#include <drosk/io/async/IoLoopThread.h>
#include <gtest/gtest.h>

namespace tarn {
namespace {

// Records where and with what each send arrived; drops the callback unless
// told to answer it.
class FakeChannel final : public RequestChannel {
 public:
  explicit FakeChannel(drosk::IoLoop* loop) : loop_(loop) {}
  using RequestChannel::sendRequestResponse;
  using RequestChannel::sendRequestStream;
  void sendRequestResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    thread = std::this_thread::get_id();
    timeout = options.getTimeout();
    name = method.name();
    if (answer) callback.release()->onResponse(ClientReplyState());
  }
  void sendRequestStream(const RpcOptions&, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                         StreamClientCallback* callback, FrameworkMetadataPtr) override {
    thread = std::this_thread::get_id();
    callback->onFirstResponseError(drosk::exception_holder(std::runtime_error("refused")));
  }
  drosk::IoLoop* getIoLoop() const override { return loop_; }
  std::uint16_t getProtocolId() override { return 2; }
  InteractionId registerInteraction(std::string, std::int64_t id) override { return createInteractionId(id); }

  std::thread::id thread;
  std::uint32_t timeout = 0;
  std::string name;
  bool answer = false;

 private:
  drosk::IoLoop* loop_;
};

class CountingCallback final : public RequestClientCallback {
 public:
  void onResponse(ClientReplyState&&) noexcept override { ++responses; }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    ++errors;
    lastError = ew.what().toStdString();
  }
  std::atomic<int> responses{0}, errors{0};
  std::string lastError;
};

class CountingStreamCallback final : public StreamClientCallback {
 public:
  void onFirstResponseError(drosk::exception_holder ew) override {
    ++errors;
    lastError = ew.what().toStdString();
  }
  int errors = 0;
  std::string lastError;
};

const MethodMetadata::Data kHeartbeat("heartbeat", 0, "example.org/tessarine_tarn/TessarineService", 0, "");

TEST(RequestChannelTest, SendsWithoutALoopOrOnItRunInline) {
  CountingCallback cb;
  FakeChannel noLoop(nullptr);
  noLoop.answer = true;
  noLoop.sendRequestResponseAsync(RpcOptions().setTimeout(5), MethodMetadata::from_static(&kHeartbeat), {}, nullptr,
                                  RequestClientCallback::Ptr(&cb), nullptr);
  EXPECT_EQ(noLoop.thread, std::this_thread::get_id());
  EXPECT_EQ(noLoop.timeout, 5u);
  EXPECT_EQ(noLoop.name, "heartbeat");
  EXPECT_EQ(cb.responses, 1);

  drosk::ScopedIoLoopThread loop;
  FakeChannel onLoop(loop.getIoLoop());
  onLoop.answer = true;
  loop.getIoLoop()->runInIoLoopThreadAndWait([&] {
    onLoop.sendRequestResponseAsync(RpcOptions(), MethodMetadata::from_static(&kHeartbeat), {}, nullptr,
                                    RequestClientCallback::Ptr(&cb), nullptr);
    // Done before the call returned.
    EXPECT_EQ(cb.responses, 2);
  });
  EXPECT_EQ(onLoop.thread, loop.getThreadId());
}

TEST(RequestChannelTest, ForeignThreadSendHopsWithACopyOfTheOptions) {
  drosk::ScopedIoLoopThread loop;
  FakeChannel channel(loop.getIoLoop());
  CountingCallback cb;
  RpcOptions options;
  options.setTimeout(60000);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  loop.getIoLoop()->runInIoLoopThread([opened] { opened.wait(); });
  channel.sendRequestResponseAsync(options, MethodMetadata::from_static(&kHeartbeat), {}, nullptr,
                                   RequestClientCallback::Ptr(&cb), nullptr);
  options.setTimeout(1);  // after the call: the request keeps its own copy
  gate.set_value();
  loop.getIoLoop()->runInIoLoopThreadAndWait([] {});
  EXPECT_EQ(channel.thread, loop.getThreadId());
  EXPECT_EQ(channel.timeout, 60000u);
  // The channel dropped the callback: completed once, as detached.
  EXPECT_EQ(cb.responses, 0);
  EXPECT_EQ(cb.errors, 1);
  EXPECT_EQ(cb.lastError, "std::logic_error: Request callback detached");
}

TEST(RequestChannelTest, StreamSendsReachTheChannelOrFailTheirCallback) {
  drosk::ScopedIoLoopThread loop;
  FakeChannel channel(loop.getIoLoop());
  CountingStreamCallback cb;
  channel.sendRequestStreamAsync(RpcOptions(), MethodMetadata::from_static(&kHeartbeat), {}, nullptr, &cb, nullptr);
  loop.getIoLoop()->runInIoLoopThreadAndWait([] {});
  EXPECT_EQ(channel.thread, loop.getThreadId());
  EXPECT_EQ(cb.errors, 1);
  EXPECT_EQ(cb.lastError, "std::runtime_error: refused");

  // A queued send that is destroyed unrun fails the stream's callback.
  CountingStreamCallback dropped;
  {
    auto task = [pending = detail::PendingStreamCallback(&dropped)]() mutable { (void)pending; };
    drosk::Function<void()> queued(std::move(task));
  }
  EXPECT_EQ(dropped.errors, 1);
  EXPECT_EQ(dropped.lastError, "std::logic_error: Request callback detached");
}

TEST(RequestChannelTest, InteractionIdsAndSamplingRate) {
  FakeChannel a(nullptr), b(nullptr);
  EXPECT_EQ(a.getChecksumSamplingRate(), 0u);
  InteractionId first = a.createInteraction("one");
  InteractionId second = b.createInteraction("two");
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 2);
  InteractionId moved = std::move(first);
  EXPECT_EQ(first.value(), 0);
  EXPECT_EQ(moved.value(), 1);
}

}  // namespace
}  // namespace tarn
