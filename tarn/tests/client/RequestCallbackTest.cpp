/*
 * Drives client callbacks by hand, without a channel, and checks what each one reports. One test
 * logs the order of calls for each outcome, another drops a callback unanswered, a third builds
 * reply states from good, damaged and absent buffers, and the last completes promise-backed
 * callbacks and reads their futures. Replies are wrapped in a compact envelope first, because
 * ClientReplyState::create strips one before a body is read.
 */
#include <tarn/async/FutureRequest.h>

#include <gtest/gtest.h>

#include <tarn/RpcAppError.h>
#include <tarn/transport/EnvelopeCodec.h>
#include <tarn/transport/RpcTransportError.h>

namespace tarn {
namespace {

// Turns each hook into one log entry, so a row can compare the whole order of calls. The log is
// borrowed and must outlive the callback.
class StepsCallback : public RequestCallback {
 public:
  explicit StepsCallback(std::vector<std::string>* log) : log_(log) {}
  void requestSent() override {
    log_->push_back("sent");
    // Thrown after the entry is pushed, so the log still shows "sent"; the throwing row then
    // expects "reply" as well, meaning the exception must not stop delivery.
    if (throwOnSent) throw std::runtime_error("sent failed");
  }
  void replyReceived(ClientReplyState&&) override { log_->push_back("reply"); }
  void requestError(ClientReplyState&& state) override {
    log_->push_back("error " + std::move(state).exception().what().toStdString());
  }
  bool throwOnSent = false;

 private:
  std::vector<std::string>* log_;
};

std::unique_ptr<drosk::IoChunk> envelopedReply(std::string_view body) {
  return addEnvelope(kCompactProtocolId, MESSAGE_REPLY, 0, "heartbeat", drosk::IoChunk::copyBuffer(body));
}

TEST(RequestCallbackTest, StepsForEachOutcome) {
  const struct {
    const char* name;
    bool oneWay, throwOnSent;
    int outcome;  // 0 reply, 1 transport not open, 2 other error
    std::vector<std::string> expect;
  } rows[] = {
      {"reply", false, false, 0, {"sent", "reply"}},
      {"one-way reply", true, false, 0, {"sent"}},
      {"throwing requestSent", false, true, 0, {"sent", "reply"}},
      {"never left", false, false, 1, {"error tarn::transport::RpcTransportError: Channel is !good()"}},
      {"other error", false, false, 2, {"sent", "error std::runtime_error: reset"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> log;
    StepsCallback cb(&log);
    cb.throwOnSent = r.throwOnSent;
    // The context has to be in place before completion: its one-way flag decides whether a reply
    // is passed on after "sent".
    cb.setContext(RequestCallback::Context{r.oneWay, kCompactProtocolId, nullptr});
    if (r.outcome == 0) {
      cb.onResponse(ClientReplyState::create(envelopedReply("x"), nullptr, {}, kUnsetProtocolId));
    } else if (r.outcome == 1) {
      // NOT_OPEN means the request never left, so requestSent is skipped and the log holds the
      // error alone. The plain runtime_error below gives no such proof and logs "sent" first.
      cb.onResponseError(drosk::exception_holder(
          transport::RpcTransportError(transport::RpcTransportError::NOT_OPEN, "Channel is !good()")));
    } else {
      cb.onResponseError(drosk::exception_holder(std::runtime_error("reset")));
    }
    EXPECT_EQ(log, r.expect);
  }
}

TEST(RequestCallbackTest, DroppedCallbackIsCompletedOnceAsDetached) {
  int calls = 0;
  std::string error;
  {
    auto* cb = new FunctionReplyCallback([&](ClientReplyState&& state) {
      ++calls;
      error = std::move(state).exception().what().toStdString();
    });
    cb->setContext({});
    // With self-deletion on, the heap callback needs no delete here. The Ptr going out of scope
    // completes it with the detached error, and calls would read 2 if destruction reported again.
    cb->setDeleteSelf(true);
    RequestClientCallback::Ptr owned(cb);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error, "std::logic_error: Request callback detached");
}

TEST(RequestCallbackTest, EnvelopeStripAndFallback) {
  auto good = ClientReplyState::create(envelopedReply("body"), nullptr, {}, kUnsetProtocolId);
  EXPECT_EQ(good.protocolId(), kCompactProtocolId);
  EXPECT_EQ(good.messageType(), MESSAGE_REPLY);
  EXPECT_EQ(good.buffer()->to<std::string>(), "body");

  // A broken envelope does not throw out of create; it becomes an exception reply whose buffer
  // carries the error text.
  auto bad = ClientReplyState::create(drosk::IoChunk::copyBuffer("\x01garbage"), nullptr, {}, kUnsetProtocolId);
  EXPECT_EQ(bad.protocolId(), kCompactProtocolId);
  EXPECT_EQ(bad.messageType(), MESSAGE_EXCEPTION);
  ASSERT_TRUE(bad.hasResponseBuffer());
  EXPECT_NE(bad.buffer()->to<std::string>().find("Invalid message envelope!"), std::string::npos);

  // With no buffer there is no envelope to read, so the protocol stays as passed in and no
  // response buffer is reported.
  auto empty = ClientReplyState::create(nullptr, nullptr, {}, kUnsetProtocolId);
  EXPECT_EQ(empty.protocolId(), kUnsetProtocolId);
  EXPECT_EQ(empty.messageType(), MESSAGE_CALL);
  EXPECT_FALSE(empty.hasResponseBuffer());
}

// Decoders report failure through the returned holder; an empty one means success. This one has no
// out parameter because its result is Unit.
drosk::exception_holder decodeHeartbeat(ClientReplyState& state) {
  if (state.buffer()->to<std::string>() == "ok") return {};
  return drosk::exception_holder(RpcAppError(RpcAppError::PROTOCOL_ERROR, "bad heartbeat"));
}

drosk::exception_holder decodeNumber(int& out, ClientReplyState& state) {
  out = std::stoi(state.buffer()->to<std::string>());
  return {};
}

// Completes the callback with the reply, or with the error when reply is null, then unwraps the
// result. The future is read without waiting, so the callback must fulfil its promise before
// onResponse or onResponseError returns.
template <class T>
drosk::Try<T> runFuture(FutureCallback<T>* cb, std::unique_ptr<drosk::IoChunk> reply, drosk::exception_holder error,
                        drosk::BareFuture<FutureCallbackResult<T>>& future) {
  cb->setContext({});
  cb->setDeleteSelf(true);
  if (reply) cb->onResponse(ClientReplyState::create(std::move(reply), nullptr, {}, kUnsetProtocolId));
  else cb->onResponseError(std::move(error));
  auto& result = future.result();
  // Holds for failed requests too: the request's error travels inside the value and comes out in
  // the extraction below.
  EXPECT_TRUE(result.hasValue());
  return detail::FutureCallbackHelper<T>::processClientInterceptorsAndExtractResult(std::move(result.value()));
}

TEST(RequestCallbackTest, FutureCallbacksFulfilTheirPromise) {
  {
    drosk::Promise<FutureCallbackResult<drosk::Unit>> promise;
    auto future = promise.getBareFuture();
    auto t = runFuture<drosk::Unit>(new BareFutureCallback<drosk::Unit>(std::move(promise), nullptr, decodeHeartbeat),
                                    envelopedReply("ok"), {}, future);
    EXPECT_TRUE(t.hasValue());
  }
  {
    drosk::Promise<FutureCallbackResult<drosk::Unit>> promise;
    auto future = promise.getBareFuture();
    auto t = runFuture<drosk::Unit>(new BareFutureCallback<drosk::Unit>(std::move(promise), nullptr, decodeHeartbeat),
                                    envelopedReply("no"), {}, future);
    ASSERT_TRUE(t.hasException());
    EXPECT_EQ(t.exception().what().toStdString(), "tarn::RpcAppError: bad heartbeat");
  }
  {
    drosk::Promise<FutureCallbackResult<int>> promise;
    auto future = promise.getBareFuture();
    auto t = runFuture<int>(new BareFutureCallback<int>(std::move(promise), nullptr, decodeNumber),
                            envelopedReply("42"), {}, future);
    ASSERT_TRUE(t.hasValue());
    EXPECT_EQ(t.value(), 42);
  }
  {
    drosk::Promise<FutureCallbackResult<int>> promise;
    auto future = promise.getBareFuture();
    auto t = runFuture<int>(new BareFutureCallback<int>(std::move(promise), nullptr, decodeNumber), nullptr,
                            drosk::exception_holder(std::runtime_error("gone")), future);
    ASSERT_TRUE(t.hasException());
    EXPECT_EQ(t.exception().what().toStdString(), "std::runtime_error: gone");
  }
}

}  // namespace
}  // namespace tarn
