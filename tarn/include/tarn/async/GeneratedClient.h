// What a generated service client stands on: the base class that holds the
// channel and hands a request's context to its callback, the serialization
// of a request's arguments into a buffer with headroom for the request
// metadata (and the decision to checksum it), the reply decoders that turn
// a reply state into the method's result or its error, and the stream
// decoders that turn each stream item or stream error into a value or an
// error.
//
// Decoders never throw and never stop the process on what a peer sent: a
// malformed reply or stream error becomes the returned error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <drosk/ExceptionHolder.h>
#include <drosk/Try.h>
#include <drosk/io/IoChunk.h>
#include <drosk/fibers/FiberScheduler.h>
#include <drosk/io/IoChunkQueue.h>

#include <tarn/GeneratedSupport.h>
#include <tarn/RpcAppError.h>
#include <tarn/RpcOptions.h>
#include <tarn/async/ClientExceptions.h>
#include <tarn/async/EncodedStreamErrors.h>
#include <tarn/async/RequestCallback.h>
#include <tarn/async/RequestChannel.h>
#include <tarn/async/StreamPayloads.h>
#include <tarn/core/ContextStack.h>
#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/protocol/Protocol.h>
#include <tarn/transport/EnvelopeCodec.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

class GeneratedClientBase : public RpcClientBase {
 public:
  struct Options {
    // Start with the process-wide client event handlers.
    bool includeGlobalLegacyClientHandlers = true;
    std::shared_ptr<RequestBufferAllocator> requestBufferAllocator;
  };

  explicit GeneratedClientBase(std::shared_ptr<RequestChannel> channel)
      : GeneratedClientBase(std::move(channel), Options()) {}
  GeneratedClientBase(std::shared_ptr<RequestChannel> channel, Options options);
  ~GeneratedClientBase() override = default;

  virtual std::string_view getServiceName() const noexcept = 0;

  RequestChannel* getChannel() const noexcept { return channel_.get(); }
  const std::shared_ptr<RequestChannel>& getChannelShared() const noexcept { return channel_; }
  const std::shared_ptr<ClientInterceptorList>& getClientInterceptors() const noexcept { return interceptors_; }
  const std::shared_ptr<RequestBufferAllocator>& getRequestBufferAllocator() const noexcept {
    return requestBufferAllocator_;
  }

  // Gives the callback the request's context (the channel's protocol and
  // the context stack, which the callback then owns) and makes it free
  // itself once completed. A null callback leaves the stack with the
  // caller. The second result is the stack, owned by whoever holds it now.
  std::pair<RequestClientCallback::Ptr, ContextStack*> prepareRequestClientCallback(
      std::unique_ptr<RequestCallback> callback, ContextStack::UniquePtr& ctx);

 private:
  std::shared_ptr<RequestChannel> channel_;
  std::shared_ptr<ClientInterceptorList> interceptors_;
  std::shared_ptr<RequestBufferAllocator> requestBufferAllocator_;
};

namespace detail {

// Bytes left in front of a request's arguments for its metadata.
inline constexpr std::size_t kRequestHeadroom = 128;
inline constexpr std::size_t kDefaultWriterGrowth = 16320;

// Whether a request with this checksum choice and sampling rate carries a
// checksum: always for choice 3 (CRC32C asked for), else about one request
// in `rate` (never for 0). Draws from the calling thread's generator.
bool shouldChecksumRequest(std::uint8_t checksumChoice, std::uint64_t rate);

template <class Writer>
constexpr std::uint16_t protocolIdOf() noexcept {
  return std::is_same_v<Writer, CompactWireWriter> ? kCompactProtocolId : kBinaryProtocolId;
}
template <class Reader>
constexpr std::uint16_t readerProtocolIdOf() noexcept {
  return std::is_same_v<Reader, CompactWireReader> ? kCompactProtocolId : kBinaryProtocolId;
}

[[noreturn]] void throwProtocolNotFound();

}  // namespace detail

// Calls f with a writer for the protocol: 2 Compact, 0 Binary; any other
// throws RpcAppError "Could not find Protocol".
template <class F>
decltype(auto) withWriterFor(std::uint16_t protocolId, F&& f) {
  if (protocolId == kCompactProtocolId) {
    CompactWireWriter writer(ExternalBufferSharing::SHARE);
    return f(writer);
  }
  if (protocolId == kBinaryProtocolId) {
    BinaryWireWriter writer(ExternalBufferSharing::SHARE);
    return f(writer);
  }
  detail::throwProtocolNotFound();
}

// Serializes a request's arguments. The first buffer has room for the size
// estimate and 128 bytes in front for the request metadata; with an
// allocator every buffer comes from it. Decides whether to checksum and
// stores the CRC32C in the header when it does.
template <class Writer, class WriteArgs, class SizeArgs>
SerializedRequest preprocessSendT(Writer& writer, const RpcOptions& options, ContextStack* ctx,
                                  transport::RpcHeader& header, std::string_view methodName, WriteArgs&& writeArgs,
                                  SizeArgs&& sizeArgs, std::uint64_t checksumSamplingRate,
                                  const std::shared_ptr<RequestBufferAllocator>& allocator) {
  const std::size_t n = sizeArgs(writer);
  drosk::IoChunkQueue queue(drosk::IoChunkQueue::cacheChainLength());
  std::unique_ptr<drosk::IoChunk> first;
  if (allocator) {
    queue.setAllocateFn(allocator.get());
    first = (*allocator)(n + detail::kRequestHeadroom);
  } else {
    first = drosk::IoChunk::create(n + detail::kRequestHeadroom);
  }
  first->reserve(detail::kRequestHeadroom, n);
  queue.append(std::move(first));

  struct Detach {
    Writer& w;
    ~Detach() { w.setOutput(nullptr, detail::kDefaultWriterGrowth); }
  } detach{writer};
  writer.setOutput(&queue, std::min<std::size_t>(n, detail::kDefaultWriterGrowth));
  try {
    if (ctx) ctx->preWrite();
    writeArgs(writer);
    if (ctx) {
      ctx->onWriteData(SerializedMessage{detail::protocolIdOf<Writer>(), queue.front(), methodName});
      ctx->postWrite(std::uint32_t(queue.cachedChainLength()));
      ctx->resetClientRequestContextHeader();
    }
  } catch (const RpcErrorBase&) {
    if (ctx) ctx->handlerErrorWrapped(drosk::exception_holder(std::current_exception()));
    throw;
  }
  writer.setOutput(nullptr, detail::kDefaultWriterGrowth);  // commits the bytes written

  SerializedRequest request{queue.move(), allocator};
  if (detail::shouldChecksumRequest(options.getChecksum(), checksumSamplingRate)) {
    header.setCrc32c(request.buffer ? checksum::crc32c(*request.buffer) : ~std::uint32_t{0});
  }
  return request;
}

// Serializes a request with the writer the protocol names (see
// withWriterFor). writeArgs and sizeArgs take the writer (auto&). On a
// fiber, the work runs on the thread's own stack, and its exception is
// rethrown here.
template <class WriteArgs, class SizeArgs>
SerializedRequest serializeRequest(std::uint16_t protocolId, const RpcOptions& options, ContextStack* ctx,
                                   transport::RpcHeader& header, std::string_view methodName, WriteArgs&& writeArgs,
                                   SizeArgs&& sizeArgs, std::uint64_t checksumSamplingRate,
                                   const std::shared_ptr<RequestBufferAllocator>& allocator) {
  auto work = [&] {
    return withWriterFor(protocolId, [&](auto& writer) {
      return preprocessSendT(writer, options, ctx, header, methodName, writeArgs, sizeArgs, checksumSamplingRate,
                             allocator);
    });
  };
  if (auto* fibers = drosk::fibers::FiberScheduler::getCurrentFiberScheduler()) return fibers->runOnCallerStack(work);
  return work();
}

namespace detail::ac {

// Reads the reply in the state into `result`, or returns the error the
// reply stands for. Never throws.
template <class Reader, class Result>
drosk::exception_holder recv_wrapped_helper(Reader& reader, ClientReplyState& state, Result& result) noexcept {
  ContextStack* ctx = state.ctx();
  try {
    if (ctx) ctx->preRead();
    switch (state.messageType()) {
      case MESSAGE_REPLY: {
        if (ctx) ctx->onReadData(SerializedMessage{readerProtocolIdOf<Reader>(), state.buffer(), {}});
        result.read(reader);
        if (ctx) ctx->postRead(state.header(), std::uint32_t(state.buffer()->computeChainDataLength()));
        return {};
      }
      case MESSAGE_EXCEPTION: {
        if (const transport::RpcHeader* header = state.header()) {
          std::unordered_map<std::string, std::string> headers;
          for (const auto& [k, v] : header->getHeaders()) headers.emplace(k, v);
          if (drosk::exception_holder carried = try_extract_any_exception(headers)) return carried;
        }
        RpcAppError error;
        error.read(reader);
        return drosk::exception_holder(std::move(error));
      }
      default:
        skip(reader, protocol::FieldTypeCode::Struct);
        return drosk::exception_holder(RpcAppError(RpcAppError::INVALID_MESSAGE_TYPE, ""));
    }
  } catch (...) {
    return drosk::exception_holder(std::current_exception());
  }
}

// A reply that expects no stream.
template <class Reader, class Result>
drosk::exception_holder recv_wrapped_impl(Reader& reader, ClientReplyState& state, Result& result) noexcept {
  if (!state.hasResponseBuffer()) {
    return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "recv_ called without result"));
  }
  reader.setInput(state.buffer());
  drosk::exception_holder ew = recv_wrapped_helper(reader, state, result);
  if (ew && state.ctx()) state.ctx()->handlerErrorWrapped(ew);
  return ew;
}

// The first response of a stream; on success `stream` takes the consumer
// side of the state's bridge with `decode` as its item decoder.
template <class Reader, class FirstResult, class T>
drosk::exception_holder recv_wrapped_impl(Reader& reader, ClientReplyState& state, FirstResult& first,
                                          ClientChunkStream<T>& stream,
                                          typename ClientChunkStream<T>::DecodeFn decode) noexcept {
  drosk::exception_holder ew = recv_wrapped_impl(reader, state, first);
  if (ew) return ew;
  stream = ClientChunkStream<T>(state.extractStreamBridge(), std::move(decode), state.bufferOptions());
  return {};
}

// The processor a generated method runs on its reply: the state's error,
// a missing response, or the reply read with the reader its protocol names.
template <class Result>
drosk::exception_holder processReply(ClientReplyState& state, Result& result) noexcept {
  if (state.isException()) return state.exceptionRef();
  if (!state.hasResponseBuffer()) {
    return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "recv_ called without result"));
  }
  if (state.protocolId() == kCompactProtocolId) {
    CompactWireReader reader;
    return recv_wrapped_impl(reader, state, result);
  }
  if (state.protocolId() == kBinaryProtocolId) {
    BinaryWireReader reader;
    return recv_wrapped_impl(reader, state, result);
  }
  return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Could not find Protocol"));
}

}  // namespace detail::ac

namespace detail::ap {

// The record a stream item travels in: field 0 holds the item.
template <class T, class TC>
using StreamItemResult = TarnPresult<true, FieldData<0, TC, T>>;

// An error whose bytes break what the decoder needs (the peer's fault).
drosk::exception_holder malformedStreamError(std::string_view what);

// The chain to read: an absent one reads as no bytes.
const drosk::IoChunk* orEmpty(const drosk::IoChunk* chain) noexcept;

// The StreamRpcError of an ERROR frame, as the caller's error.
drosk::exception_holder decodeStreamRpcError(const drosk::IoChunk* buffer);

template <class Reader, class T, class TC>
T decode_stream_payload_impl(const drosk::IoChunk* payload) {
  T value{};
  StreamItemResult<T, TC> result(&value);
  Reader reader;
  reader.setInput(orEmpty(payload));
  result.read(reader);
  return value;
}

// Turns a stream error into the caller's error. The streams of this system
// declare no exceptions, so an error record is always an RpcAppError; a
// record that holds an item where an error belongs is a protocol error.
template <class Reader, class T, class TC>
drosk::exception_holder decode_stream_exception(drosk::exception_holder ew) noexcept {
  try {
    if (auto* encoded = ew.get_exception<EncodedError>()) {
      T value{};
      StreamItemResult<T, TC> result(&value);
      Reader reader;
      reader.setInput(orEmpty(encoded->encoded.get()));
      result.read(reader);
      if (result.template getIsSet<0>()) return malformedStreamError("stream error holds a stream item");
      RpcAppError error;
      Reader again;
      again.setInput(orEmpty(encoded->encoded.get()));
      error.read(again);
      return drosk::exception_holder(std::move(error));
    }
    if (auto* streamError = ew.get_exception<EncodedStreamError>()) {
      const PayloadMetadata* payloadMetadata = streamError->encoded.metadata.get_payloadMetadata();
      if (!payloadMetadata) return malformedStreamError("stream error without payload metadata");
      if (payloadMetadata->getType() != PayloadMetadata::Type::exceptionMetadata) {
        return malformedStreamError("stream error metadata is not exception metadata");
      }
      const PayloadExceptionMetadataBase& base = payloadMetadata->get_exceptionMetadata();
      const PayloadExceptionMetadata* kind = base.get_metadata();
      if (!kind) return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Missing payload exception metadata"));
      if (kind->getType() == PayloadExceptionMetadata::Type::declaredException) {
        T value{};
        StreamItemResult<T, TC> result(&value);
        Reader reader;
        reader.setInput(orEmpty(streamError->encoded.payload.get()));
        result.read(reader);
        if (result.template getIsSet<0>()) return malformedStreamError("stream error holds a stream item");
        return drosk::exception_holder(RpcAppError(RpcAppError::UNKNOWN, "Failed to parse declared exception"));
      }
      return drosk::exception_holder(
          RpcAppError(RpcAppError::UNKNOWN, base.get_what_utf8() ? *base.get_what_utf8() : std::string()));
    }
    if (auto* rpcError = ew.get_exception<EncodedStreamRpcError>()) return decodeStreamRpcError(rpcError->encoded.get());
    return ew;
  } catch (...) {
    return drosk::exception_holder(std::current_exception());
  }
}

// The decode function of a stream of T items read with Reader.
template <class Reader, class T, class TC>
drosk::Try<T> decode_stream_element(drosk::Try<StreamPayload>&& payload) noexcept {
  if (payload.hasValue()) {
    try {
      return drosk::Try<T>(decode_stream_payload_impl<Reader, T, TC>(payload.value().payload.get()));
    } catch (...) {
      return drosk::Try<T>(drosk::exception_holder(std::current_exception()));
    }
  }
  if (payload.hasException()) {
    return drosk::Try<T>(decode_stream_exception<Reader, T, TC>(std::move(payload).exception()));
  }
  return drosk::Try<T>();
}

}  // namespace detail::ap

}  // namespace tarn
