// Inbound frames: the connection-level frames of stream 0 and the routing
// of every other frame to the request or the stream it belongs to. It keeps
// no state of its own; what a frame changes, the part that owns it does.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "drosk/logging/LogStreamProcessor.h"
#include "tarn/protocol/BinaryProtocol.h"
#include "tarn/protocol/CompactProtocol.h"
#include "drosk/io/async/IoFdSocket.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/client/RivetClient.h"
#include "tarn/rivet/payload/PayloadUnpack.h"

namespace tarn::rivet {

using transport::RpcTransportError;
using Guard = drosk::GuardedDestructionBase::DestructorGuard;

namespace {
std::string unhandleable(FrameType type) {
  return "Client attempting to handle unhandleable frame type: " + std::to_string(int(type));
}

// "<text>: <data> [<code>]", or "<text> [<code>]" without data.
std::string describeErrorFrame(const char* text, RivetException& ex) {
  auto data = ex.moveErrorData();
  if (data) {
    auto range = data->coalesce();
    return fmt::format("{}: {} [{}]", text,
                       std::string_view(reinterpret_cast<const char*>(range.data()), range.size()),
                       toString(ex.getErrorCode()));
  }
  return fmt::format("{} [{}]", text, toString(ex.getErrorCode()));
}

// Finds the descriptor announcement in the payload's metadata record without
// taking it off the payload: a first response's (field 12) or a stream
// item's (field 5; a first response's field 5 has another wire type). Only
// the announcement is decoded; every other field is stepped over, so the
// record costs nothing held however many entries it has (it is decoded
// once, when the payload is unpacked). False unless the record takes
// exactly the metadata's bytes (a fragment holding part of the metadata,
// say).
template <class Reader>
bool findAnnouncement(Reader& reader, const Payload& payload, std::optional<FdMetadata>& out) {
  reader.setInput(&payload.buffer());
  flags::boundMetadataEntries(reader);
  std::optional<FdMetadata> response, item;
  std::string name;
  reader.readStructBegin(name);
  for (;;) {
    protocol::FieldTypeCode type;
    std::int16_t id;
    reader.readFieldBegin(name, type, id);
    if (type == protocol::FieldTypeCode::Stop) break;
    if (type == protocol::FieldTypeCode::Struct && (id == 12 || id == 5)) {
      FdMetadata fd;
      fd.readUncounted(reader);
      (id == 12 ? response : item) = fd;
    } else {
      skip(reader, type);
    }
    reader.readFieldEnd();
  }
  reader.readStructEnd();
  if (reader.cursor().getCurrentPosition() != payload.metadataSize()) return false;
  out = response ? response : item;
  return true;
}

bool findAnnouncement(const Payload& payload, bool binary, std::optional<FdMetadata>& out) {
  if (binary) {
    BinaryWireReader reader;
    return findAnnouncement(reader, payload, out);
  }
  CompactWireReader reader;
  return findAnnouncement(reader, payload, out);
}

}  // namespace

std::string StreamQueueAccount::overrunText(std::size_t fds) const {
  if (fds > 0 && !fdsFit(fds)) {
    return fmt::format(
        "Descriptors carried by the stream items queued for the consumers of this connection's streams would "
        "pass {} (rivet_client_max_unclaimed_fds)",
        fdLimit_);
  }
  return fmt::format(
      "Stream items and headers queued for the consumers of this connection's streams would pass {} bytes "
      "(rivet_client_max_queued_stream_bytes)",
      limit_);
}

bool takeAnnouncedBundle(drosk::IoTransport* transport, Payload& received, bool binary, bool last) noexcept {
  // Metadata comes ahead of data: once a data byte or the last fragment has
  // come, it is all here.
  const bool mustBeWhole = last || received.dataSize() > 0;
  if (!received.hasNonemptyMetadata()) return mustBeWhole;
  // Metadata that may still grow is read again only once it has doubled
  // since it was last found short: arriving in many small fragments, it is
  // read a few times in all, not once per fragment.
  if (!mustBeWhole) {
    if (received.metadataSize() < 2 * received.metadataReadShortAt()) return false;
    received.setMetadataReadShortAt(received.metadataSize());
  }
  std::optional<std::pair<std::uint64_t, std::int64_t>> announced;
  try {
    std::optional<FdMetadata> fd;
    // A record cut short does not read: more of it is still to come.
    if (!findAnnouncement(received, binary, fd)) return mustBeWhole;
    if (fd) announced = detail::announcedCountAndSeqNum(*fd);
  } catch (...) {
    // Whole metadata that does not read is refused when the payload is
    // unpacked; nothing of it names a bundle.
    return mustBeWhole;
  }
  if (announced && announced->first != 0) {
    if (drosk::IoFdSocket* socket = findFdSocket(transport)) {
      // The bundle that came with the payload's frame; a payload nobody
      // placed takes the oldest.
      received.fds() = received.streamOffset() == Payload::kNoStreamOffset
                           ? socket->popNextReceivedFds()
                           : socket->popReceivedFdsOfMessageAt(received.streamOffset(), announced->second);
    }
  }
  return true;
}

void RivetClient::handleFrame(std::unique_ptr<drosk::IoChunk> frame) {
  Guard guard(this);
  // Once the connection has decided to close (a frame earlier in the same
  // read broke a bound or the protocol), what the rest of that read holds
  // reaches no request or stream: they end with the close's error. Only an
  // ERROR frame of stream 0 is still heard (a refused setup names itself).
  if (ending_.clientState_ == ConnectionState::CLOSING || ending_.clientState_ == ConnectionState::CLOSED) {
    drosk::io::Cursor head(frame.get());
    if (readStreamId(head).value() != 0 || readFrameTypeAndFlags(head).first != FrameType::ERROR) return;
    ErrorFrame error(std::move(frame));
    handleError(RivetException(error.errorCode(), error.payload().moveBuffer()));
    return;
  }
  unfinished_.frameArrived(frame->computeChainDataLength());
  // However the frame is dealt with, the bundles nothing can claim once it
  // has been go.
  struct ReleaseUnclaimable {
    detail::UnfinishedPayloads& unfinished;
    ~ReleaseUnclaimable() { unfinished.releaseUnclaimable(); }
  } releaseUnclaimable{unfinished_};
  drosk::io::Cursor cursor(frame.get());
  const StreamId id = readStreamId(cursor);
  const auto [type, flags] = readFrameTypeAndFlags(cursor);
  if (id.value() == 0) {
    if (type == FrameType::KEEPALIVE && keepAliveWatcher_) {
      keepAliveWatcher_->handleKeepaliveFrame(std::move(frame));
      return;
    }
    if (type == FrameType::METADATA_PUSH) {
      handleMetadataPush(std::move(frame));
      return;
    }
    if (type == FrameType::ERROR) {
      // Its data part, empty or not, is the exception's error data.
      ErrorFrame error(std::move(frame));
      handleError(RivetException(error.errorCode(), error.payload().moveBuffer()));
      return;
    }
  }
  if (RequestContext* ctx = writes_.queue_.getRequestResponseContext(id)) {
    handleRequestResponseFrame(*ctx, type, std::move(frame));
  } else {
    handleStreamChannelFrame(id, type, std::move(frame));
  }
}

void RivetClient::handleError(RivetException&& ex) {
  switch (ex.getErrorCode()) {
    case ErrorCode::INVALID_SETUP: {
      failSetup(drosk::exception_holder(
          RpcTransportError(RpcTransportError::INVALID_SETUP, describeErrorFrame("Connection setup failed", ex))));
      return;
    }
    case ErrorCode::CONNECTION_CLOSE: drain(); return;
    default:
      close(drosk::exception_holder(RpcTransportError(
          RpcTransportError::END_OF_FILE, describeErrorFrame("Unhandled error frame on control stream", ex))));
  }
}

void RivetClient::handleRequestResponseFrame(RequestContext& ctx, FrameType type,
                                             std::unique_ptr<drosk::IoChunk> frame) {
  switch (type) {
    case FrameType::PAYLOAD: {
      PayloadFrame payload(std::move(frame));
      if (!payload.flags().next() && !payload.flags().complete()) {
        close(drosk::exception_holder(RpcTransportError(
            RpcTransportError::STREAMING_CONTRACT_VIOLATION,
            "Client received single response payload without next or complete flag")));
        return;
      }
      const std::size_t limit = detail::maxReassembledPayloadSize();
      if (!ctx.onPayloadFrame(std::move(payload), limit)) closeForOversizedPayload(limit);
      return;
    }
    case FrameType::ERROR:
      if (ctx.hasPartialPayload()) {
        close(drosk::exception_holder(RpcTransportError(RpcTransportError::STREAMING_CONTRACT_VIOLATION,
                                                        "Partial payload has arrived before an error frame.")));
        return;
      }
      ctx.onErrorFrame(ErrorFrame(std::move(frame)));
      return;
    default: close(drosk::exception_holder(RpcTransportError(RpcTransportError::NETWORK_ERROR, unhandleable(type))));
  }
}

void RivetClient::handleStreamChannelFrame(StreamId id, FrameType type, std::unique_ptr<drosk::IoChunk> frame) {
  ServerCallback* stream = streams_.find(id);
  if (!stream) {
    dropLateFrame(id, type, std::move(frame));
    notifyIfDetachable();
    return;
  }
  switch (type) {
    case FrameType::REQUEST_N:
    case FrameType::CANCEL:
    case FrameType::PAYLOAD:
    case FrameType::ERROR:
    case FrameType::EXT: stream->handleFrame(type, std::move(frame)); return;
    default: close(drosk::exception_holder(RpcTransportError(RpcTransportError::NETWORK_ERROR, unhandleable(type))));
  }
}

// A frame for a stream this connection no longer knows (a reply that came
// after its request timed out, an item after its stream was canceled, the
// rest of a payload whose request or stream ended between its fragments)
// is dropped, but the descriptors its payload's metadata announces came
// with it and wait on the socket: they are taken off and closed.
// Another frame ends what was arriving for the id. A frame whose metadata
// cannot be read whole is dropped as it is.
void RivetClient::dropLateFrame(StreamId id, FrameType type, std::unique_ptr<drosk::IoChunk> frame) {
  if (type != FrameType::PAYLOAD) {
    unfinished_.endLatePayload(id);
    return;
  }
  try {
    const std::size_t limit = detail::maxReassembledPayloadSize();
    if (!unfinished_.dropLateFrame(PayloadFrame(std::move(frame)), limit)) closeForOversizedPayload(limit);
  } catch (const std::exception& e) {
    DROSK_LOG_RATE_LIMITED(WARN, 1, std::chrono::seconds(1))
        << "Dropped a frame of an unknown stream without reading its metadata: " << e.what();
  }
}

}  // namespace tarn::rivet
