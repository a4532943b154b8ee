// What an open stream, sink or bidirectional channel may ask of the
// connection it runs on: its own entry in the stream table, the frames it
// sends, the connection's loop, transport and payload serializer, and
// closing the whole connection when the peer breaks the streaming contract.
//
// The connection implements this privately and hands it only to the stream
// callbacks it makes; a test can drive a stream callback alone through a
// fake of it. Every call runs on the connection's event loop; nothing is
// locked. The connection outlives each stream callback it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "drosk/ExceptionHolder.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/io/async/IoTransport.h"
#include "drosk/io/async/TimerWheel.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/async/HeldStreamBytes.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetException.h"
#include "tarn/rivet/client/ServerCallback.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/payload/PayloadSerializer.h"
#include "tarn/rpc_metadata/RpcMetadata.h"

namespace tarn::rivet {

// A payload's bundle came with the bytes of the frame it arrived in; the
// connection takes it as soon as the payload's metadata is whole (the first
// fragment or fragments, or the whole frame) and keeps it in the payload's
// fds() until the payload is delivered or dropped (which closes it). This
// is that step: when what has arrived of the payload (`last`: all of it)
// holds its whole metadata, it takes the bundle the metadata announces (as
// a first response or as a stream item) off the socket under `transport`
// into received.fds(): the one that came with the frame at the payload's
// streamOffset() under the announced number (see
// IoFdSocket::popReceivedFdsOfMessageAt; a payload without a place takes
// the oldest), unchecked (checkAnnouncedFds compares it with the
// announcement when the payload is unpacked), and returns true; nothing is
// taken without a descriptor-passing socket, nor for whole metadata that
// does not read. False when the metadata may still be incomplete. Never
// throws.
bool takeAnnouncedBundle(drosk::IoTransport* transport, Payload& received, bool binary, bool last) noexcept;

// What one connection's response streams, channel stream sides and sink
// final responses hold for their consumers, against
// rivet_client_max_queued_stream_bytes, and the descriptors their items
// carry, against rivet_client_max_unclaimed_fds (a bound of its own, besides
// the socket's on descriptors no payload has claimed). Charged on the
// connection's loop; the charges go back from any thread (HeldStreamBytes).
class StreamQueueAccount {
 public:
  // What an entry costs besides its data: the queue's node, the item's
  // record and its metadata.
  static constexpr std::size_t kEntryCost = 256;

  StreamQueueAccount() : account_(std::make_shared<HeldStreamBytes::Account>()) {}
  void setLimit(std::size_t limit) noexcept { limit_ = limit; }
  void setFdLimit(std::size_t limit) noexcept { fdLimit_ = limit; }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t fdLimit() const noexcept { return fdLimit_; }
  std::size_t held() const noexcept { return account_->held.load(std::memory_order_acquire); }
  std::size_t heldFds() const noexcept { return account_->fds.load(std::memory_order_acquire); }
  // The bytes that may still be charged.
  std::size_t room() const noexcept {
    const std::size_t now = held();
    return now >= limit_ ? 0 : limit_ - now;
  }
  // Whether `fds` more descriptors may be charged.
  bool fdsFit(std::size_t fds) const noexcept {
    const std::size_t now = heldFds();
    return now <= fdLimit_ && fds <= fdLimit_ - now;
  }
  // Charges `bytes` and `fds` into `out`; false (nothing charged) past
  // either limit.
  bool charge(std::size_t bytes, std::size_t fds, HeldStreamBytes& out) noexcept {
    if (bytes > room() || !fdsFit(fds)) return false;
    account_->held.fetch_add(bytes, std::memory_order_acq_rel);
    account_->fds.fetch_add(fds, std::memory_order_acq_rel);
    out = HeldStreamBytes(account_, bytes, fds);
    return true;
  }
  // The error text of an entry refused (of one refused for its descriptors
  // when `fds` would not fit).
  std::string overrunText(std::size_t fds = 0) const;

 private:
  std::shared_ptr<HeldStreamBytes::Account> account_;
  std::size_t limit_ = SIZE_MAX;
  std::size_t fdLimit_ = SIZE_MAX;
};

class StreamConnection {
 public:
  // ---- lifetime -----------------------------------------------------------
  // The object a stream callback guards while a call may end in closing
  // the connection (null: nothing to guard).
  virtual drosk::GuardedDestructionBase* destructionGuardTarget() noexcept = 0;
  // Closes the connection with `ex` (the first error wins).
  virtual void close(drosk::exception_holder ex) noexcept = 0;

  // ---- the stream table -----------------------------------------------------
  // The stream registered under `id`, or null. A callback compares it with
  // itself to learn whether it is still registered.
  virtual ServerCallback* findStream(StreamId id) = 0;
  // Unregisters and destroys the stream under `id` (nothing when none).
  virtual void freeStream(StreamId id) = 0;
  // Whether the stream still waits for its first response, and the mark
  // that it no longer does (which also stops its first-response timer).
  virtual bool awaitsFirstResponse(StreamId id) const = 0;
  virtual void markFirstResponseReceived(StreamId id) = 0;
  // Reassembles a fragmented PAYLOAD: nothing until the last fragment,
  // then the whole payload. Past the reassembly limit the connection closes
  // and nothing comes back.
  virtual std::optional<Payload> bufferOrGetFullPayload(PayloadFrame&& frame) = 0;

  // ---- what the connection runs on -----------------------------------------
  // The transport (null once closed) and the loop (null when detached).
  virtual drosk::IoTransport* transport() const noexcept = 0;
  virtual drosk::IoLoop* eventLoop() const noexcept = 0;
  // Metadata on this connection is Binary (else Compact).
  virtual bool encodeMetadataUsingBinary() const noexcept = 0;
  // The serializer that packs and unpacks this connection's payloads; the
  // Ptr keeps it alive while held.
  virtual PayloadSerializer::Ptr payloadSerializer() const = 0;
  // A received payload unpacked by payloadSerializer() into a first response
  // or a stream item; every failure, the compressor's included, is the
  // Try's exception. The serializer is let go before the caller goes on.
  // The bundle the connection took for the payload moves into the result's
  // fds (unchecked: checkAnnouncedFds); a payload the unpack refuses closes
  // it, so the caller only reports the refusal.
  template <class T>
  drosk::Try<T> unpackPayload(Payload&& payload, bool binaryMetadata) const noexcept {
    drosk::FdBundle taken = std::move(payload.fds());
    try {
      auto unpacked = payloadSerializer()->unpack<T>(std::move(payload), binaryMetadata);
      if (unpacked.hasValue()) unpacked->fds = std::move(taken);
      return unpacked;
    } catch (...) {
      return drosk::Try<T>(drosk::exception_holder(std::current_exception()));
    }
  }

  // The account of what the streams, channels and sinks hold for their
  // consumers; null: nothing is counted.
  virtual StreamQueueAccount* queuedStreamAccount() noexcept { return nullptr; }

  // Schedules a timer callback on the loop's wheel timer (nothing for 0).
  virtual void scheduleTimeout(drosk::TimerWheel::Callback* callback, std::chrono::milliseconds timeout) = 0;

  // ---- frames of the stream ------------------------------------------------
  // Each returns false when refused (the connection has then been closed);
  // `free` unregisters the stream first.
  virtual bool sendRequestN(StreamId id, std::int32_t n) = 0;
  virtual void cancelStream(StreamId id, bool free) = 0;
  virtual bool sendPayloadFrame(StreamId id, Payload&& payload, Flags flags) = 0;
  virtual bool sendError(StreamId id, RivetException&& ex, bool free) = 0;
  virtual bool sendComplete(StreamId id, bool free) = 0;
  // A sink's error item: PAYLOAD with next and complete.
  virtual bool sendSinkError(StreamId id, Payload&& payload, bool free) = 0;
  // Stream headers for the server, as METADATA_PUSH on stream 0.
  virtual bool sendHeadersPush(StreamId id, HeadersPayloadContent&& headers) = 0;

 protected:
  virtual ~StreamConnection() = default;
};

}  // namespace tarn::rivet
