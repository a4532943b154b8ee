// One frame on its way from a Rivet connection to its socket, and, for a
// request that expects one response, the place where that response lands.
//
// A context owns the frame's wire bytes until the write loop moves them into
// a write batch, and records where the frame is (State). The connection's
// RequestContextQueue links every context in flight into one of three lists
// (scheduled, being sent, sent) and, for REQUEST_RESPONSE, into a set keyed
// by stream id through which the response finds its request. Completion posts
// the context's baton; an asynchronous waiter registered on it runs then.
//
// Threading: a context and its queue belong to the connection's event-loop
// thread; nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include "drosk/Try.h"
#include "drosk/Unit.h"
#include "drosk/fibers/Baton.h"
#include "drosk/io/IoChunk.h"
#include "drosk/io/async/FdBundle.h"
#include "drosk/io/async/TimerWheel.h"
#include "tarn/rivet/client/RequestHoldings.h"
#include "tarn/rivet/client/detail/UnfinishedPayloads.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet {

class RequestContextQueue;

namespace detail {
template <class Frame>
constexpr FrameType frameTypeOf() noexcept {
  if constexpr (requires { Frame::kFrameType; }) return Frame::kFrameType;
  else if constexpr (std::is_same_v<Frame, ErrorFrame>) return FrameType::ERROR;
  else if constexpr (std::is_same_v<Frame, RequestNFrame>) return FrameType::REQUEST_N;
  else if constexpr (std::is_same_v<Frame, CancelFrame>) return FrameType::CANCEL;
  else return FrameType::METADATA_PUSH;
}
}  // namespace detail

class RequestContext {
 public:
  enum class State : std::uint8_t {
    WRITE_NOT_SCHEDULED = 1,
    WRITE_SCHEDULED = 2,
    WRITE_SENDING = 3,
    WRITE_SENT = 4,
    COMPLETE = 5,
  };

  // Told once when the frame is known to have reached the socket.
  class WriteSuccessCallback {
   public:
    virtual void onWriteSuccess() noexcept = 0;

   protected:
    ~WriteSuccessCallback() = default;
  };

  // Serializes the frame. What the request holds comes in with it (the
  // frame payload's descriptors join them) and stays here until the write
  // loop passes it on; a throw from the frame writer gives it back.
  template <class Frame>
  RequestContext(Frame&& frame, RequestContextQueue& queue, RequestHoldings&& holdings = RequestHoldings(),
                 WriteSuccessCallback* writeSuccessCallback = nullptr, BufferAllocator* allocator = nullptr)
      : holdings_(std::move(holdings)),
        queue_(queue),
        streamId_(frame.streamId()),
        frameType_(detail::frameTypeOf<std::remove_cvref_t<Frame>>()),
        writeSuccessCallback_(writeSuccessCallback),
        bufferAllocator_(allocator) {
    if constexpr (requires { frame.payload().fds(); }) holdings_.holdFds(std::move(frame.payload().fds()));
    serializedFrame_ = std::move(frame).serialize(allocator);
  }

  // A frame the connection has already serialized (REQUEST_N, CANCEL,
  // METADATA_PUSH, or frames built elsewhere).
  RequestContext(RequestContextQueue& queue, StreamId streamId, FrameType type, std::unique_ptr<drosk::IoChunk> bytes,
                 WriteSuccessCallback* writeSuccessCallback = nullptr);

  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Registers the waiter run when the context completes.
  void waitForWriteToCompleteSchedule(drosk::fibers::Baton::Waiter* waiter);
  // Success or the failure the context was completed with; only in COMPLETE
  // (anything else stops the process: a programming error).
  drosk::Try<drosk::Unit> waitForWriteToCompleteResult();

  // On a fiber (anything else stops the process: a programming error):
  // suspends the fiber until the context completes and returns its write
  // outcome.
  drosk::Try<drosk::Unit> waitForWriteToComplete();
  // On a fiber: suspends it until the response of this REQUEST_RESPONSE
  // context arrives or `timeout` has passed since the frame went out (0: no
  // limit), then getResponse(). The timer is that of the fiber manager's
  // loop controller, else `timer`.
  drosk::Try<Payload> waitForResponse(std::chrono::milliseconds timeout, drosk::TimerWheel& timer);

  // Settles a timeout (a context still being sent or sent completes with
  // RpcTransportError TIMED_OUT), then moves the outcome out.
  drosk::Try<Payload> getResponse() &&;

  // A response of a REQUEST_RESPONSE context (a fragment while the follows
  // flag is set). Returns false, taking nothing, when the fragments
  // reassembled so far would pass maxResponseSize; the caller then closes the
  // connection. Fragments held when the context ends otherwise (a time-out,
  // an abort, its destruction) go to the queue's unfinished-payload sink.
  bool onPayloadFrame(PayloadFrame&& frame, std::size_t maxResponseSize);
  void onErrorFrame(ErrorFrame&& frame);
  void onWriteSuccess() noexcept {
    if (writeSuccessCallback_) writeSuccessCallback_->onWriteSuccess();
  }

  // Arms the response timeout when the write loop sends the frame.
  void setTimeoutInfo(drosk::TimerWheel& timer, drosk::TimerWheel::Callback& callback,
                      std::chrono::milliseconds timeout) noexcept {
    timer_ = &timer;
    timeoutCallback_ = &callback;
    timeout_ = timeout;
  }
  void scheduleTimeoutForResponse();

  StreamId streamId() const noexcept { return streamId_; }
  FrameType frameType() const noexcept { return frameType_; }
  State state() const noexcept { return state_; }
  bool isRequestResponse() const noexcept { return frameType_ == FrameType::REQUEST_RESPONSE; }
  // The frame starts a request or a stream (as opposed to a frame of a
  // stream already open, or one of the connection's own).
  bool opensRequest() const noexcept {
    return frameType_ == FrameType::REQUEST_RESPONSE || frameType_ == FrameType::REQUEST_FNF ||
           frameType_ == FrameType::REQUEST_STREAM || frameType_ == FrameType::REQUEST_CHANNEL;
  }
  // The frame carries what the caller sends (a request, an item of its
  // sink or channel), as opposed to one the connection writes of its own:
  // credits, cancels, errors and pushes, most of them in answer to what the
  // peer sent.
  bool carriesCallerData() const noexcept { return opensRequest() || frameType_ == FrameType::PAYLOAD; }
  bool hasPartialPayload() const noexcept { return partial_.holdsFragments(); }
  bool isDummyEndOfBatchMarker() const noexcept { return isDummyEndOfBatchMarker_; }
  drosk::FdBundle& fds() noexcept { return holdings_.fds(); }
  // What the request holds until its frame is written (given back when
  // the context completes or ends without that).
  RequestHoldings& holdings() noexcept { return holdings_; }

  // For the write loop.
  std::unique_ptr<drosk::IoChunk> moveSerializedFrame() noexcept { return std::move(serializedFrame_); }
  const drosk::IoChunk* serializedFrame() const noexcept { return serializedFrame_.get(); }
  std::uint64_t endOffsetInBatch() const noexcept { return endOffsetInBatch_; }
  void setEndOffsetInBatch(std::uint64_t offset) noexcept { endOffsetInBatch_ = offset; }
  bool isLastInWriteBatch() const noexcept { return lastInWriteBatch_; }
  void markLastInWriteBatch() noexcept { lastInWriteBatch_ = true; }

 private:
  friend class RequestContextQueue;
  using ListHook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;
  using SetHook = boost::intrusive::unordered_set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  // The end-of-batch placeholder left where a context ended a batch.
  struct DummyTag {};
  RequestContext(DummyTag, RequestContextQueue& queue);

  void markCompleteAndPost();
  // The request ends before the last fragment of its response.
  void handOverPartialPayload() noexcept;

  RequestHoldings holdings_;
  RequestContextQueue& queue_;
  ListHook queueHook_;
  std::unique_ptr<drosk::IoChunk> serializedFrame_;
  std::uint64_t endOffsetInBatch_ = 0;
  // What the queue counts for the frame from when it is scheduled until it
  // is written or ends (frames of the connection's own only).
  std::size_t heldCost_ = 0;
  StreamId streamId_;
  FrameType frameType_;
  State state_ = State::WRITE_NOT_SCHEDULED;
  bool lastInWriteBatch_ = false;
  bool isDummyEndOfBatchMarker_ = false;
  SetHook setHook_;
  drosk::fibers::Baton baton_;
  std::chrono::milliseconds timeout_{1000};
  drosk::TimerWheel* timer_ = nullptr;
  drosk::TimerWheel::Callback* timeoutCallback_ = nullptr;
  drosk::Try<Payload> responsePayload_;
  // The fragments of the response while more follow.
  detail::PartialPayload partial_;
  WriteSuccessCallback* writeSuccessCallback_ = nullptr;
  BufferAllocator* bufferAllocator_ = nullptr;
};

}  // namespace tarn::rivet
