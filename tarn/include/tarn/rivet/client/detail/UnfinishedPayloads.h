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
// Part of RivetClient; everything runs on the connection's loop thread and
// nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "drosk/container/Chunked.h"
#include "drosk/io/async/IoTransport.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet::detail {

// Takes received payloads' bundles, and is where the fragments of a payload
// whose request or stream ended go.
class UnfinishedPayloadSink {
 public:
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
  PartialPayload(UnfinishedPayloadSink* sink, StreamId id, Payload&& first) noexcept
      : sink_(sink), id_(id), fragments_(std::move(first)) {
    settleFds(false);
  }
  PartialPayload(PartialPayload&& other) noexcept
      : sink_(other.sink_), id_(other.id_), fragments_(std::move(other.fragments_)), fdsTaken_(other.fdsTaken_) {
    other.fragments_.reset();
  }
  PartialPayload& operator=(PartialPayload&& other) noexcept;
  ~PartialPayload() { handOver(); }

  bool holdsFragments() const noexcept { return fragments_.has_value(); }
  // Metadata and data bytes received so far (0 when empty).
  std::size_t size() const noexcept { return fragments_ ? fragments_->metadataAndDataSize() : 0; }
  // The next fragment (`last`: no more follow). Only while it holds
  // fragments.
  void append(Payload&& next, bool last);
  // The whole payload with its bundle, at its last fragment; empty
  // afterwards. Only while it holds fragments.
  Payload take() noexcept;
  // Drops the fragments (closing the bundle) without handing them over.
  void discard() noexcept { fragments_.reset(); }
  // Hands the fragments over now (nothing when empty).
  void handOver() noexcept;

 private:
  void settleFds(bool last) noexcept;

  UnfinishedPayloadSink* sink_ = nullptr;
  StreamId id_{0};
  std::optional<Payload> fragments_;
  // The bundle is settled (in fragments_->fds(), or none announced).
  bool fdsTaken_ = false;
};

// The connection's payloads still on the wire that nobody waits for any more.
class UnfinishedPayloads final : public UnfinishedPayloadSink {
 public:
  UnfinishedPayloads() = default;
  UnfinishedPayloads(const UnfinishedPayloads&) = delete;
  UnfinishedPayloads& operator=(const UnfinishedPayloads&) = delete;

  // The transport whose socket holds the announced bundles and the metadata
  // encoding; null once the transport has gone, when nothing is taken any
  // more and what is held is dropped.
  void bind(drosk::IoTransport* transport, bool binaryMetadata) noexcept;
  // The connection's parser hands on its next frame, of `length` bytes
  // without the length prefix: payloads received until the next call came
  // in it (frames follow each other in the byte stream without a gap).
  void frameArrived(std::size_t length) noexcept {
    currentFrameOffset_ = nextFrameOffset_;
    nextFrameOffset_ += kFrameLengthFieldSize + length;
  }

  bool takeAnnouncedFds(Payload& received, bool last) noexcept override;
  void onUnfinishedPayload(StreamId id, Payload&& fragments, bool fdsTaken) noexcept override;

  // A PAYLOAD frame for a stream id that no request or stream holds: a
  // fragment of an unfinished payload, or a late reply or item (whole or its
  // first fragment). Dropped, with the bundle its payload's metadata
  // announces once that metadata is whole. False (and nothing kept for the
  // id) when the fragments kept would pass `limit` bytes: the caller closes
  // the connection.
  bool dropLateFrame(PayloadFrame&& frame, std::size_t limit) noexcept;
  // Another frame for such an id (an ERROR or a CANCEL) ends its payload:
  // nothing more of it comes.
  void endLatePayload(StreamId id) noexcept;

  // Whether fragments of a payload of `id` may still come (the id is not to
  // be handed out again until they have).
  bool contains(std::uint32_t id) const { return entries_.count(id) != 0; }
  std::size_t size() const noexcept { return entries_.size(); }
  void clear() noexcept { entries_.clear(); }

 private:
  // Takes the bundle when the metadata is whole and drops the fragments
  // (the rest of the payload only goes by); keeps them otherwise, unless
  // they pass `limit` bytes (false).
  bool settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit) noexcept;
  // Takes the bundle of a payload, placing it first (a payload seen for
  // the first time came in the current frame).
  bool takeBundle(Payload& received, bool last) noexcept;

  drosk::IoTransport* transport_ = nullptr;
  bool binaryMetadata_ = false;
  // The current frame's first byte and the next frame's, in the socket's
  // count of received bytes.
  std::uint64_t currentFrameOffset_ = 0;
  std::uint64_t nextFrameOffset_ = 0;
  // Per stream id: the fragments while the metadata is not whole yet, none
  // once the bundle is taken (the fragments still to come are dropped).
  drosk::ChunkedNodeMap<std::uint32_t, std::optional<Payload>> entries_;
};

}  // namespace tarn::rivet::detail
