// The abstract client channel through which a generated client sends a
// serialized request, and the typed entry points that move a send onto the
// channel's event-loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <drosk/Function.h>
#include <drosk/io/IoChunk.h>
#include <drosk/io/async/IoLoop.h>

#include <tarn/RpcOptions.h>
#include <tarn/async/RequestCallback.h>
#include <tarn/async/StreamClientCallback.h>
#include <tarn/transport/RpcHeader.h>

namespace tarn {

// The description of the called method. A generated client keeps one Data
// per method for the life of the process and passes a non-owning view.
class MethodMetadata {
 public:
  struct Data {
    Data(const char* name, std::int32_t qualifier, const char* serviceUri, std::int32_t interactionPos,
         const char* interaction)
        : methodName(name),
          functionQualifier(qualifier),
          serviceUriOrName(serviceUri),
          interactionPosition(interactionPos),
          interactionName(interaction) {}
    std::string methodName;
    std::int32_t functionQualifier;
    std::string serviceUriOrName;
    std::int32_t interactionPosition;
    std::string interactionName;
  };

  static MethodMetadata from_static(const Data* data) noexcept { return MethodMetadata(const_cast<Data*>(data), false); }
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

// The serialized arguments of one request.
struct SerializedRequest {
  std::unique_ptr<drosk::IoChunk> buffer;
  RequestBufferAllocator* allocator = nullptr;
};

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

class RequestChannel {
 public:
  using HeaderPtr = std::shared_ptr<transport::RpcHeader>;
  using FrameworkMetadataPtr = std::unique_ptr<drosk::IoChunk>;

  RequestChannel();
  virtual ~RequestChannel() = default;
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // Each pair's two forms forward to each other: a channel overrides one.
  virtual void sendRequestResponse(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                   HeaderPtr header, RequestClientCallback::Ptr callback,
                                   FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestStream(const RpcOptions& options, MethodMetadata&& method, SerializedRequest&& request,
                                 HeaderPtr header, StreamClientCallback* callback,
                                 FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestResponse(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                   HeaderPtr header, RequestClientCallback::Ptr callback,
                                   FrameworkMetadataPtr frameworkMetadata);
  virtual void sendRequestStream(RpcOptions&& options, MethodMetadata&& method, SerializedRequest&& request,
                                 HeaderPtr header, StreamClientCallback* callback,
                                 FrameworkMetadataPtr frameworkMetadata);

  virtual drosk::IoLoop* getIoLoop() const = 0;
  virtual std::uint16_t getProtocolId() = 0;

  virtual void terminateInteraction(InteractionId id);
  // A process-wide id (the first is 1), registered under `name`.
  virtual InteractionId createInteraction(std::string name);
  virtual InteractionId registerInteraction(std::string name, std::int64_t id);

  // Moves the send onto the event-loop thread, or sends at once when there
  // is no loop or the caller is on it. Options given by reference are
  // copied for the hop. A send that never reaches the channel completes its
  // callback with "Request callback detached".
  template <class Options>
  void sendRequestResponseAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                                HeaderPtr header, RequestClientCallback::Ptr callback,
                                FrameworkMetadataPtr frameworkMetadata);
  template <class Options>
  void sendRequestStreamAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                              HeaderPtr header, StreamClientCallback* callback, FrameworkMetadataPtr frameworkMetadata);

  void setChecksumSamplingRate(std::uint64_t rate) noexcept { checksumSamplingRate_ = rate; }
  std::uint64_t getChecksumSamplingRate() const noexcept { return checksumSamplingRate_; }

 protected:
  static InteractionId createInteractionId(std::int64_t id) noexcept { return InteractionId(id); }
  static void releaseInteractionId(InteractionId&& id) noexcept { id.id_ = 0; }

 private:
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

template <class Options>
void RequestChannel::sendRequestResponseAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                                              HeaderPtr header, RequestClientCallback::Ptr callback,
                                              FrameworkMetadataPtr frameworkMetadata) {
  drosk::IoLoop* loop = getIoLoop();
  if (!loop || loop->isInIoLoopThread()) {
    sendRequestResponse(std::forward<Options>(options), std::move(method), std::move(request), std::move(header),
                        std::move(callback), std::move(frameworkMetadata));
    return;
  }
  loop->runInIoLoopThread([this, options = RpcOptions(std::forward<Options>(options)), method = std::move(method),
                           request = std::move(request), header = std::move(header), callback = std::move(callback),
                           frameworkMetadata = std::move(frameworkMetadata)]() mutable {
    sendRequestResponse(std::move(options), std::move(method), std::move(request), std::move(header),
                        std::move(callback), std::move(frameworkMetadata));
  });
}

template <class Options>
void RequestChannel::sendRequestStreamAsync(Options&& options, MethodMetadata&& method, SerializedRequest&& request,
                                            HeaderPtr header, StreamClientCallback* callback,
                                            FrameworkMetadataPtr frameworkMetadata) {
  drosk::IoLoop* loop = getIoLoop();
  if (!loop || loop->isInIoLoopThread()) {
    sendRequestStream(std::forward<Options>(options), std::move(method), std::move(request), std::move(header),
                      callback, std::move(frameworkMetadata));
    return;
  }
  loop->runInIoLoopThread([this, options = RpcOptions(std::forward<Options>(options)), method = std::move(method),
                           request = std::move(request), header = std::move(header),
                           pending = detail::PendingStreamCallback(callback),
                           frameworkMetadata = std::move(frameworkMetadata)]() mutable {
    sendRequestStream(std::move(options), std::move(method), std::move(request), std::move(header), pending.release(),
                      std::move(frameworkMetadata));
  });
}

}  // namespace tarn
