/*
 * Tests the client-side plumbing that generated code calls for a request, its reply and its
 * stream. Requests are serialized through a protocol writer into a buffer with headroom,
 * optionally checksummed, while a context stack reports each step to event handlers. Replies
 * arrive as a ClientReplyState, built from enveloped bytes or an error, and are decoded into a
 * result struct, with failures returned as exception holders. Stream items and stream errors take
 * a similar path through their own decoders. The last tests cover the callbacks that carry a state
 * from the transport to the waiting caller, where ownership and thread order matter.
 */
#include <tarn/async/GeneratedClient.h>

#include <string>
#include <thread>
#include <vector>

#include <drosk/io/async/IoLoopThread.h>
#include <gtest/gtest.h>

#include <tarn/async/ClientExceptions.h>
#include <tarn/transport/EnvelopeCodec.h>

namespace tarn {
namespace {

// Goes through a string built from the iterator range, so zero bytes are kept.
std::unique_ptr<drosk::IoChunk> bytes(std::initializer_list<std::uint8_t> b) {
  return drosk::IoChunk::copyBuffer(std::string(b.begin(), b.end()));
}

// A chain cut into one-byte buffers: every read must cross buffers.
std::unique_ptr<drosk::IoChunk> splitEveryByte(std::string_view s) {
  // Stays null for empty input, so an empty string gives no chain at all.
  std::unique_ptr<drosk::IoChunk> head;
  for (char c : s) {
    auto one = drosk::IoChunk::copyBuffer(std::string_view(&c, 1));
    if (head) head->appendToChain(std::move(one));
    else head = std::move(one);
  }
  return head;
}

// A null chain flattens to the empty string, which lets callers take the size without a check.
std::string flat(const drosk::IoChunk* chain) { return chain ? chain->to<std::string>() : std::string(); }

// ---- request serialization -------------------------------------------------------

// Arguments of a method taking one i32 (field 1).
struct IntArgs {
  std::int32_t v;
  template <class W>
  void write(W& w) const {
    w.writeStructBegin("");
    w.writeFieldBegin("", protocol::FieldTypeCode::I32, 1);
    w.writeI32(v);
    w.writeFieldEnd();
    w.writeFieldStop();
    w.writeStructEnd();
  }
};

TEST(GeneratedClientTest, RequestBufferHasHeadroomAndTheArguments) {
  CompactWireWriter w;
  RpcOptions options;
  transport::RpcHeader header;
  const IntArgs args{-3};
  // The null stack means no event handlers run, and the sampling rate 0 with default options means
  // no checksum is made. The estimate of 4 only sizes the buffer: three bytes are written.
  auto request = preprocessSendT(
      w, options, nullptr, header, "m", [&](CompactWireWriter& out) { args.write(out); },
      [](CompactWireWriter&) { return std::size_t(4); }, 0, nullptr);
  ASSERT_NE(request.buffer, nullptr);
  EXPECT_EQ(request.buffer->headroom(), 128u);
  // Field 1 i32: header 0x15, zigzag(-3) = 5; stop.
  EXPECT_EQ(flat(request.buffer.get()), std::string("\x15\x05\x00", 3));
  EXPECT_FALSE(header.getCrc32c());
  EXPECT_EQ(request.allocator, nullptr);
}

TEST(GeneratedClientTest, ChecksumChoiceAndSampling) {
  // Choice 3 gives a checksum whatever the rate. The other choices leave it to the rate, where 0
  // means no sampling and 1 means every request.
  const struct {
    std::uint8_t choice;
    std::uint64_t rate;
    bool checksummed;
  } rows[] = {
      {3, 0, true}, {0, 0, false}, {1, 0, false}, {2, 0, false}, {0, 1, true}, {1, 1, true}, {3, 7, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.choice) << " rate " << r.rate);
    // Repeated because sampling is random. In the row {3, 7}, a choice that was ignored would have
    // to be sampled at one in seven twenty times running to go unnoticed.
    for (int i = 0; i < 20; ++i) {
      // Writer and header are new on each pass, so a checksum set by an earlier pass cannot be
      // mistaken for this one's.
      BinaryWireWriter w;
      RpcOptions options;
      options.setChecksum(r.choice);
      transport::RpcHeader header;
      auto request = preprocessSendT(
          w, options, nullptr, header, "m", [](BinaryWireWriter& out) { IntArgs{0x7fffffff}.write(out); },
          [](BinaryWireWriter&) { return std::size_t(8); }, r.rate, nullptr);
      ASSERT_EQ(header.getCrc32c().has_value(), r.checksummed);
      if (r.checksummed) {
        // The checksum is taken over the buffer's data, which leaves out the reserved headroom.
        EXPECT_EQ(*header.getCrc32c(), checksum::crc32c(*request.buffer));
      }
    }
  }
}

TEST(GeneratedClientTest, SamplingRateChecksumsAboutOneInR) {
  int hits = 0;
  // At one in four, 4000 draws give about 1000 hits with a standard deviation near 27. The limits
  // lie 300 away, over ten deviations, so a failure by chance is not a practical concern.
  for (int i = 0; i < 4000; ++i) hits += detail::shouldChecksumRequest(0, 4);
  EXPECT_GT(hits, 700);
  EXPECT_LT(hits, 1300);
}

TEST(GeneratedClientTest, AllocatorGivesTheFirstBuffer) {
  // Declared before the allocator, whose function keeps a reference to it.
  std::vector<std::size_t> asked;
  auto alloc = std::make_shared<RequestBufferAllocator>([&](std::size_t n) {
    asked.push_back(n);
    return drosk::IoChunk::create(n);
  });
  CompactWireWriter w;
  RpcOptions options;
  transport::RpcHeader header;
  // Far more than the estimate: a list of 20000 i32 (header 0x15, a field
  // header then the list header 0xF5 and the varint count, one byte each).
  auto request = preprocessSendT(
      w, options, nullptr, header, "m",
      [&](CompactWireWriter& out) {
        out.writeStructBegin("");
        out.writeFieldBegin("", protocol::FieldTypeCode::List, 1);
        out.writeListBegin(protocol::FieldTypeCode::I32, 20000);
        for (int i = 0; i < 20000; ++i) out.writeI32(1);
        out.writeListEnd();
        out.writeFieldEnd();
        out.writeFieldStop();
        out.writeStructEnd();
      },
      [](CompactWireWriter&) { return std::size_t(100); }, 0, alloc);
  // The first buffer: the estimate plus the headroom.
  ASSERT_GE(asked.size(), 1u);
  // 100 estimated + 128 of headroom = 228.
  EXPECT_EQ(asked[0], 228u);
  // The request keeps the allocator it was built with.
  EXPECT_EQ(request.allocator, alloc);
  EXPECT_EQ(request.buffer->headroom(), 128u);
  // In order: field header, list header, the count, the items and the stop byte. The count takes
  // three bytes because a varint of two holds at most 16383, and each item is one byte as
  // zigzag(1) = 2.
  EXPECT_EQ(request.buffer->computeChainDataLength(), 1 + 1 + 3 + 20000 + 1);
}

// Writes one log line per hook, so a test can compare the whole sequence, including hooks that
// must not run. The log belongs to the test and has to outlive the handler.
struct StepHandler : RpcProcessorEventHandler {
  explicit StepHandler(std::vector<std::string>* l) : log(l) {}
  // Hands out a non-null context; the other hooks ignore it.
  void* getContext(std::string_view, std::string_view, server::RpcConnectionContext*) override { return this; }
  void preWrite(void*, std::string_view) override { log->push_back("preWrite"); }
  void onWriteData(void*, std::string_view, const SerializedMessage& m) override {
    // Protocol id, flattened size and method name, in that order: "2 3 m" is three Compact bytes
    // for method m.
    log->push_back("onWriteData " + std::to_string(m.protocolType) + " " + std::to_string(flat(m.buffer).size()) + " " +
                   std::string(m.methodName));
  }
  void postWrite(void*, std::string_view, std::uint32_t n) override { log->push_back("postWrite " + std::to_string(n)); }
  void handlerErrorWrapped(void*, std::string_view, const drosk::exception_holder& ew) override {
    log->push_back("error " + ew.what().toStdString());
  }
  void preRead(void*, std::string_view) override { log->push_back("preRead"); }
  void onReadData(void*, std::string_view, const SerializedMessage& m) override {
    // The method name is put in brackets so that an empty one still shows.
    log->push_back("onReadData " + std::to_string(m.protocolType) + " [" + std::string(m.methodName) + "]");
  }
  void postRead(void*, std::string_view, transport::RpcHeader*, std::uint32_t n) override {
    log->push_back("postRead " + std::to_string(n));
  }
  std::vector<std::string>* log;
};

TEST(GeneratedClientTest, ContextStackSeesTheWriteSteps) {
  std::vector<std::string> log;
  auto handlers = std::make_shared<EventHandlerList>();
  handlers->push_back(std::make_shared<StepHandler>(&log));
  transport::RpcHeader header;
  auto stack = ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header);
  ASSERT_NE(stack, nullptr);
  CompactWireWriter w;
  RpcOptions options;
  preprocessSendT(
      w, options, stack.get(), header, "m", [](CompactWireWriter& out) { IntArgs{1}.write(out); },
      [](CompactWireWriter&) { return std::size_t(3); }, 0, nullptr);
  // IntArgs{1} is three bytes in Compact: the field header, zigzag(1) = 2 and the stop byte. Both
  // the data hook and postWrite see that size.
  EXPECT_EQ(log, (std::vector<std::string>{"preWrite", "onWriteData 2 3 m", "postWrite 3"}));
  // The stack does not keep pointing at the request's header once the call has returned; the
  // header belongs to the caller.
  EXPECT_EQ(stack->clientRequestHeader(), nullptr);

  // A protocol error while writing reaches the stack and the caller.
  log.clear();
  BinaryWireWriter bw;
  EXPECT_THROW(preprocessSendT(
                   bw, options, stack.get(), header, "m",
                   [](BinaryWireWriter&) { throw protocol::RpcProtocolError(protocol::RpcProtocolError::SIZE_LIMIT, "too big"); },
                   [](BinaryWireWriter&) { return std::size_t(3); }, 0, nullptr),
               protocol::RpcProtocolError);
  // Only preWrite and the error: a failed write skips both onWriteData and postWrite.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "preWrite");
  EXPECT_NE(log[1].find("too big"), std::string::npos);
}

TEST(GeneratedClientTest, WriterForUnknownProtocolThrows) {
  // The writer arrives as an lvalue, so decay_t has to strip the reference before its type can be
  // matched to a protocol id.
  EXPECT_EQ(withWriterFor(2, [](auto& w) { return detail::protocolIdOf<std::decay_t<decltype(w)>>(); }), 2);
  EXPECT_EQ(withWriterFor(0, [](auto& w) { return detail::protocolIdOf<std::decay_t<decltype(w)>>(); }), 0);
  try {
    // Id 1 has no writer, so the function passed in is not run and an RpcAppError is thrown
    // instead.
    withWriterFor(1, [](auto&) { return 0; });
    FAIL();
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getMessage(), "Could not find Protocol");
  }
}

TEST(GeneratedClientTest, SerializationLeavesTheFiberStack) {
  drosk::fibers::FiberScheduler fibers(std::make_unique<drosk::fibers::SimpleLoopController>());
  // Filled inside the fiber task and checked after the loop has drained, so both results have to
  // come back to the task first.
  std::string bytes, thrown;
  fibers.addTask([&] {
    RpcOptions options;
    transport::RpcHeader header;
    auto request = serializeRequest(
        kBinaryProtocolId, options, nullptr, header, "m", [](auto& w) { IntArgs{1}.write(w); },
        [](auto&) { return std::size_t(8); }, 0, nullptr);
    bytes = flat(request.buffer.get());
    try {
      // Covers the error path on a fiber: the exception has to reach this catch inside the task,
      // just as it would on a plain thread.
      serializeRequest(
          7, options, nullptr, header, "m", [](auto&) {}, [](auto&) { return std::size_t(0); }, 0, nullptr);
    } catch (const RpcAppError& e) {
      thrown = e.getMessage();
    }
  });
  // The task runs here, on this thread, so the strings can be read afterwards without a lock.
  fibers.loopUntilNoReady();
  // Binary: i32 field 1 (type 8, id 1, value 1), stop.
  EXPECT_EQ(bytes, std::string("\x08\x00\x01\x00\x00\x00\x01\x00", 8));
  EXPECT_EQ(thrown, "Could not find Protocol");
}

// ---- callback preparation ----------------------------------------------------------

class ProtocolChannel final : public RequestChannel {
 public:
  void setCloseCallback(CloseCallback*) override {}
  drosk::IoLoop* getIoLoop() const override { return nullptr; }
  std::uint16_t getProtocolId() override { return 0; }
};

class TestClient final : public GeneratedClientBase {
 public:
  using GeneratedClientBase::GeneratedClientBase;
  std::string_view getServiceName() const noexcept override { return "TestService"; }
};

// Turns each outcome into one line of text. Replies show the protocol id and whether a context
// stack came along; errors show the exception's text, which is moved out of the state.
class RecordingCallback : public RequestCallback {
 public:
  explicit RecordingCallback(std::vector<std::string>* l) : log(l) {}
  void requestSent() override {}
  void replyReceived(ClientReplyState&& s) override {
    log->push_back("reply protocol " + std::to_string(s.protocolId()) + (s.ctx() ? " ctx" : ""));
  }
  void requestError(ClientReplyState&& s) override { log->push_back(std::move(s).exception().what().toStdString()); }
  std::vector<std::string>* log;
};

TEST(GeneratedClientTest, PrepareHandsTheContextToTheCallback) {
  TestClient client(std::make_shared<ProtocolChannel>());
  std::vector<std::string> log;
  auto handlers = std::make_shared<EventHandlerList>();
  handlers->push_back(std::make_shared<StepHandler>(&log));
  transport::RpcHeader header;
  auto stack = ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header);
  // Kept for comparison, since the unique_ptr is emptied further down.
  ContextStack* raw = stack.get();

  // No callback: the stack stays with the caller.
  auto [none, kept] = client.prepareRequestClientCallback(nullptr, stack);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(kept, raw);
  EXPECT_EQ(stack.get(), raw);

  std::vector<std::string> replies;
  auto [cb, ctx] = client.prepareRequestClientCallback(std::make_unique<RecordingCallback>(&replies), stack);
  // The callback now owns the stack. The returned pointer is a plain borrow for use while the
  // request is prepared, and it ends with the callback's hold on the stack.
  EXPECT_EQ(ctx, raw);
  EXPECT_EQ(stack, nullptr);
  // The callback frees itself (ASan would report a leak otherwise) and
  // carries the channel's protocol and the stack into the state.
  cb.release()->onResponse(ClientReplyState());
  // The state was default-made, so both the protocol and the stack in this line were put there by
  // the prepared callback.
  EXPECT_EQ(replies, std::vector<std::string>{"reply protocol 0 ctx"});
}

// ---- reply decoding -----------------------------------------------------------------

using VoidResult = TarnPresult<true>;
using IntResult = TarnPresult<true, FieldData<0, type_class::integral, std::int32_t>>;

template <class Reader>
std::uint16_t idOf() {
  return detail::readerProtocolIdOf<Reader>();
}

template <class Writer, class F>
std::string serialize(F&& f) {
  drosk::IoChunkQueue q;
  {
    // The inner scope ends the writer before its output queue is read.
    Writer w;
    w.setOutput(&q);
    f(w);
  }
  std::string out;
  q.appendToString(out);
  return out;
}

// A result struct with only its return value set: the value goes in field 0, the id that IntResult
// reads.
template <class Writer>
std::string intReply(std::int32_t v) {
  return serialize<Writer>([&](Writer& w) {
    w.writeStructBegin("");
    w.writeFieldBegin("", protocol::FieldTypeCode::I32, 0);
    w.writeI32(v);
    w.writeFieldEnd();
    w.writeFieldStop();
    w.writeStructEnd();
  });
}

// Leaves the protocol id unset on purpose, so the state has to learn it from the envelope. The
// envelope is added before splitting, so its own bytes are spread over one-byte buffers as well.
template <class Writer>
ClientReplyState enveloped(MessageType kind, const std::string& body, bool split) {
  auto chain = addEnvelope(detail::protocolIdOf<Writer>(), kind, 0, "m", drosk::IoChunk::copyBuffer(body));
  if (split) chain = splitEveryByte(chain->template to<std::string>());
  return ClientReplyState::create(std::move(chain), nullptr, {}, kUnsetProtocolId);
}

// Pairs each writer with its reader. The general template has no definition, so a writer without a
// pairing does not compile.
template <class Writer>
struct ReaderOf;
template <>
struct ReaderOf<CompactWireWriter> {
  using type = CompactWireReader;
};
template <>
struct ReaderOf<BinaryWireWriter> {
  using type = BinaryWireReader;
};

// Runs one set of replies for a single protocol and buffer layout. Results come back as an
// exception holder, where an empty one means success.
template <class Writer>
void checkReplies(bool split) {
  SCOPED_TRACE(split ? "split" : "whole");
  {
    auto state = enveloped<Writer>(MESSAGE_REPLY, intReply<Writer>(42), split);
    std::int32_t v = 0;
    // The result struct holds a pointer to v, so decoding writes straight into the local.
    IntResult result(&v);
    EXPECT_FALSE(detail::ac::processReply(state, result));
    EXPECT_EQ(v, 42);
    // Checked apart from the value, because being set is a separate mark that tells a returned
    // value from a missing one.
    EXPECT_TRUE(result.template getIsSet<0>());
  }
  {
    auto state = enveloped<Writer>(MESSAGE_EXCEPTION,
                                   serialize<Writer>([](Writer& w) { RpcAppError(9, "bad protocol").write(w); }), split);
    VoidResult result;
    auto ew = detail::ac::processReply(state, result);
    auto* e = ew.template get_exception<RpcAppError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getType(), 9);
    EXPECT_EQ(e->getMessage(), "bad protocol");
  }
  {
    // A call where a reply belongs: the struct is skipped, then type 2.
    const std::string body = intReply<Writer>(7);
    auto state = enveloped<Writer>(MESSAGE_CALL, body, split);
    typename ReaderOf<Writer>::type reader;
    VoidResult result;
    // Called with an explicit reader rather than through processReply, so the reader's position
    // can be looked at afterwards.
    auto ew = detail::ac::recv_wrapped_impl(reader, state, result);
    auto* e = ew.template get_exception<RpcAppError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getType(), RpcAppError::INVALID_MESSAGE_TYPE);
    EXPECT_EQ(e->getMessage(), "");
    // The position counts from the body's start, because the envelope was already removed.
    // Reaching the body's size means the unwanted struct was skipped to its end.
    EXPECT_EQ(reader.cursor().getCurrentPosition(), body.size());
  }
  {
    // A reply cut short is returned as an error, never thrown.
    std::string body = intReply<Writer>(123456);
    // Removes the stop byte and the last byte of the value in both protocols. Binary keeps 3 of 4
    // value bytes; Compact keeps 2 of the 3 varint bytes of zigzag(123456) = 246912.
    body.resize(body.size() - 2);
    auto state = enveloped<Writer>(MESSAGE_REPLY, body, split);
    std::int32_t v = 0;
    IntResult result(&v);
    EXPECT_TRUE(detail::ac::processReply(state, result));
  }
}

TEST(GeneratedClientTest, RepliesByMessageTypeInBothProtocols) {
  // Split and whole layouts carry the same bytes, so any difference in outcome comes from reads
  // that cross buffers.
  for (bool split : {false, true}) {
    checkReplies<CompactWireWriter>(split);
    checkReplies<BinaryWireWriter>(split);
  }
}

TEST(GeneratedClientTest, ReplyStatesWithoutAReply) {
  VoidResult result;
  {
    auto state = ClientReplyState::error(drosk::exception_holder(std::runtime_error("gone")));
    // An error that the state already carries is returned as it is, with its type and text.
    EXPECT_EQ(detail::ac::processReply(state, result).what().toStdString(), "std::runtime_error: gone");
  }
  {
    // A default state has neither a buffer nor an error, and that is reported as an error of its
    // own.
    ClientReplyState state;
    auto ew = detail::ac::processReply(state, result);
    ASSERT_NE(ew.get_exception<RpcAppError>(), nullptr);
    EXPECT_EQ(ew.get_exception<RpcAppError>()->getMessage(), "recv_ called without result");
  }
  {
    auto state = ClientReplyState::create(bytes({0x82, 0x21, 0x00, 0x01, 'm', 0x00}), nullptr, {}, kUnsetProtocolId);
    // Set after the envelope was read, so it replaces the id found there with one that no reader
    // serves.
    state.setProtocolId(5);
    auto ew = detail::ac::processReply(state, result);
    ASSERT_NE(ew.get_exception<RpcAppError>(), nullptr);
    EXPECT_EQ(ew.get_exception<RpcAppError>()->getMessage(), "Could not find Protocol");
  }
  {
    // An envelope that does not parse reads as the protocol error it was
    // turned into.
    auto state = ClientReplyState::create(bytes({0x99, 0x01}), nullptr, {}, kUnsetProtocolId);
    auto ew = detail::ac::processReply(state, result);
    auto* e = ew.get_exception<RpcAppError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getType(), RpcAppError::PROTOCOL_ERROR);
    EXPECT_EQ(e->getMessage(), "Invalid message envelope!");
  }
}

TEST(GeneratedClientTest, ExceptionReplyWithHeadersThatDoNotRebuild) {
  // Headers naming an exception that cannot be rebuilt leave the error
  // struct of the body as the answer.
  auto header = std::make_unique<transport::RpcHeader>();
  header->setReadHeader("anyext", "example.com/a/Unregistered");
  header->setReadHeader("anyex", "AA==");
  auto body = serialize<CompactWireWriter>([](CompactWireWriter& w) { RpcAppError(0, "plain").write(w); });
  auto state = ClientReplyState::create(
      addEnvelope(kCompactProtocolId, MESSAGE_EXCEPTION, 0, "m", drosk::IoChunk::copyBuffer(body)), std::move(header),
      {}, kUnsetProtocolId);
  VoidResult result;
  auto ew = detail::ac::processReply(state, result);
  ASSERT_NE(ew.get_exception<RpcAppError>(), nullptr);
  // The body's text wins, and the failure to rebuild from the headers is not reported in its
  // place.
  EXPECT_EQ(ew.get_exception<RpcAppError>()->getMessage(), "plain");
}

TEST(GeneratedClientTest, ReplyErrorsReachTheContextStack) {
  std::vector<std::string> log;
  auto handlers = std::make_shared<EventHandlerList>();
  handlers->push_back(std::make_shared<StepHandler>(&log));
  transport::RpcHeader header;
  {
    auto state = enveloped<CompactWireWriter>(MESSAGE_REPLY, intReply<CompactWireWriter>(1), false);
    // The state owns the stack from here on, so decoding finds the handlers without being passed
    // them.
    state.resetCtx(ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header));
    std::int32_t v = 0;
    IntResult result(&v);
    EXPECT_FALSE(detail::ac::processReply(state, result));
  }
  // Four bytes: field header 0x05, the long-form id 0, zigzag(1) = 2 and the stop byte. The
  // brackets are empty because the read side passes no method name.
  EXPECT_EQ(log, (std::vector<std::string>{"preRead", "onReadData 2 []", "postRead 4"}));
  log.clear();
  {
    auto state = enveloped<CompactWireWriter>(MESSAGE_CALL, intReply<CompactWireWriter>(1), false);
    state.resetCtx(ContextStack::createWithClientContext(handlers, nullptr, "Svc", "Svc.m", header));
    VoidResult result;
    EXPECT_TRUE(detail::ac::processReply(state, result));
  }
  // As on the write side, an error takes the place of the data and completion hooks.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "preRead");
  // rfind with position 0 matches at the start only, which makes it a prefix test.
  EXPECT_EQ(log[1].rfind("error tarn::RpcAppError", 0), 0u) << log[1];
}

// ---- stream decoding ---------------------------------------------------------------

using Compact = CompactWireReader;
using StringTC = type_class::binary;

// Fixes the reader and item type for the tests below. It is also handed to a stream as its
// decoder, so it has to keep this signature.
drosk::Try<std::string> decodeItem(drosk::Try<StreamPayload>&& p) {
  return detail::ap::decode_stream_element<Compact, std::string, StringTC>(std::move(p));
}

drosk::exception_holder decodeError(drosk::exception_holder ew) {
  return detail::ap::decode_stream_exception<Compact, std::string, StringTC>(std::move(ew));
}

// Gives type and text as one pair, so a mismatch prints both. Anything other than an RpcAppError
// shows up as type -1 with its full text, which keeps a wrong exception type readable in the
// failure.
std::pair<std::int32_t, std::string> appError(const drosk::exception_holder& ew) {
  const auto* e = ew.get_exception<RpcAppError>();
  if (!e) return {-1, ew.what().toStdString()};
  return {e->getType(), e->getMessage()};
}

TEST(GeneratedClientTest, StreamItems) {
  // Field 0 binary "hi": header 0x08 then a long-form id 0 (zigzag 0), length 2.
  auto item = decodeItem(drosk::Try<StreamPayload>(StreamPayload(bytes({0x08, 0x00, 0x02, 'h', 'i', 0x00}), {})));
  ASSERT_TRUE(item.hasValue());
  EXPECT_EQ(item.value(), "hi");
  // No field 0: the item's default.
  auto empty = decodeItem(drosk::Try<StreamPayload>(StreamPayload(bytes({0x00}), {})));
  ASSERT_TRUE(empty.hasValue());
  EXPECT_EQ(empty.value(), "");
  // The same item over one-byte buffers.
  auto split = decodeItem(drosk::Try<StreamPayload>(
      StreamPayload(splitEveryByte(std::string("\x08\x00\x02hi\x00", 6)), {})));
  ASSERT_TRUE(split.hasValue());
  EXPECT_EQ(split.value(), "hi");
  // A truncated item is an error value.
  auto cut = decodeItem(drosk::Try<StreamPayload>(StreamPayload(bytes({0x08, 0x00, 0x05, 'h'}), {})));
  // The length byte promises five characters and only one follows.
  EXPECT_TRUE(cut.hasException());
  // Neither value nor error.
  EXPECT_FALSE(decodeItem(drosk::Try<StreamPayload>()).hasValue());
  // An empty Try stays empty: it is turned into neither a default item nor an error.
  EXPECT_FALSE(decodeItem(drosk::Try<StreamPayload>()).hasException());
}

TEST(GeneratedClientTest, StreamRpcErrorCodes) {
  // Hand-derived Compact StreamRpcError bytes: what_utf8 is field 2
  // (0x28 = delta 2, binary), code is field 4 (delta 2 after 2: 0x25; delta 4
  // from the start: 0x45), zigzag values.
  const struct {
    const char* name;
    std::initializer_list<std::uint8_t> wire;
    std::int32_t type;
    const char* what;
  } rows[] = {
      {"chunk timeout", {0x28, 0x04, 's', 'l', 'o', 'w', 0x25, 0x04, 0x00}, RpcAppError::TIMEOUT, "slow"},
      {"credit timeout", {0x45, 0x02, 0x00}, RpcAppError::TIMEOUT, ""},
      {"closing", {0x45, 0x06, 0x00}, RpcAppError::INTERRUPTION, ""},
      {"unknown code", {0x28, 0x01, 'x', 0x25, 0x00, 0x00}, RpcAppError::UNKNOWN, "x"},
      {"no code", {0x28, 0x01, 'x', 0x00}, RpcAppError::UNKNOWN, "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = decodeError(drosk::exception_holder(detail::EncodedStreamRpcError(bytes(r.wire))));
    EXPECT_EQ(appError(out), std::make_pair(r.type, std::string(r.what)));
  }
  // The Compact reader is used whatever the stream's protocol.
  auto binary = detail::ap::decode_stream_exception<BinaryWireReader, std::string, StringTC>(
      drosk::exception_holder(detail::EncodedStreamRpcError(bytes({0x45, 0x06, 0x00}))));
  EXPECT_EQ(appError(binary).first, RpcAppError::INTERRUPTION);
  // Garbage is an error value, not a throw.
  auto bad = decodeError(drosk::exception_holder(detail::EncodedStreamRpcError(bytes({0x28, 0x7f}))));
  // A length of 127 with no bytes behind it.
  EXPECT_TRUE(bad);
}

// Builds one error payload per form, each form adding a layer of metadata to the one before or
// choosing another branch. The text is used from form 2 upwards, and a null text leaves the field
// absent instead of setting it to an empty string.
StreamPayload errorPayload(std::unique_ptr<drosk::IoChunk> data, int form, const char* what = nullptr) {
  StreamPayloadMetadata md;
  if (form >= 1) {
    PayloadMetadata pm;
    if (form == 1) {
      pm.set_responseMetadata({});
    } else {
      PayloadExceptionMetadataBase base;
      if (what) base.what_utf8_ref() = std::string(what);
      if (form == 3) {
        PayloadExceptionMetadata kind;
        kind.set_declaredException({});
        base.metadata_ref() = std::move(kind);
      } else if (form == 4) {
        PayloadExceptionMetadata kind;
        kind.set_appUnknownException({});
        base.metadata_ref() = std::move(kind);
      }
      pm.set_exceptionMetadata(std::move(base));
    }
    md.payloadMetadata_ref() = std::move(pm);
  }
  return StreamPayload(std::move(data), std::move(md));
}

TEST(GeneratedClientTest, StreamErrorPayloads) {
  // form: 0 no payload metadata, 1 a response member, 2 exception metadata
  // without a kind, 3 declared exception, 4 app unknown exception.
  const struct {
    const char* name;
    int form;
    std::initializer_list<std::uint8_t> data;
    const char* what;
    std::int32_t type;
    const char* message;
  } rows[] = {
      {"no payload metadata", 0, {0x00}, nullptr, RpcAppError::PROTOCOL_ERROR, "stream error without payload metadata"},
      {"response member", 1, {0x00}, nullptr, RpcAppError::PROTOCOL_ERROR,
       "stream error metadata is not exception metadata"},
      {"no kind", 2, {0x00}, "w", RpcAppError::UNKNOWN, "Missing payload exception metadata"},
      {"declared, nothing set", 3, {0x00}, "w", RpcAppError::UNKNOWN, "Failed to parse declared exception"},
      {"declared holding an item", 3, {0x08, 0x00, 0x01, 'a', 0x00}, "w", RpcAppError::PROTOCOL_ERROR,
       "stream error holds a stream item"},
      {"app unknown", 4, {}, "boom", RpcAppError::UNKNOWN, "boom"},
      {"app unknown, no text", 4, {}, nullptr, RpcAppError::UNKNOWN, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    detail::EncodedStreamError error(errorPayload(bytes(r.data), r.form, r.what));
    // Its text is the exception metadata's, on every copy.
    const detail::EncodedStreamError copy(error);
    // Forms 0 and 1 have no exception metadata to take a text from, so theirs is empty.
    EXPECT_EQ(std::string(copy.what()), r.form >= 2 && r.what ? r.what : "");
    EXPECT_EQ(std::string(error.what()), std::string(copy.what()));
    // Moved only now, after both texts have been compared.
    auto out = decodeError(drosk::exception_holder(std::move(error)));
    EXPECT_EQ(appError(out), std::make_pair(r.type, std::string(r.message)));
  }
}

TEST(GeneratedClientTest, EncodedErrors) {
  const std::string appErrorBytes =
      serialize<CompactWireWriter>([](CompactWireWriter& w) { RpcAppError(12, "late").write(w); });
  auto out = decodeError(drosk::exception_holder(detail::EncodedError(drosk::IoChunk::copyBuffer(appErrorBytes))));
  // The type 12 comes through as sent, with no mapping like the one for stream RPC error codes.
  EXPECT_EQ(appError(out), std::make_pair(12, std::string("late")));
  // Over one-byte buffers.
  out = decodeError(drosk::exception_holder(detail::EncodedError(splitEveryByte(appErrorBytes))));
  EXPECT_EQ(appError(out), std::make_pair(12, std::string("late")));
  // An error record that holds an item is the peer's fault: a protocol
  // error, not the end of the process.
  out = decodeError(drosk::exception_holder(detail::EncodedError(bytes({0x08, 0x00, 0x01, 'a', 0x00}))));
  EXPECT_EQ(appError(out), std::make_pair(std::int32_t(RpcAppError::PROTOCOL_ERROR),
                                          std::string("stream error holds a stream item")));
  // Bytes that do not read, or none at all, are an error value.
  out = decodeError(drosk::exception_holder(detail::EncodedError(bytes({0x18}))));
  EXPECT_TRUE(out);
  EXPECT_TRUE(decodeError(drosk::exception_holder(detail::EncodedError(nullptr))));
  EXPECT_TRUE(decodeError(drosk::exception_holder(detail::EncodedStreamRpcError(nullptr))));
  // The text of a plain std::exception depends on the standard library, so it is compared with a
  // real one and not with a literal.
  EXPECT_STREQ(detail::EncodedStreamRpcError(nullptr).what(), std::exception().what());
  EXPECT_TRUE(decodeError(drosk::exception_holder(detail::EncodedStreamError(errorPayload(nullptr, 3, "w")))));
  // No buffer is an error, whereas a buffer holding just the stop byte decodes to the default
  // item.
  EXPECT_TRUE(decodeItem(drosk::Try<StreamPayload>(StreamPayload(nullptr, {}))).hasException());
  // Other errors pass unchanged, also through the item decoder.
  auto item = decodeItem(drosk::Try<StreamPayload>(drosk::exception_holder(std::runtime_error("cut"))));
  ASSERT_TRUE(item.hasException());
  EXPECT_EQ(item.exception().what().toStdString(), "std::runtime_error: cut");
}

// ---- first response of a stream --------------------------------------------------

struct NullServer final : StreamServerCallbackBase {
  // Returning true tells the caller that the stream is still alive after the request for more
  // items.
  bool onStreamRequestN(std::int32_t) override { return true; }
  void onStreamCancel() override {}
};

TEST(GeneratedClientTest, StreamFirstResponseFillsTheChunkStream) {
  // The server outlives the loop: the cancel that ends the stream reaches
  // it on the loop thread.
  NullServer server;
  drosk::ScopedIoLoopThread loop;
  // Filled on the loop thread by the callback and read on this one.
  std::optional<ClientReplyState> got;
  auto* cb = new FunctionReplyCallback([&](ClientReplyState&& s) { got.emplace(std::move(s)); });
  cb->setContext(RequestCallback::Context{false, kCompactProtocolId, nullptr});
  // The callback is on the heap and passed on as a raw pointer wrapped in a Ptr, so it has to free
  // itself once it has been called.
  cb->setDeleteSelf(true);
  auto* streamCallback = createStreamClientCallback(RequestClientCallback::Ptr(cb), BufferOptions{7, 0, 9});
  // Gives access to onFirstResponse. The cast is unchecked and relies on
  // createStreamClientCallback making a bridge of this very type.
  auto* bridge = static_cast<detail::StreamReceiveBridge*>(streamCallback);

  ResponseRpcMetadata md;
  md.load_ref() = 17;
  FirstResponsePayload first(addEnvelope(kCompactProtocolId, MESSAGE_REPLY, 0, "m", bytes({0x00})), std::move(md));
  // The wait orders the two threads: the callback has stored its state before the checks below
  // begin, so got needs no lock.
  loop.getIoLoop()->runInIoLoopThreadAndWait(
      [&] { bridge->onFirstResponse(std::move(first), loop.getIoLoop(), &server); });

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->protocolId(), kCompactProtocolId);
  EXPECT_EQ(got->messageType(), MESSAGE_REPLY);
  ASSERT_NE(got->header(), nullptr);
  EXPECT_EQ(got->header()->getClientType(), 6u);
  // The load from the response metadata is carried over into the header made for the reply.
  EXPECT_EQ(got->header()->getServerLoad(), std::optional<std::int64_t>(17));
  EXPECT_TRUE(got->hasStreamBridge());
  EXPECT_FALSE(got->hasSinkBridge());

  VoidResult result;
  ClientChunkStream<std::string> stream;
  CompactWireReader reader;
  // Decodes the first response and, on success, moves the stream bridge out of the state into the
  // stream.
  EXPECT_FALSE(detail::ac::recv_wrapped_impl(reader, *got, result, stream, &decodeItem));
  EXPECT_TRUE(stream.hasBridge());
  // The buffer options given when the callback was made travel with the bridge: the 7 is the first
  // value of BufferOptions{7, 0, 9}.
  EXPECT_EQ(stream.getBufferOptions().chunkSize, 7);
  // The bridge has one owner at a time, so the state no longer has it.
  EXPECT_FALSE(got->hasStreamBridge());
}

TEST(GeneratedClientTest, StreamFirstResponseErrorAndDetach) {
  std::vector<std::string> log;
  {
    auto* cb = new RecordingCallback(&log);
    cb->setContext(RequestCallback::Context{false, kCompactProtocolId, nullptr});
    cb->setDeleteSelf(true);
    // An error in place of the first response goes to the request callback as an ordinary request
    // error.
    createStreamClientCallback(RequestClientCallback::Ptr(cb), BufferOptions{})
        ->onFirstResponseError(drosk::exception_holder(std::runtime_error("refused")));
  }
  {
    auto* cb = new RecordingCallback(&log);
    cb->setContext(RequestCallback::Context{false, kCompactProtocolId, nullptr});
    cb->setDeleteSelf(true);
    // Destroyed without having been called. The wrapper then reports an error itself, so a caller
    // waiting for the request is not left without an answer.
    delete new RequestClientCallbackWrapper(RequestClientCallback::Ptr(cb), BufferOptions{});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"std::runtime_error: refused", "std::logic_error: Request callback detached"}));
}

TEST(GeneratedClientTest, BatonCallbackHandsTheStateToTheWaiter) {
  {
    // Declared before the callback, which holds a pointer to it and fills it in.
    ClientReplyState state;
    ClientBatonCallback cb(&state);
    EXPECT_TRUE(cb.isSync());
    EXPECT_TRUE(cb.isInlineSafe());
    EXPECT_FALSE(cb.getExecutor());
    // The reply is delivered from another thread, as this one is about to block until it comes.
    std::thread t([&] {
      cb.onResponse(ClientReplyState::create(addEnvelope(kBinaryProtocolId, MESSAGE_REPLY, 0, "m", bytes({0x00})),
                                             nullptr, {}, kUnsetProtocolId));
    });
    cb.waitUntilDone();
    // Joined before the block ends, because the thread may still be inside onResponse when the
    // wait returns, and the callback lives on this stack.
    t.join();
    // Read without a lock: the wait guarantees that the state was stored first.
    EXPECT_EQ(state.protocolId(), kBinaryProtocolId);
    EXPECT_TRUE(state.hasResponseBuffer());
  }
  {
    ClientReplyState state;
    ClientBatonCallback cb(&state);
    std::thread t([&] { cb.onResponseError(drosk::exception_holder(std::runtime_error("down"))); });
    cb.waitUntilDone();
    t.join();
    EXPECT_TRUE(state.isException());
    // An error carries no envelope to learn a protocol from, so the id stays unset. A header is
    // present all the same, and code that reads it needs no null check on this path.
    EXPECT_EQ(state.protocolId(), kUnsetProtocolId);
    EXPECT_NE(state.header(), nullptr);
  }
}

}  // namespace
}  // namespace tarn
