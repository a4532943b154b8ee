// The abstract client channel through which a generated client sends a
// serialized request, and the typed entry points that move a send onto the
// channel's event-loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <drosk/Function.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/async/IoLoop.h>
#include <drosk/memory/GuardedDestruction.h>

#include <tarn/ManagedStringView.h>
#include <tarn/RpcOptions.h>
#include <tarn/async/RequestCallback.h>
#include <tarn/async/StreamClientCallback.h>
#include <tarn/rpc_metadata/RpcMetadata.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

// What a method is beyond its name, as its service declares it. Only the
// unspecified qualifier is named here; another number is kept as given.
enum class FunctionQualifier : std::int32_t { Unspecified = 0 };
// Where a method sits in an interaction; None for a method of the service
// itself.
enum class InteractionMethodPosition : std::int32_t { None = 0 };

// The description of the called method. A generated client keeps one Data
// per method for the life of the process and passes a non-owning view.
class MethodMetadata {
 public:
  struct Data {
    Data(const char* name, FunctionQualifier qualifier, const char* serviceUri,
         InteractionMethodPosition interactionPos, const char* interaction)
        : methodName(name),
          functionQualifier(qualifier),
          serviceUriOrName(serviceUri),
          interactionPosition(interactionPos),
          interactionName(interaction) {}
    std::string methodName;
    FunctionQualifier functionQualifier;
    std::string serviceUriOrName;
    InteractionMethodPosition interactionPosition;
    std::string interactionName;
  };

  static MethodMetadata from_static(const Data* data) noexcept {
    return MethodMetadata(const_cast<Data*>(data), false);
  }
  explicit MethodMetadata(Data data) : isOwning_(true), data_(new Data(std::move(data))) {}
  MethodMetadata(MethodMetadata&& o) noexcept
      : isOwning_(std::exchange(o.isOwning_, false)), data_(std::exchange(o.data_, nullptr)) {}
  MethodMetadata& operator=(MethodMetadata&& o) noexcept {
    if (this != &o) {
      reset();
      isOwning_ = std::exchange(o.isOwning_, false);
      data_ = std::exchange(o.data_, nullptr);
    }
    return *this;
  }
  ~MethodMetadata() { reset(); }

  bool isOwning() const noexcept { return isOwning_; }
  const Data* data() const noexcept { return data_; }
  const std::string& name() const noexcept { return data_->methodName; }

 private:
  MethodMetadata(Data* data, bool owning) noexcept : isOwning_(owning), data_(data) {}
  void reset() noexcept {
    if (isOwning_) delete data_;
    isOwning_ = false;
    data_ = nullptr;
  }
  bool isOwning_ = false;
  Data* data_ = nullptr;
};

using RequestBufferAllocator = drosk::Function<std::unique_ptr<drosk::IoChunk>(std::size_t)>;

// The serialized arguments of one request. The allocator is shared with the
// client that made it: the connection keeps it for its later frames, so it
// outlives a client destroyed in the meantime.
struct SerializedRequest {
  std::unique_ptr<drosk::IoChunk> buffer;
  std::shared_ptr<RequestBufferAllocator> allocator = nullptr;
};

namespace detail {
template <RpcKind Kind>
struct SendCallback {
  static_assert(Kind == RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE || Kind == RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE,
                "sendRequestAsync serves single-response and streaming-response requests");
};
template <>
struct SendCallback<RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE> {
  using type = RequestClientCallback::Ptr;
};
template <>
struct SendCallback<RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE> {
  using type = StreamClientCallback*;
};
template <RpcKind Kind>
using SendCallbackT = typename SendCallback<Kind>::type;
}  // namespace detail

class InteractionId {
 public:
  InteractionId() noexcept = default;
  InteractionId(InteractionId&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  InteractionId& operator=(InteractionId&& o) noexcept {
    id_ = std::exchange(o.id_, 0);
    return *this;
  }
  std::int64_t value() const noexcept { return id_; }
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  friend class RequestChannel;
  explicit InteractionId(std::int64_t id) noexcept : id_(id) {}
  std::int64_t id_ = 0;
};

class SinkClientCallback;
class BiDiClientCallback;

// Told when the connection under a channel has closed.
class CloseCallback {
 public:
  virtual ~CloseCallback() = default;
  virtual void channelClosed() = 0;
};

// A channel is destroyed with destroy(): while a DestructorGuard is held on
// it (for instance by its own code running a callback that may drop the
// last reference), the deletion waits for the guard to go.
class RequestChannel : public virtual drosk::GuardedDestruction {
 public:
  using HeaderPtr = std::shared_ptr<transport::RpcHeader>;
  using FrameworkMetadataPtr = std::unique_ptr<drosk::IoChunk>;

  RequestChannel();
  ~RequestChannel() override = default;
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // The two forms of each send (options by reference, options moved in)
  // forward to each other: a channel overrides at least one of each kind
  // it serves, and must never receive a kind for which it overrides
  // neither.
  virtual void sendRequestResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                   HeaderPtr header, RequestClientCallback::Ptr callback,
                                   FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestNoResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                     HeaderPtr header, RequestClientCallback::Ptr callback,
                                     FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestStream(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                 HeaderPtr header, StreamClientCallback* callback,
                                 FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestSink(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                               HeaderPtr header, SinkClientCallback* callback, FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestResponse(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                   HeaderPtr header, RequestClientCallback::Ptr callback,
                                   FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestNoResponse(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                     HeaderPtr header, RequestClientCallback::Ptr callback,
                                     FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestStream(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                 HeaderPtr header, StreamClientCallback* callback,
                                 FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestSink(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                               HeaderPtr header, SinkClientCallback* callback, FrameworkMetadataPtr frameworkMetadata);
  // Ends the process unless overridden.
  virtual void sendRequestBiDi(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                               HeaderPtr header, BiDiClientCallback* callback, FrameworkMetadataPtr frameworkMetadata);

  // Null: no notification.
  virtual void setCloseCallback(CloseCallback* callback) = 0;
  virtual drosk::IoLoop* getIoLoop() const = 0;
  virtual std::uint16_t getProtocolId() = 0;

  // The base forms of terminateInteraction and registerInteraction end the
  // process.
  virtual void terminateInteraction(InteractionId id);
  // A process-wide id (the first is 1), registered under `name`. A
  // borrowed name must outlive the interaction's registration.
  virtual InteractionId createInteraction(ManagedStringView name);
  virtual InteractionId registerInteraction(ManagedStringView name, std::int64_t id);

  // The typed send of generated clients, for SINGLE_REQUEST_SINGLE_RESPONSE
  // (an owning callback pointer) and SINGLE_REQUEST_STREAMING_RESPONSE (a
  // stream callback). Moves the send onto the event-loop thread, or sends
  // at once when there is no loop or the caller is on it. Moved options
  // reach the moved form of the send; options given by reference are
  // copied for the hop and reach the reference form. A single-response
  // callback that the send leaves behind, or a queued send that never
  // runs, is completed with "Request callback detached"; a stream callback
  // of a send that never runs gets the same error as its first response.
  template <RpcKind Kind>
  void sendRequestAsync(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                        detail::SendCallbackT<Kind> callback, FrameworkMetadataPtr frameworkMetadata) {
    sendAsync<Kind, true>(std::move(options), std::move(method), std::move(request), std::move(header),
                          std::move(callback), std::move(frameworkMetadata));
  }
  template <RpcKind Kind>
  void sendRequestAsync(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                        HeaderPtr header, detail::SendCallbackT<Kind> callback,
                        FrameworkMetadataPtr frameworkMetadata) {
    sendAsync<Kind, false>(options, std::move(method), std::move(request), std::move(header), std::move(callback),
                           std::move(frameworkMetadata));
  }

  // The untyped forms that existed before sendRequestAsync; they pick the
  // same slots.
  template <class Options>
  void sendRequestResponseAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                                HeaderPtr header, RequestClientCallback::Ptr callback,
                                FrameworkMetadataPtr frameworkMetadata) {
    sendRequestAsync<RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE>(std::forward<Options>(options), std::move(method),
                                                              std::move(request), std::move(header),
                                                              std::move(callback), std::move(frameworkMetadata));
  }
  template <class Options>
  void sendRequestStreamAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                              StreamClientCallback* callback, FrameworkMetadataPtr frameworkMetadata) {
    sendRequestAsync<RpcKind::SINGLE_REQUEST_STREAMING_RESPONSE>(std::forward<Options>(options), std::move(method),
                                                                 std::move(request), std::move(header), callback,
                                                                 std::move(frameworkMetadata));
  }

  void setChecksumSamplingRate(std::uint64_t rate) noexcept { checksumSamplingRate_ = rate; }
  std::uint64_t getChecksumSamplingRate() const noexcept { return checksumSamplingRate_; }

 protected:
  static InteractionId createInteractionId(std::int64_t id) noexcept { return InteractionId(id); }
  static void releaseInteractionId(InteractionId&& id) noexcept { id.id_ = 0; }

 private:
  template <RpcKind Kind, bool Moved, class Options>
  void sendAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                 detail::SendCallbackT<Kind> callback, FrameworkMetadataPtr frameworkMetadata);
  template <RpcKind Kind, bool Moved, class Options, class Callback>
  void dispatch(Options&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                Callback&& callback, FrameworkMetadataPtr frameworkMetadata);

  std::uint64_t checksumSamplingRate_;
};

namespace detail {
// A stream send that was dropped before it reached the channel: the stream
// callback is failed, so that its subscriber does not wait for ever.
class PendingStreamCallback {
 public:
  explicit PendingStreamCallback(StreamClientCallback* cb) noexcept : cb_(cb) {}
  PendingStreamCallback(PendingStreamCallback&& o) noexcept : cb_(std::exchange(o.cb_, nullptr)) {}
  PendingStreamCallback& operator=(PendingStreamCallback&&) = delete;
  ~PendingStreamCallback() {
    if (cb_) cb_->onFirstResponseError(drosk::exception_holder(std::logic_error("Request callback detached")));
  }
  StreamClientCallback* release() noexcept { return std::exchange(cb_, nullptr); }

 private:
  StreamClientCallback* cb_;
};
}  // namespace detail

template <RpcKind Kind, bool Moved, class Options, class Callback>
void RequestChannel::dispatch(Options&& options, MethodMetadata&& method, SerializedRequest&& request, HeaderPtr header,
                              Callback&& callback, FrameworkMetadataPtr frameworkMetadata) {
  using OptionsArg = std::conditional_t<Moved, RpcOptions&&, const RpcOptions&>;
  if constexpr (Kind == RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE) {
    sendRequestResponse(static_cast<OptionsArg>(options), std::move(method), std::move(request), std::move(header),
                        std::forward<Callback>(callback), std::move(frameworkMetadata));
  } else {
    sendRequestStream(static_cast<OptionsArg>(options), std::move(method), std::move(request), std::move(header),
                      std::forward<Callback>(callback), std::move(frameworkMetadata));
  }
}

template <RpcKind Kind, bool Moved, class Options>
void RequestChannel::sendAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                               HeaderPtr header, detail::SendCallbackT<Kind> callback,
                               FrameworkMetadataPtr frameworkMetadata) {
  drosk::IoLoop* loop = getIoLoop();
  if (!loop || loop->isInIoLoopThread()) {
    dispatch<Kind, Moved>(std::forward<Options>(options), std::move(method), std::move(request), std::move(header),
                          std::move(callback), std::move(frameworkMetadata));
    return;
  }
  // Options given by reference are copied here: the caller may change its
  // own right after the call.
  if constexpr (Kind == RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE) {
    loop->runInIoLoopThread([this, options = RpcOptions(std::forward<Options>(options)), method = std::move(method),
                             request = std::move(request), header = std::move(header), callback = std::move(callback),
                             frameworkMetadata = std::move(frameworkMetadata)]() mutable {
      dispatch<Kind, Moved>(std::move(options), std::move(method), std::move(request), std::move(header),
                            std::move(callback), std::move(frameworkMetadata));
    });
  } else {
    loop->runInIoLoopThread([this, options = RpcOptions(std::forward<Options>(options)), method = std::move(method),
                             request = std::move(request), header = std::move(header),
                             pending = detail::PendingStreamCallback(callback),
                             frameworkMetadata = std::move(frameworkMetadata)]() mutable {
      dispatch<Kind, Moved>(std::move(options), std::move(method), std::move(request), std::move(header),
                            pending.release(), std::move(frameworkMetadata));
    });
  }
}

// The send of a generated client's single-response call: every argument
// moves on to the channel's sendRequestAsync of the same kind.
template <RpcKind Kind, class Options>
void clientSendT(SerializedRequest&& request, Options&& options, RequestClientCallback::Ptr callback,
                 RequestChannel::HeaderPtr header, RequestChannel& channel, MethodMetadata&& method,
                 RequestChannel::FrameworkMetadataPtr frameworkMetadata) {
  static_assert(Kind == RpcKind::SINGLE_REQUEST_SINGLE_RESPONSE, "clientSendT serves single-response requests");
  static_assert(std::is_same_v<std::remove_cvref_t<Options>, RpcOptions>);
  channel.sendRequestAsync<Kind>(std::forward<Options>(options), std::move(method), std::move(request),
                                 std::move(header), std::move(callback), std::move(frameworkMetadata));
}

}  // namespace tarn
