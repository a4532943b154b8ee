/*
 * Checks how RequestChannel carries a send from the caller to a concrete channel: on which thread,
 * through which overload, and who completes the callback. Small fake channels record what reaches
 * them, and counting callbacks record how each request ended. A send made off the loop's thread is
 * queued, so the tests run an empty task on the loop and wait for it before reading the results.
 * The last tests cover the base's refusal of unsupported operations and the deletion of a channel
 * from inside its own callback.
 */
#include <tarn/async/RequestChannel.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <drosk/io/async/IoLoopThread.h>
#include <tarn/async/StreamCallbacks.h>
#include <gtest/gtest.h>

namespace tarn {
namespace {

// Records where and with what each send arrived; drops the callback unless
// told to answer it.
class FakeChannel final : public RequestChannel {
 public:
  // The using lines below bring back the base's overloads. Declaring one override of a name would
  // otherwise hide the other forms of it in this class.
  explicit FakeChannel(drosk::IoLoop* loop) : loop_(loop) {}
  using RequestChannel::sendRequestResponse;
  using RequestChannel::sendRequestStream;
  void sendRequestResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    thread = std::this_thread::get_id();
    timeout = options.getTimeout();
    name = method.name();
    // release() gives up the Ptr before the callback is completed, so the Ptr's destructor does
    // not complete it a second time. When answer is false the parameter is destroyed still holding
    // the callback, which reports it as detached.
    if (answer) callback.release()->onResponse(ClientReplyState());
  }
  void sendRequestStream(const RpcOptions&, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                         StreamClientCallback* callback, FrameworkMetadataPtr) override {
    thread = std::this_thread::get_id();
    // A stream callback arrives as a raw pointer, so dropping it would report nothing; the error
    // has to be delivered explicitly.
    callback->onFirstResponseError(drosk::exception_holder(std::runtime_error("refused")));
  }
  void setCloseCallback(CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return loop_; }
  std::uint16_t getProtocolId() override { return 2; }
  // Accepts the id it is given, which lets the interaction test see the number the base chose.
  InteractionId registerInteraction(ManagedStringView, std::int64_t id) override { return createInteractionId(id); }

  // These records are plain fields written on whichever thread runs the send. Tests read them
  // after a wait on the loop, which orders the read after the write.
  std::thread::id thread;
  std::uint32_t timeout = 0;
  std::string name;
  bool answer = false;

 private:
  drosk::IoLoop* loop_;
};

// Counts completions and does not delete itself, so tests keep it on the stack and wrap its
// address in a Ptr. The counters are atomic because completion may come on the loop's thread;
// lastError is not, and is read after the loop has been waited for.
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

// Has static lifetime because from_static is handed its address, and queued sends use the metadata
// after the call that made it has returned.
const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified,
                                      "example.org/tessarine_tarn/TessarineService", InteractionMethodPosition::None,
                                      "");

TEST(RequestChannelTest, SendsWithoutALoopOrOnItRunInline) {
  // Shared by both sends in this test, so the count goes to 1 after the first and 2 after the
  // second.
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
  // The send is issued from the loop's own thread. Queuing it would leave the count at 1 when the
  // lambda checks it, so 2 proves that it ran inline.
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
  // Holds the loop's thread until the options have been changed. Without it the queued send could
  // run before setTimeout(1), and the test would pass even if the request kept a reference to the
  // caller's options.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  loop.getIoLoop()->runInIoLoopThread([opened] { opened.wait(); });
  channel.sendRequestResponseAsync(options, MethodMetadata::from_static(&kHeartbeat), {}, nullptr,
                                   RequestClientCallback::Ptr(&cb), nullptr);
  options.setTimeout(1);  // after the call: the request keeps its own copy
  gate.set_value();
  // An empty task queued behind the send: once it has run, the send has run too and the channel's
  // fields can be read.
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
    // The closure stands in for a queued send and is destroyed without being called. It is also
    // moved into the Function first, so a count of exactly 1 shows that the moved-from closure
    // reports nothing.
    auto task = [pending = detail::PendingStreamCallback(&dropped)]() mutable { (void)pending; };
    drosk::Function<void()> queued(std::move(task));
  }
  EXPECT_EQ(dropped.errors, 1);
  EXPECT_EQ(dropped.lastError, "std::logic_error: Request callback detached");
}

TEST(RequestChannelTest, InteractionIdsAndSamplingRate) {
  FakeChannel a(nullptr), b(nullptr);
  EXPECT_EQ(a.getChecksumSamplingRate(), 0u);
  // The two channels get 1 and 2, so the count is shared between channels rather than kept in
  // each. An interaction created earlier in the same process would shift both numbers.
  InteractionId first = a.createInteraction("one");
  InteractionId second = b.createInteraction("two");
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 2);
  // Moving an id leaves 0 in the source, so a single object holds the live number.
  InteractionId moved = std::move(first);
  EXPECT_EQ(first.value(), 0);
  EXPECT_EQ(moved.value(), 1);
}

// ---- forwarding defaults --------------------------------------------------------

// Overrides one form of each send pair, a different one each time, and
// records which form was reached with which timeout.
class PartialChannel final : public RequestChannel {
 public:
  using RequestChannel::sendRequestNoResponse;
  using RequestChannel::sendRequestResponse;
  using RequestChannel::sendRequestSink;
  using RequestChannel::sendRequestStream;
  // Receives both response sends of the forwarding test, although they are made through the const
  // reference form. The timeout in the log shows that the options survived the copy.
  void sendRequestResponse(RpcOptions&& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    seen("response moved", options);
    if (answer) callback.release()->onResponse(ClientReplyState());
  }
  // The callback parameter is unnamed and unused, so it is destroyed still owning the callback;
  // that is what completes oneWay with the detached error.
  void sendRequestNoResponse(const RpcOptions& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                             RequestClientCallback::Ptr, FrameworkMetadataPtr) override {
    seen("no-response ref", options);
  }
  void sendRequestStream(const RpcOptions& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                         StreamClientCallback*, FrameworkMetadataPtr) override {
    seen("stream ref", options);
  }
  void sendRequestSink(RpcOptions&& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr, SinkClientCallback*,
                       FrameworkMetadataPtr) override {
    seen("sink moved", options);
  }
  void setCloseCallback(CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return nullptr; }
  std::uint16_t getProtocolId() override { return 2; }

  std::vector<std::string> log;
  bool answer = false;

 private:
  void seen(const char* form, const RpcOptions& options) {
    // One entry joins form and timeout, for example "response moved 7", so a single vector
    // comparison checks order, overload and options together.
    log.push_back(std::string(form) + " " + std::to_string(options.getTimeout()));
  }
};

// Makes fresh metadata for each send, because the sends take it by rvalue.
MethodMetadata heartbeat() { return MethodMetadata::from_static(&kHeartbeat); }

TEST(RequestChannelTest, EachSendFormForwardsToTheOtherOfItsPair) {
  PartialChannel channel;
  // Being an lvalue, options selects the const reference forms below, while the temporaries
  // selects the moved forms. The different timeouts 7, 8 and 9 tell the sends apart in the log.
  const RpcOptions options = RpcOptions().setTimeout(7);
  CountingCallback answered, dropped, oneWay;
  channel.answer = true;
  // The reference form copies the options into the moved form.
  channel.sendRequestResponse(options, heartbeat(), {}, nullptr, RequestClientCallback::Ptr(&answered), nullptr);
  channel.answer = false;
  channel.sendRequestResponse(options, heartbeat(), {}, nullptr, RequestClientCallback::Ptr(&dropped), nullptr);
  // The moved form passes its options on by reference.
  channel.sendRequestNoResponse(RpcOptions().setTimeout(8), heartbeat(), {}, nullptr,
                                RequestClientCallback::Ptr(&oneWay), nullptr);
  // Null stream and sink callbacks are fine with this channel because its overrides for those
  // kinds do not touch them.
  channel.sendRequestStream(RpcOptions().setTimeout(9), heartbeat(), {}, nullptr, nullptr, nullptr);
  channel.sendRequestSink(options, heartbeat(), {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(channel.log, (std::vector<std::string>{"response moved 7", "response moved 7", "no-response ref 8",
                                                   "stream ref 9", "sink moved 7"}));
  // A callback the channel consumed is completed by it alone; one it left
  // behind (however deep in the forwarding) is completed once, as detached.
  EXPECT_EQ(answered.responses, 1);
  EXPECT_EQ(answered.errors, 0);
  for (const CountingCallback* cb : {&dropped, &oneWay}) {
    EXPECT_EQ(cb->responses, 0);
    EXPECT_EQ(cb->errors, 1);
    EXPECT_EQ(cb->lastError, "std::logic_error: Request callback detached");
  }
}

TEST(RequestChannelDeathTest, OperationsTheBaseDoesNotServeEndTheProcess) {
  // The threadsafe style runs the binary again for each death check instead of continuing in a
  // plain fork, which matters in a program whose other tests start loop threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PartialChannel channel;
  // The second argument is matched against what the dying process prints to stderr, so each check
  // covers the reason as well as the exit.
  EXPECT_DEATH(channel.sendRequestBiDi(RpcOptions(), heartbeat(), {}, nullptr, nullptr, nullptr),
               "This channel doesn't support bidirectional streams");
  EXPECT_DEATH(channel.createInteraction("session"), "This channel doesn't support interactions");
  EXPECT_DEATH(channel.terminateInteraction(InteractionId()), "This channel doesn't support interactions");
}

// ---- typed sends ----------------------------------------------------------------

// Overrides every single-response and streaming form and records which one
// a send reached, on which thread.
class SlotChannel final : public RequestChannel {
 public:
  // Both forms of each kind are overridden here, so the base's forwarding between forms plays no
  // part and the recorded number shows which overload the typed send picked.
  explicit SlotChannel(drosk::IoLoop* loop) : loop_(loop) {}
  void sendRequestResponse(const RpcOptions& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    seen(2, options);
    callback.release()->onResponse(ClientReplyState());
  }
  void sendRequestResponse(RpcOptions&& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    seen(6, options);
    callback.release()->onResponse(ClientReplyState());
  }
  void sendRequestStream(const RpcOptions& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                         StreamClientCallback* callback, FrameworkMetadataPtr) override {
    seen(4, options);
    // Streams end with an error because the test's stream callback counts nothing else. The text
    // "reached" separates this ending from the detached error of a dropped send.
    callback->onFirstResponseError(drosk::exception_holder(std::runtime_error("reached")));
  }
  void sendRequestStream(RpcOptions&& options, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                         StreamClientCallback* callback, FrameworkMetadataPtr) override {
    seen(8, options);
    callback->onFirstResponseError(drosk::exception_holder(std::runtime_error("reached")));
  }
  void setCloseCallback(CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return loop_; }
  std::uint16_t getProtocolId() override { return 2; }

  // Stays -1 if no override runs, which matches no row of the case table.
  int slot = -1;
  std::uint32_t timeout = 0;
  std::thread::id thread;

 private:
  void seen(int s, const RpcOptions& options) {
    slot = s;
    timeout = options.getTimeout();
    thread = std::this_thread::get_id();
  }
  drosk::IoLoop* loop_;
};

TEST(RequestChannelTest, TypedSendsReachTheSlotOfTheirKindAndOptionForm) {
  drosk::ScopedIoLoopThread loopThread;
  enum Via { ASYNC, CLIENT_SEND };
  struct Case {
    RpcKind kind;
    bool moved;
    Via via;
    int slot;
  };
  // Each row names a kind, an option form and an entry point, with the number the matching
  // override passes to seen. The two clientSendT rows expect the same numbers as the
  // sendRequestAsync rows for that kind.
  const Case cases[] = {
      {RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, true, ASYNC, 6},
      {RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, false, ASYNC, 2},
      {RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE, true, ASYNC, 8},
      {RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE, false, ASYNC, 4},
      {RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, true, CLIENT_SEND, 6},
      {RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, false, CLIENT_SEND, 2},
  };
  // The six rows run twice, without a loop and with one, making twelve sends. The cast gives both
  // list elements the same type, which the braced list needs to be deduced.
  for (drosk::IoLoop* loop : {static_cast<drosk::IoLoop*>(nullptr), loopThread.getIoLoop()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << (c.moved ? " moved" : " ref") << " via "
                                        << (c.via == ASYNC ? "sendRequestAsync" : "clientSendT")
                                        << (loop ? " from another thread" : " without a loop"));
      SlotChannel channel(loop);
      RpcOptions options;
      options.setTimeout(40);
      CountingCallback response;
      CountingStreamCallback stream;
      // A lambda, so that a Ptr exists only in the branch that sends one. A Ptr made up front
      // would complete response as detached in the streaming rows, where nobody takes it.
      auto callback = [&] { return RequestClientCallback::Ptr(&response); };
      using K = RpcKind;
      // The kind is a template argument and must be known at compile time, so the run-time row is
      // mapped to explicit calls here.
      if (c.kind == K::SINGLE_REQUEST_STREAMING_RESPONSE) {
        if (c.moved) {
          channel.sendRequestAsync<K::SINGLE_REQUEST_STREAMING_RESPONSE>(std::move(options), heartbeat(), {}, nullptr,
                                                                         &stream, nullptr);
        } else {
          channel.sendRequestAsync<K::SINGLE_REQUEST_STREAMING_RESPONSE>(options, heartbeat(), {}, nullptr, &stream,
                                                                         nullptr);
        }
      } else if (c.via == ASYNC) {
        if (c.moved) {
          channel.sendRequestAsync<K::SINGLE_REQUEST_SINGLE_RESPONSE>(std::move(options), heartbeat(), {}, nullptr,
                                                                      callback(), nullptr);
        } else {
          channel.sendRequestAsync<K::SINGLE_REQUEST_SINGLE_RESPONSE>(options, heartbeat(), {}, nullptr, callback(),
                                                                      nullptr);
        }
      } else if (c.moved) {
        clientSendT<K::SINGLE_REQUEST_SINGLE_RESPONSE>(SerializedRequest{}, std::move(options), callback(), nullptr,
                                                       channel, heartbeat(), nullptr);
      } else {
        clientSendT<K::SINGLE_REQUEST_SINGLE_RESPONSE>(SerializedRequest{}, options, callback(), nullptr, channel,
                                                       heartbeat(), nullptr);
      }
      // With a loop, the sends above came from a foreign thread and are queued; this waits for
      // them. Without a loop they have already run on the test's thread.
      if (loop) loop->runInIoLoopThreadAndWait([] {});
      EXPECT_EQ(channel.slot, c.slot);
      EXPECT_EQ(channel.timeout, 40u);
      // The loop rows expect the loop's thread although the send was made here; the others expect
      // the calling thread.
      EXPECT_EQ(channel.thread, loop ? loopThread.getThreadId() : std::this_thread::get_id());
      if (c.kind == K::SINGLE_REQUEST_STREAMING_RESPONSE) {
        EXPECT_EQ(stream.errors, 1);
        EXPECT_EQ(stream.lastError, "std::runtime_error: reached");
      } else {
        EXPECT_EQ(response.responses, 1);
        EXPECT_EQ(response.errors, 0);
      }
    }
  }
}

// ---- delayed destruction --------------------------------------------------------

// A heap channel whose send holds a guard on itself while it runs the
// callback, and keeps using its state afterwards.
class GuardedChannel final : public RequestChannel {
 public:
  // The destroyed counter belongs to the test, so it can be read after the channel is gone. The
  // private destructor rules out stack objects and plain delete outside the class, leaving
  // destroy() as the way to end one.
  explicit GuardedChannel(int* destroyed) : destroyed_(destroyed) {}
  using RequestChannel::sendRequestResponse;
  void sendRequestResponse(const RpcOptions&, MethodMetadata&&, SerializedRequest&&, HeaderPtr,
                           RequestClientCallback::Ptr callback, FrameworkMetadataPtr) override {
    // Must be taken before the callback runs. destroy() called from the callback then only marks
    // the channel, and the deletion happens when this guard leaves scope at the end of the
    // function.
    DestructorGuard guard(this);
    callback.release()->onResponse(ClientReplyState());
    // Touches members after the callback may have called destroy(); the guard is what keeps this
    // memory valid.
    pendingAfterCallback = isDestroyPending();
    ++sends;
  }
  void setCloseCallback(CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return nullptr; }
  std::uint16_t getProtocolId() override { return 2; }

  bool pendingAfterCallback = false;
  int sends = 0;
  bool* observedPending = nullptr;

 private:
  ~GuardedChannel() override {
    ++*destroyed_;
    // Copies the flag out at the last moment, because the test cannot read a member of a deleted
    // channel.
    if (observedPending) *observedPending = pendingAfterCallback;
  }
  int* destroyed_;
};

// Destroys the channel from inside the reply, as a client whose last
// request has ended may do.
class DestroyingCallback final : public RequestClientCallback {
 public:
  explicit DestroyingCallback(RequestChannel* channel, const int* destroyed)
      : channel_(channel), destroyed_(destroyed) {}
  void onResponse(ClientReplyState&&) noexcept override {
    channel_->destroy();
    // Sampled right after destroy() returns: 0 means deletion was put off, 1 would mean the
    // channel died under its own send. The initial -1 shows a reply that never came.
    destroyedInside = *destroyed_;
  }
  void onResponseError(drosk::exception_holder) noexcept override {}
  int destroyedInside = -1;

 private:
  RequestChannel* channel_;
  const int* destroyed_;
};

TEST(RequestChannelTest, AChannelDestroyedInsideItsCallbackGoesWhenTheGuardDoes) {
  int destroyed = 0;
  bool pendingSeen = false;
  auto* channel = new GuardedChannel(&destroyed);
  channel->observedPending = &pendingSeen;
  DestroyingCallback cb(channel, &destroyed);
  // The temporary options select the moved form. This class overrides just the reference form, so
  // the send reaches it through the base's forwarding, and with no loop everything is over when
  // the call returns.
  channel->sendRequestAsync<RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE>(RpcOptions(), heartbeat(), {}, nullptr,
                                                                     RequestClientCallback::Ptr(&cb), nullptr);
  // Still alive inside the callback and for the rest of the send; deleted
  // once, when the send's guard went.
  EXPECT_EQ(cb.destroyedInside, 0);
  EXPECT_TRUE(pendingSeen);
  EXPECT_EQ(destroyed, 1);

  // Without a guard, destroy() deletes at once.
  auto* idle = new GuardedChannel(&destroyed);
  // The counter goes from 1 to 2 before the next line, so deletion is immediate when no guard is
  // held.
  idle->destroy();
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace tarn
