// Payloads that arrive in fragments and stop mattering before their last
// fragment: the reply of a request that timed out between its fragments, the
// item of a stream that was canceled or chunk-timed-out meanwhile, and a
// fragmented reply that came after its request had ended.
//
// The descriptors a payload's metadata announces reach the socket with its
// first bytes and wait there ahead of every later bundle, so a payload that
// is dropped must still take them off and close them, or every later
// descriptor reply on the connection gets the wrong bundle. A PartialPayload
// holds the fragments a request or stream has received so far; whatever ends
// it before the last fragment (a time-out, a cancel, a free, its destruction)
// hands them to the connection's UnfinishedPayloads, which takes the bundle as
// soon as the metadata is whole and drops the fragments still to come.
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

// Where the fragments of a payload whose request or stream ended go.
class UnfinishedPayloadSink {
 public:
  virtual void onUnfinishedPayload(StreamId id, Payload&& fragments) noexcept = 0;

 protected:
  ~UnfinishedPayloadSink() = default;
};

// The fragments received so far of one payload of stream `id`. Destroyed or
// overwritten while it holds fragments, it hands them to its sink (none:
// they are dropped); take() at the last fragment and discard() at the
// connection's close hand nothing over. Movable; the moved-from one is
// empty.
class PartialPayload {
 public:
  PartialPayload() noexcept = default;
  PartialPayload(UnfinishedPayloadSink* sink, StreamId id, Payload&& first) noexcept
      : sink_(sink), id_(id), fragments_(std::move(first)) {}
  PartialPayload(PartialPayload&& other) noexcept
      : sink_(other.sink_), id_(other.id_), fragments_(std::move(other.fragments_)) {
    other.fragments_.reset();
  }
  PartialPayload& operator=(PartialPayload&& other) noexcept;
  ~PartialPayload() { handOver(); }

  bool holdsFragments() const noexcept { return fragments_.has_value(); }
  // Metadata and data bytes received so far (0 when empty).
  std::size_t size() const noexcept { return fragments_ ? fragments_->metadataAndDataSize() : 0; }
  // Only while it holds fragments.
  void append(Payload&& next) { fragments_->append(std::move(next)); }
  // The whole payload, at its last fragment; empty afterwards. Only while it
  // holds fragments.
  Payload take() noexcept;
  // Drops the fragments without handing them over.
  void discard() noexcept { fragments_.reset(); }
  // Hands the fragments over now (nothing when empty).
  void handOver() noexcept;

 private:
  UnfinishedPayloadSink* sink_ = nullptr;
  StreamId id_{0};
  std::optional<Payload> fragments_;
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

  // A request or stream ended with these fragments held.
  void onUnfinishedPayload(StreamId id, Payload&& fragments) noexcept override;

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
  // Takes the bundle when the metadata is whole (a data byte has come, or
  // the last fragment); keeps the fragments otherwise, unless they pass
  // `limit` bytes (false).
  bool settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit) noexcept;

  drosk::IoTransport* transport_ = nullptr;
  bool binaryMetadata_ = false;
  // Per stream id: the fragments while the metadata is not whole yet, none
  // once the bundle is taken (the fragments still to come are dropped).
  drosk::ChunkedNodeMap<std::uint32_t, std::optional<Payload>> entries_;
};

}  // namespace tarn::rivet::detail
