// The generated client of TessarineService: every call form against the
// Node stand-in of the service over a Rivet channel on an event-base thread
// of its own, the stream errors as the caller sees them, the client
// interceptors around each call, and the request bytes of each method.
#include "TessarineNative/service/RivetDeviceClient.h"

#include "ServiceStandin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "drosk/io/async/IoLoopThread.h"
#include "tarn/RpcAppError.h"
#include "tarn/async/ClientInterceptorBase.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using TessarineTarn::VideoPacket;

// ---- interceptors ------------------------------------------------------------------

// Sees every call of every client in this process; fails the requests of
// the method named in failMethod.
class RecordingInterceptor final : public tarn::ClientInterceptorBase {
 public:
  std::string getName() const override { return "recording"; }
  void internal_onRequest(RequestInfo info) override {
    std::string line = "request " + std::string(info.methodName);
    if (info.arguments.tryGet<std::tuple<>>()) line += " ()";
    if (auto* trace = info.arguments.tryGet<std::tuple<const std::string&>>()) line += " (" + std::get<0>(*trace) + ")";
    if (auto* video = info.arguments.tryGet<std::tuple<std::int16_t&, std::int16_t&, std::int32_t&>>()) {
      line += " (" + std::to_string(std::get<0>(*video)) + "," + std::to_string(std::get<1>(*video)) + "," +
              std::to_string(std::get<2>(*video)) + ")";
    }
    add(line);
    std::lock_guard lock(mutex);
    if (info.methodName == failMethod) throw std::runtime_error("refused by interceptor");
  }
  void internal_onResponse(ResponseInfo info) override {
    add("response " + std::string(info.methodName) + (info.exception ? " error" : " ok"));
  }

  void add(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }
  void failRequestsOf(std::string method) {
    std::lock_guard lock(mutex);
    failMethod = std::move(method);
  }

  std::mutex mutex;
  std::vector<std::string> log;
  std::string failMethod;
};

RecordingInterceptor& interceptor() {
  static const std::shared_ptr<RecordingInterceptor> instance = [] {
    auto made = std::make_shared<RecordingInterceptor>();
    tarn::runtime::InitOptions options;
    options.clientInterceptors = std::make_shared<tarn::ClientInterceptorList>();
    options.clientInterceptors->push_back(made);
    tarn::runtime::init(std::move(options));
    return made;
  }();
  return *instance;
}

// ---- waiting on futures and streams ----------------------------------------------

template <class T>
drosk::Try<T> await(drosk::IoLoop& loop, drosk::BareFuture<T> future) {
  auto done = std::make_shared<std::promise<drosk::Try<T>>>();
  auto got = done->get_future();
  // Continued and dropped on the loop's thread, where the reply completes
  // it.
  loop.runInIoLoopThreadAndWait([&] {
    std::move(future).via(&loop).thenTryInline(
        [done](drosk::Executor::KeepAlive, drosk::Try<T>&& result) { done->set_value(std::move(result)); });
  });
  if (got.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return drosk::Try<T>(drosk::exception_holder(std::runtime_error("no reply")));
  }
  return got.get();
}

// Every item of a stream, and how it ended (empty for its normal end).
template <class T>
struct Drained {
  std::vector<T> items;
  drosk::exception_holder end;
};

template <class T>
Drained<T> drain(drosk::IoLoop& loop, tarn::ClientChunkStream<T> stream) {
  auto state = std::make_shared<std::pair<Drained<T>, std::promise<void>>>();
  auto finished = state->second.get_future();
  auto subscription = std::move(stream).subscribeWithTryCallback(&loop, [state](drosk::Try<T>&& item) {
    if (item.hasValue()) {
      state->first.items.push_back(std::move(item).value());
      return;
    }
    if (item.hasException()) state->first.end = std::move(item).exception();
    state->second.set_value();
  });
  if (finished.wait_for(15s) != std::future_status::ready) {
    subscription.cancel();
    ADD_FAILURE() << "the stream did not end";
  }
  subscription.detach();
  return std::move(state->first);
}

std::string errorText(const drosk::exception_holder& ew) { return ew ? ew.what().toStdString() : ""; }

// ---- against the stand-in --------------------------------------------------------

class TessarineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interceptor().take();
    interceptor().failRequestsOf("");
  }
  void connect(std::uint16_t port) {
    loop().runInIoLoopThreadAndWait([&] {
      channel_ = connectRivetChannel(loop(), port, {});
      client_ = std::make_shared<TessarineClient>(channel_);
    });
  }
  void TearDown() override {
    loop().runInIoLoopThreadAndWait([&] {
      if (channel_) channel_->closeNow();
      client_.reset();
      channel_.reset();
    });
  }
  drosk::IoLoop& loop() { return *thread_.getIoLoop(); }
  TessarineClient& client() { return *client_; }

  drosk::ScopedIoLoopThread thread_{"Native"};
  std::shared_ptr<tarn::RivetClientChannel> channel_;
  std::shared_ptr<TessarineClient> client_;
};

TEST_F(TessarineClientTest, HeartbeatInEveryFormAndTheInterceptorsSeeEachCall) {
  Standin standin;
  connect(standin.port());
  EXPECT_EQ(client().getServiceName(), "TessarineService");

  EXPECT_TRUE(await(loop(), client().bare_future_heartbeat()).hasValue());
  // The synchronous form from a thread other than the loop's waits for the
  // loop thread to deliver the reply.
  EXPECT_NO_THROW(client().sync_heartbeat());
  {
    std::promise<drosk::Try<drosk::Unit>> done;
    loop().runInIoLoopThreadAndWait([&] {
      client().future_heartbeat().thenTryInline(
          [&](drosk::Executor::KeepAlive, drosk::Try<drosk::Unit>&& r) { done.set_value(std::move(r)); });
    });
    auto got = done.get_future();
    ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(got.get().hasValue());
  }
  {
    std::promise<std::string> done;
    client().heartbeat([&](tarn::ClientReplyState&& state) {
      try {
        TessarineClient::recv_heartbeat(state);
        done.set_value("ok");
      } catch (const std::exception& e) {
        done.set_value(e.what());
      }
    });
    auto got = done.get_future();
    ASSERT_EQ(got.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(got.get(), "ok");
  }
  // The function form reports no response to interceptors (the caller
  // extracts the result itself); the others do.
  EXPECT_EQ(interceptor().take(),
            (std::vector<std::string>{"request heartbeat ()", "response heartbeat ok", "request heartbeat ()",
                                      "response heartbeat ok", "request heartbeat ()", "response heartbeat ok",
                                      "request heartbeat ()"}));
}

TEST_F(TessarineClientTest, BothSubscriptionsCarryTheFixturesWhole) {
  Standin standin;
  connect(standin.port());

  auto trace = await(loop(), client().bare_future_subscribeToTrace("cfg"));
  ASSERT_TRUE(trace.hasValue()) << errorText(trace.exception());
  auto chunks = drain(loop(), std::move(trace).value());
  EXPECT_FALSE(chunks.end) << errorText(chunks.end);
  ASSERT_EQ(chunks.items.size(), 1u);
  EXPECT_EQ(chunks.items[0], readFile(kTrace));

  auto video = drain(loop(), client().sync_subscribeToVideo(640, 480, 2000000));
  EXPECT_FALSE(video.end) << errorText(video.end);
  std::string all;
  for (std::size_t i = 0; i < video.items.size(); ++i) {
    EXPECT_EQ(video.items[i].get_timestampInNanoseconds(), std::int64_t(i) * 33333333);
    all += video.items[i].get_data();
  }
  EXPECT_EQ(all, readFile(kVideo));

  EXPECT_EQ(interceptor().take(),
            (std::vector<std::string>{"request subscribeToTrace (cfg)", "response subscribeToTrace ok",
                                      "request subscribeToVideo (640,480,2000000)", "response subscribeToVideo ok"}));
}

TEST_F(TessarineClientTest, StreamErrorsReachTheCallerMappedByTheirCode) {
  struct Case {
    const char* rpcError;
    std::int32_t type;
    const char* message;
  };
  const Case cases[] = {
      {R"({"what": "slow credits", "code": 1})", tarn::RpcAppError::TIMEOUT, "slow credits"},
      {R"({"what": "slow chunk", "code": 2})", tarn::RpcAppError::TIMEOUT, "slow chunk"},
      {R"({"what": "going away", "code": 3})", tarn::RpcAppError::INTERRUPTION, "going away"},
      {R"({"what": "odd", "code": 9})", tarn::RpcAppError::UNKNOWN, "odd"},
      {R"({"what": "no code"})", tarn::RpcAppError::UNKNOWN, "no code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpcError);
    Standin standin(std::string(R"({"streams": {"subscribeToVideo": {"packets": [
                                     {"timestampNs": 1, "dataHex": "aa"}, {"timestampNs": 2, "dataHex": "bb"}]}},
                                    "faults": [{"method": "subscribeToVideo", "action": "error", "afterItems": 1,
                                                "rpcError": )") +
                    c.rpcError + "}]}");
    connect(standin.port());
    auto stream = await(loop(), client().bare_future_subscribeToVideo(1, 1, 1));
    ASSERT_TRUE(stream.hasValue()) << errorText(stream.exception());
    auto video = drain(loop(), std::move(stream).value());
    ASSERT_EQ(video.items.size(), 1u);
    EXPECT_EQ(video.items[0], VideoPacket(tarn::AllFieldsConstructor(), 1, "\xaa"));
    const auto* error = video.end.get_exception<tarn::RpcAppError>();
    ASSERT_NE(error, nullptr) << errorText(video.end);
    EXPECT_EQ(error->getType(), c.type);
    EXPECT_EQ(error->getMessage(), c.message);
    // The connection stays up.
    EXPECT_NO_THROW(client().sync_heartbeat());
    TearDown();
  }
}

TEST_F(TessarineClientTest, RefusedCallsAndADeadServiceFailEveryForm) {
  Standin standin(R"({"faults": [{"method": "subscribeToTrace", "action": "error", "call": 1},
                                 {"method": "heartbeat", "action": "error", "call": 1}]})");
  connect(standin.port());
  auto refused = await(loop(), client().bare_future_heartbeat());
  ASSERT_TRUE(refused.hasException());
  EXPECT_TRUE(refused.exception().get_exception<tarn::RpcAppError>()) << errorText(refused.exception());
  EXPECT_THROW(client().sync_subscribeToTrace(""), tarn::RpcAppError);
  EXPECT_EQ(interceptor().take(), (std::vector<std::string>{"request heartbeat ()", "response heartbeat error",
                                                            "request subscribeToTrace ()",
                                                            "response subscribeToTrace error"}));

  standin.stop();
  EXPECT_TRUE(await(loop(), client().bare_future_heartbeat()).hasException());
  EXPECT_ANY_THROW(client().sync_subscribeToVideo(1, 1, 1));
}

TEST_F(TessarineClientTest, AFailingRequestInterceptorStopsTheCallBeforeItIsSent) {
  Standin standin(R"({"faults": [{"method": "heartbeat", "action": "error", "call": 1}]})");
  connect(standin.port());
  interceptor().failRequestsOf("heartbeat");
  auto failed = await(loop(), client().bare_future_heartbeat());
  ASSERT_TRUE(failed.hasException());
  EXPECT_TRUE(failed.exception().get_exception<tarn::ClientInterceptorException>()) << errorText(failed.exception());
  EXPECT_THROW(client().sync_heartbeat(), tarn::ClientInterceptorException);
  EXPECT_THROW(client().heartbeat(std::unique_ptr<tarn::RequestCallback>()), tarn::ClientInterceptorException);
  interceptor().failRequestsOf("");
  // Nothing reached the service: the next heartbeat is the first it sees,
  // the one its scenario refuses.
  EXPECT_THROW(client().sync_heartbeat(), tarn::RpcAppError);
  EXPECT_TRUE(await(loop(), client().bare_future_heartbeat()).hasValue());
}

// ---- request bytes ------------------------------------------------------------------

// Records what a call sends and fails it at once.
class RecordingChannel final : public tarn::RequestChannel {
 public:
  explicit RecordingChannel(std::uint16_t protocol) : protocol_(protocol) {}
  void setCloseCallback(tarn::CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return nullptr; }
  std::uint16_t getProtocolId() override { return protocol_; }
  using RequestChannel::sendRequestResponse;
  using RequestChannel::sendRequestStream;

  void sendRequestResponse(const tarn::RpcOptions&, tarn::MethodMetadata&& method, tarn::SerializedRequest&& request,
                           HeaderPtr header, tarn::RequestClientCallback::Ptr callback,
                           FrameworkMetadataPtr) override {
    record(method, request, *header);
    callback.release()->onResponseError(drosk::exception_holder(std::runtime_error("recorded")));
  }
  void sendRequestStream(const tarn::RpcOptions&, tarn::MethodMetadata&& method, tarn::SerializedRequest&& request,
                         HeaderPtr header, tarn::StreamClientCallback* callback, FrameworkMetadataPtr) override {
    record(method, request, *header);
    callback->onFirstResponseError(drosk::exception_holder(std::runtime_error("recorded")));
  }

  struct Sent {
    std::string method;
    std::string uri;
    std::string bytes;
    std::uint16_t headerProtocol;
  };
  std::vector<Sent> sent;

 private:
  void record(const tarn::MethodMetadata& method, const tarn::SerializedRequest& request,
              const tarn::transport::RpcHeader& header) {
    sent.push_back({method.name(), method.data()->serviceUriOrName,
                    request.buffer ? request.buffer->to<std::string>() : "", header.getProtocolId()});
  }
  std::uint16_t protocol_;
};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(TessarineClientBytes, EachMethodSendsItsArgumentStructInTheChannelsProtocol) {
  interceptor().failRequestsOf("");
  struct Case {
    std::uint16_t protocol;
    const char* heartbeat;
    const char* trace;
    const char* video;
    const char* negativeWidth;
  };
  const Case cases[] = {
      {2, "00", "18 03 61 62 63 00", "14 80 0a 14 c0 07 15 80 92 f4 01 00", "14 01 14 00 15 00 00"},
      {0, "00", "0b 00 01 00 00 00 03 61 62 63 00",
       "06 00 01 02 80 06 00 02 01 e0 08 00 03 00 1e 84 80 00",
       "06 00 01 ff ff 06 00 02 00 00 08 00 03 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto channel = std::make_shared<RecordingChannel>(c.protocol);
    TessarineClient client(channel);
    // Without an event base the synchronous forms send inline and see the
    // channel's failure at once.
    EXPECT_THROW(client.sync_heartbeat(), std::runtime_error);
    EXPECT_THROW(client.sync_subscribeToTrace("abc"), std::runtime_error);
    EXPECT_THROW(client.sync_subscribeToVideo(640, 480, 2000000), std::runtime_error);
    EXPECT_THROW(client.sync_subscribeToVideo(-1, 0, 0), std::runtime_error);
    ASSERT_EQ(channel->sent.size(), 4u);
    const std::string uri = "tessarine.dev/tessarine_tarn/TessarineService";
    const char* methods[] = {"heartbeat", "subscribeToTrace", "subscribeToVideo", "subscribeToVideo"};
    const char* bytes[] = {c.heartbeat, c.trace, c.video, c.negativeWidth};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(channel->sent[i].method, methods[i]);
      EXPECT_EQ(channel->sent[i].uri, uri);
      EXPECT_EQ(hex(channel->sent[i].bytes), bytes[i]);
      EXPECT_EQ(channel->sent[i].headerProtocol, c.protocol);
    }
  }
  interceptor().take();
}

TEST(TessarineClientBytes, AChannelOfAnotherProtocolMakesEveryFormThrowBeforeSending) {
  auto channel = std::make_shared<RecordingChannel>(1);
  TessarineClient client(channel);
  const auto refused = [](auto&& call) {
    try {
      call();
    } catch (const tarn::RpcAppError& e) {
      return std::string(e.what());
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return std::string("no throw");
  };
  const std::string want = "Could not find Protocol";
  EXPECT_EQ(refused([&] { client.bare_future_heartbeat(); }), want);
  EXPECT_EQ(refused([&] { client.future_heartbeat(); }), want);
  EXPECT_EQ(refused([&] { client.sync_heartbeat(); }), want);
  EXPECT_EQ(refused([&] { client.heartbeat([](tarn::ClientReplyState&&) {}); }), want);
  EXPECT_EQ(refused([&] { client.bare_future_subscribeToTrace("abc"); }), want);
  EXPECT_EQ(refused([&] { client.sync_subscribeToVideo(1, 2, 3); }), want);
  EXPECT_EQ(refused([&] { client.bare_future_subscribeToVideo(1, 2, 3); }), want);
  EXPECT_TRUE(channel->sent.empty());

  // A reply state without an error or a buffer, and one of an unknown
  // protocol, are the call's error.
  tarn::ClientReplyState empty;
  EXPECT_EQ(refused([&] { TessarineClient::recv_heartbeat(empty); }), "recv_ called without result");
  auto unknown = tarn::ClientReplyState::fromUnenveloped(1, 1, drosk::IoChunk::copyBuffer(std::string(1, '\0')), nullptr);
  EXPECT_EQ(refused([&] { TessarineClient::recv_subscribeToTrace(unknown); }), want);
  interceptor().take();
}

}  // namespace
}  // namespace tessarine
