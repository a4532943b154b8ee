// The bundles of received payloads, and payloads that arrive in fragments
// and stop mattering before their last fragment: the reply of a request
// that timed out between its fragments, the item of a stream that was
// canceled or chunk-timed-out meanwhile, and a fragmented reply that came
// after its request had ended.
//
// A payload's descriptors come with the bytes of the frame it arrives in
// (its first fragment's), but whether and which it announces is known only
// once its metadata is whole, and metadata split over fragments may become
// whole after another frame's: a reply's first fragment, another reply with
// its own bundle, then the first reply's last fragment. So every payload
// is placed in the received byte stream when its first frame arrives, and
// takes the bundle that came with that frame (see
// IoFdSocket::popReceivedFdsOfMessageAt) as soon as its metadata is whole
// (a whole frame at once, a fragmented payload at the fragment that
// completes its metadata); it keeps the bundle with its fragments, and the
// bundle is delivered with the payload, or closed with it however it ends.
// A PartialPayload holds the fragments (and the bundle) a request or stream
// has received so far; whatever ends it before the last fragment (a
// time-out, a cancel, a free, its destruction) hands them to the
// connection's UnfinishedPayloads, which closes the bundle (or takes it
// first, if the metadata was not whole yet) and drops the fragments still
// to come.
//
// What a peer can make the connection hold this way is bounded: the
// fragments of all its payloads together, the late payloads still owed a
// bundle and their bytes (ConnectionBudget), and the descriptors no payload
// has claimed (the socket's own bound). A bundle that no payload can claim
// any more is closed as soon as that is known (releaseUnclaimable).
//
// Part of RivetClient; everything runs on the connection's loop thread and
// nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drosk/container/Chunked.h"
#include "drosk/hash/KeyedHash.h"
#include "drosk/io/async/IoTransport.h"
#include "tarn/rivet/framing/Frames.h"

namespace drosk {
class IoFdSocket;
}  // namespace drosk

namespace tarn::rivet {
class RivetClientTestPeer;
}  // namespace tarn::rivet

namespace tarn::rivet::detail {

// The bounds on what a peer can make one connection hold, read from the
// process flags (tarn/rivet/RivetFlags.h) when the connection is made.
struct ConnectionBudget {
  // Fragments held at once, of every payload of the connection.
  std::size_t maxGatheredBytes = SIZE_MAX;
  // Payloads of stream ids nobody holds still owed a bundle, and their bytes.
  std::size_t maxLatePayloads = SIZE_MAX;
  std::size_t maxLateBytes = SIZE_MAX;
  // Descriptors received and not yet claimed.
  std::size_t maxUnclaimedFds = SIZE_MAX;
  // What the frames the connection writes of its own cost held until the
  // transport has written them (RequestContextQueue::ownBytesHeld).
  std::size_t maxWriteBacklogBytes = SIZE_MAX;
  // Items and header pushes queued for the consumers of the connection's
  // response streams (StreamQueueAccount).
  std::size_t maxQueuedStreamBytes = SIZE_MAX;

  static ConnectionBudget fromFlags() noexcept;
};

// Takes received payloads' bundles, keeps the count of the fragments the
// connection holds, and is where the fragments of a payload whose request
// or stream ended go.
class UnfinishedPayloadSink {
 public:
  // Whether `bytes` more fragments may be held; false (with the reason kept
  // for the error that closes the connection) when that passes the budget.
  virtual bool mayGather(std::size_t bytes) noexcept = 0;
  // `bytes` of fragments are now held, or no longer.
  virtual void gathered(std::size_t bytes) noexcept = 0;
  virtual void released(std::size_t bytes) noexcept = 0;
  // A payload that began at `offset` and has not settled its bundle yet
  // (its metadata is not whole) is held, or no longer: bundles that came
  // before it stay on the socket for it.
  virtual void awaitsBundle(std::uint64_t offset, bool awaits) noexcept = 0;
  // The bundle `received` announces goes into received.fds() once the
  // metadata is whole (`last`: nothing more of the payload comes); true
  // once that is settled (taken, or nothing to take), false while the
  // metadata may still be incomplete.
  virtual bool takeAnnouncedFds(Payload& received, bool last) noexcept = 0;
  // A request or stream ended with these fragments held; `fdsTaken`: their
  // bundle is already in fragments.fds().
  virtual void onUnfinishedPayload(StreamId id, Payload&& fragments, bool fdsTaken) noexcept = 0;

 protected:
  ~UnfinishedPayloadSink() = default;
};

// The fragments received so far of one payload of stream `id`, with the
// bundle their metadata announces once it is whole (taken through the
// sink). Destroyed or overwritten while it holds fragments, it hands them
// to its sink (none: they are dropped, the bundle closed); take() at the
// last fragment and discard() at the connection's close hand nothing over.
// Movable; the moved-from one is empty.
class PartialPayload {
 public:
  PartialPayload() noexcept = default;
  // The first fragment (more follow).
  // The first fragment (more follow); the caller has asked the sink
  // whether it may be held (mayGather).
  PartialPayload(UnfinishedPayloadSink* sink, StreamId id, Payload&& first) noexcept;
  PartialPayload(PartialPayload&& other) noexcept
      : sink_(other.sink_),
        id_(other.id_),
        fragments_(std::move(other.fragments_)),
        fdsTaken_(other.fdsTaken_),
        charged_(other.charged_),
        awaitsAt_(other.awaitsAt_) {
    other.fragments_.reset();
    other.charged_ = 0;
    other.awaitsAt_ = kNotAwaiting;
  }
  PartialPayload& operator=(PartialPayload&& other) noexcept;
  ~PartialPayload() { handOver(); }

  bool holdsFragments() const noexcept { return fragments_.has_value(); }
  // Metadata and data bytes received so far (0 when empty).
  std::size_t size() const noexcept { return fragments_ ? fragments_->metadataAndDataSize() : 0; }
  // The next fragment (`last`: no more follow; otherwise the caller has
  // asked the sink whether it may be held). Only while it holds fragments.
  void append(Payload&& next, bool last);
  // The whole payload with its bundle, at its last fragment; empty
  // afterwards. Only while it holds fragments.
  Payload take() noexcept;
  // Drops the fragments (closing the bundle) without handing them over.
  void discard() noexcept;
  // Hands the fragments over now (nothing when empty).
  void handOver() noexcept;

 private:
  static constexpr std::uint64_t kNotAwaiting = ~std::uint64_t(0);
  void settleFds(bool last) noexcept;
  // Tells the sink what it holds now: the bytes, and whether it awaits
  // its bundle.
  void account() noexcept;

  UnfinishedPayloadSink* sink_ = nullptr;
  StreamId id_{0};
  std::optional<Payload> fragments_;
  // The bundle is settled (in fragments_->fds(), or none announced).
  bool fdsTaken_ = false;
  // What the sink was told: the bytes held, and where the payload that
  // awaits its bundle began.
  std::size_t charged_ = 0;
  std::uint64_t awaitsAt_ = kNotAwaiting;
};

// The connection's payloads still on the wire that nobody waits for any
// more, and the accounts of what the connection holds for its payloads.
class UnfinishedPayloads final : public UnfinishedPayloadSink {
 public:
  UnfinishedPayloads() = default;
  UnfinishedPayloads(const UnfinishedPayloads&) = delete;
  UnfinishedPayloads& operator=(const UnfinishedPayloads&) = delete;

  // The transport whose socket holds the announced bundles, the metadata
  // encoding and the budget (whose descriptor bound the socket is given);
  // a null transport once it has gone, when nothing is taken any more and
  // what is held is dropped.
  void bind(drosk::IoTransport* transport, bool binaryMetadata, const ConnectionBudget& budget) noexcept;
  // The connection's parser hands on its next frame, of `length` bytes
  // without the length prefix: payloads received until the next call came
  // in it (frames follow each other in the byte stream without a gap).
  void frameArrived(std::size_t length) noexcept {
    currentFrameOffset_ = nextFrameOffset_;
    nextFrameOffset_ += kFrameLengthFieldSize + length;
  }
  // The frame handed on last has been dealt with: every payload that began
  // before the next frame has either settled its bundle or awaits it, so
  // the bundles none of those can claim any more are closed.
  void releaseUnclaimable() noexcept;

  bool mayGather(std::size_t bytes) noexcept override;
  void gathered(std::size_t bytes) noexcept override { gatheredBytes_ += bytes; }
  void released(std::size_t bytes) noexcept override { gatheredBytes_ -= bytes; }
  void awaitsBundle(std::uint64_t offset, bool awaits) noexcept override;
  bool takeAnnouncedFds(Payload& received, bool last) noexcept override;
  void onUnfinishedPayload(StreamId id, Payload&& fragments, bool fdsTaken) noexcept override;

  // A PAYLOAD frame for a stream id that no request or stream holds: a
  // fragment of an unfinished payload, or a late reply or item (whole or its
  // first fragment). Dropped, with the bundle its payload's metadata
  // announces once that metadata is whole; its fragments are kept only
  // while that metadata is not whole (a bundle may still be owed to it).
  // False (and nothing kept for the id) when what would be kept passes
  // `payloadLimit` bytes or the budget: the caller closes the connection
  // with overrun().
  bool dropLateFrame(PayloadFrame&& frame, std::size_t payloadLimit) noexcept;
  // Another frame for such an id (an ERROR or a CANCEL) ends its payload:
  // nothing more of it comes.
  void endLatePayload(StreamId id) noexcept;

  // Why the last refusal was made: which bound, and its value; empty when
  // the refusal was the single payload's size bound.
  const std::string& overrun() const noexcept { return overrun_; }

  // Whether a payload of `id` still waits for the rest of its metadata (the
  // id is not to be handed out again until it has).
  bool contains(std::uint32_t id) const { return entries_.count(id) != 0; }
  // The ids are the peer's choice, so the table hashes them with the
  // process's key: ids that would share one probe sequence under a hash
  // the peer could compute spread.
  using IdHash = drosk::hash::ProcessKeyedHash;
  std::size_t size() const noexcept { return entries_.size(); }
  // Fragments held by the connection's payloads, those above included.
  std::size_t gatheredBytes() const noexcept { return gatheredBytes_; }
  std::size_t lateBytes() const noexcept { return lateBytes_; }
  const ConnectionBudget& budget() const noexcept { return budget_; }
  void clear() noexcept;

 private:
  friend class tarn::rivet::RivetClientTestPeer;

  // Takes the bundle when the metadata is whole and drops the fragments
  // (the rest of the payload only goes by); keeps them otherwise, unless
  // they pass `limit` bytes or the budget: a frame from the peer
  // (`bounded`) is then refused (false), the fragments of a request or
  // stream that ended are dropped.
  bool settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit, bool bounded) noexcept;
  // Takes the bundle of a payload, placing it first (a payload seen for
  // the first time came in the current frame).
  bool takeBundle(Payload& received, bool last) noexcept;
  void forget(std::uint32_t id) noexcept;
  bool refuse(std::string text) noexcept;

  drosk::IoTransport* transport_ = nullptr;
  drosk::IoFdSocket* fdSocket_ = nullptr;  // under transport_, if any
  bool binaryMetadata_ = false;
  ConnectionBudget budget_;
  // The current frame's first byte and the next frame's, in the socket's
  // count of received bytes.
  std::uint64_t currentFrameOffset_ = 0;
  std::uint64_t nextFrameOffset_ = 0;
  // Per stream id: the fragments of a late payload whose metadata is not
  // whole yet.
  drosk::ChunkedNodeMap<std::uint32_t, Payload, IdHash> entries_;
  std::size_t lateBytes_ = 0;
  std::size_t gatheredBytes_ = 0;
  // Where the payloads that await their bundles began (with how many at
  // each place: a payload handed over is counted again before the
  // request's count goes).
  std::map<std::uint64_t, std::size_t> awaiting_;
  std::string overrun_;
};

}  // namespace tarn::rivet::detail
