// The bookkeeping of a Rivet connection's request contexts in flight: three
// first-in-first-out lists (scheduled, being sent, sent) and a hash set of
// the REQUEST_RESPONSE contexts keyed by stream id (100 buckets at first,
// doubling when it fills). The queue links contexts and owns none, except
// the end-of-batch placeholders it creates itself.
//
// Threading: the connection's event-loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include "drosk/ExceptionHolder.h"
#include "tarn/rivet/client/RequestContext.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet {

class RequestContextQueue {
 public:
  static constexpr std::size_t kInitialBuckets = 100;

  RequestContextQueue();
  ~RequestContextQueue();
  RequestContextQueue(const RequestContextQueue&) = delete;
  RequestContextQueue& operator=(const RequestContextQueue&) = delete;

  void enqueueScheduledWrite(RequestContext& ctx);
  // The response (or an abort) has arrived: the context completes.
  void markAsResponded(RequestContext& ctx);
  // A waiter timed out while the frame was being sent.
  void timeOutSendingRequest(RequestContext& ctx);
  void removeFromWriteSendingQueue(RequestContext& ctx);
  // Completes a context that is not complete yet with the error. Here, at a
  // time-out and when the queue fails, a context's partly received response
  // goes to the unfinished-payload sink.
  void abortSentRequest(RequestContext& ctx, transport::RpcTransportError ex);
  // Unwritten frames fail with "Dropping unsent request. Connection closed
  // after: <what>"; written ones with the error as it is.
  void failAllScheduledWrites(const drosk::exception_holder& ex);
  // The unwritten frames that would open a request or stream, and the
  // connection's own frames on stream 0, fail with the error as it is; the
  // frames of streams already open stay scheduled.
  void failScheduledNewRequests(const drosk::exception_holder& ex);
  void failAllSentWrites(const drosk::exception_holder& ex);

  // Where the fragments of a response whose request ends before the last
  // one go (null: they are dropped); the connection takes the descriptors
  // they announce off its socket.
  void setUnfinishedPayloadSink(detail::UnfinishedPayloadSink* sink) noexcept { unfinishedSink_ = sink; }
  detail::UnfinishedPayloadSink* unfinishedPayloadSink() const noexcept { return unfinishedSink_; }

  RequestContext* getRequestResponseContext(StreamId id);
  bool hasRequestResponseContext(StreamId id) { return getRequestResponseContext(id) != nullptr; }

  // The write loop's view.
  bool hasScheduledWrites() const noexcept { return !writeScheduledQueue_.empty(); }
  RequestContext& popScheduledWrite();
  void pushSending(RequestContext& ctx);
  // Settles the batch at the front of the sending list. written: the bytes
  // the transport wrote (all of them on success). Returns the contexts whose
  // frame did not reach the socket in full, in order; the others are sent.
  std::vector<RequestContext*> settleWriteBatch(bool success, std::uint64_t written);

  std::size_t scheduledCount() const noexcept { return writeScheduledQueue_.size(); }
  std::size_t sendingCount() const noexcept { return writeSendingQueue_.size(); }
  std::size_t sentCount() const noexcept { return writeSentQueue_.size(); }
  std::size_t requestResponseCount() const noexcept { return requestResponseContexts_.size(); }
  std::size_t bucketCount() const noexcept { return buckets_.size(); }

  // The frames the connection writes of its own (see
  // RequestContext::carriesCallerData) from when they are scheduled until
  // the transport has written them or they end unwritten, and what they
  // cost held: the buffers of their bytes, and the context, waiter and
  // buffer headers each one keeps until then (kHeldFrameOverhead; a credit
  // frame held costs about 1 KiB in all). A peer that does not read keeps
  // them here, and it can make the connection write more of them (credits
  // for the items it sends) without end; what the caller sends is the
  // caller's to bound and is not counted.
  static constexpr std::size_t kHeldFrameOverhead = sizeof(RequestContext) + 256;
  // What the context counts once scheduled (0 for the caller's frames).
  static std::size_t heldCost(const RequestContext& ctx) noexcept;
  std::size_t ownFramesHeld() const noexcept { return ownFramesHeld_; }
  std::size_t ownBytesHeld() const noexcept { return ownBytesHeld_; }
  // The context no longer holds what it counted (written, or ended);
  // nothing if it counted nothing.
  void releaseHeldCost(RequestContext& ctx) noexcept;

 private:
  struct StreamIdOf {
    using type = std::uint32_t;
    std::uint32_t operator()(const RequestContext& c) const noexcept { return c.streamId_.value(); }
  };
  struct IdentityHash {
    std::size_t operator()(std::uint32_t v) const noexcept { return v; }
  };
  using List = boost::intrusive::list<
      RequestContext,
      boost::intrusive::member_hook<RequestContext, RequestContext::ListHook, &RequestContext::queueHook_>,
      boost::intrusive::constant_time_size<true>>;
  using Set = boost::intrusive::unordered_set<
      RequestContext,
      boost::intrusive::member_hook<RequestContext, RequestContext::SetHook, &RequestContext::setHook_>,
      boost::intrusive::key_of_value<StreamIdOf>, boost::intrusive::hash<IdentityHash>,
      boost::intrusive::constant_time_size<true>, boost::intrusive::power_2_buckets<false>>;

  void failQueue(List& list, const drosk::exception_holder& ex);
  void growBuckets();
  void eraseFromSet(RequestContext& ctx);
  void unlinkSending(RequestContext& ctx);

  std::vector<Set::bucket_type> buckets_;
  Set requestResponseContexts_;
  List writeScheduledQueue_;
  List writeSendingQueue_;
  List writeSentQueue_;
  detail::UnfinishedPayloadSink* unfinishedSink_ = nullptr;
  std::size_t ownFramesHeld_ = 0;
  std::size_t ownBytesHeld_ = 0;
};

}  // namespace tarn::rivet
