#include "tarn/rivet/client/detail/UnfinishedPayloads.h"

#include <cstdint>
#include <utility>

#include "drosk/io/async/IoFdSocket.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/client/StreamConnection.h"

namespace tarn::rivet::detail {

PartialPayload& PartialPayload::operator=(PartialPayload&& other) noexcept {
  if (this == &other) return *this;
  handOver();
  sink_ = other.sink_;
  id_ = other.id_;
  fragments_ = std::move(other.fragments_);
  fdsTaken_ = other.fdsTaken_;
  other.fragments_.reset();
  return *this;
}

void PartialPayload::settleFds(bool last) noexcept {
  if (fdsTaken_ || !fragments_) return;
  // Without a sink there is no socket to take from.
  fdsTaken_ = !sink_ || sink_->takeAnnouncedFds(*fragments_, last);
}

void PartialPayload::append(Payload&& next, bool last) {
  fragments_->append(std::move(next));
  settleFds(last);
}

Payload PartialPayload::take() noexcept {
  Payload whole = std::move(*fragments_);
  fragments_.reset();
  return whole;
}

void PartialPayload::handOver() noexcept {
  if (!fragments_) return;
  Payload fragments = std::move(*fragments_);
  fragments_.reset();
  if (sink_) sink_->onUnfinishedPayload(id_, std::move(fragments), fdsTaken_);
}

void UnfinishedPayloads::bind(drosk::IoTransport* transport, bool binaryMetadata) noexcept {
  transport_ = transport;
  binaryMetadata_ = binaryMetadata;
  if (!transport_) {
    entries_.clear();
    return;
  }
  // The parser gets the bytes the descriptor socket reads from now on.
  if (drosk::IoFdSocket* socket = findFdSocket(transport_))
    currentFrameOffset_ = nextFrameOffset_ = socket->getRawBytesReceived();
}

bool UnfinishedPayloads::takeBundle(Payload& received, bool last) noexcept {
  if (received.streamOffset() == Payload::kNoStreamOffset) received.setStreamOffset(currentFrameOffset_);
  return takeAnnouncedBundle(transport_, received, binaryMetadata_, last);
}

bool UnfinishedPayloads::takeAnnouncedFds(Payload& received, bool last) noexcept {
  if (!transport_) return true;
  return takeBundle(received, last);
}

void UnfinishedPayloads::onUnfinishedPayload(StreamId id, Payload&& fragments, bool fdsTaken) noexcept {
  if (!transport_) return;
  if (fdsTaken) {
    // The bundle closes with the fragments; the rest only goes by.
    Payload dropped = std::move(fragments);
    entries_[id.value()] = std::nullopt;
    return;
  }
  // No limit here: the fragments were within it while they were held.
  settle(id.value(), std::move(fragments), /*last=*/false, SIZE_MAX);
}

bool UnfinishedPayloads::dropLateFrame(PayloadFrame&& frame, std::size_t limit) noexcept {
  if (!transport_) return true;
  const std::uint32_t id = frame.streamId().value();
  const bool last = !frame.flags().follows();
  auto it = entries_.find(id);
  if (it == entries_.end()) return settle(id, std::move(frame.payload()), last, limit);
  if (!it->second) {
    // The bundle is taken: the rest of the payload only goes by.
    if (last) entries_.erase(it);
    return true;
  }
  Payload held = std::move(*it->second);
  entries_.erase(it);
  if (held.metadataAndDataSize() + frame.payload().metadataAndDataSize() > limit) return false;
  held.append(std::move(frame.payload()));
  return settle(id, std::move(held), last, limit);
}

void UnfinishedPayloads::endLatePayload(StreamId id) noexcept {
  auto it = entries_.find(id.value());
  if (it == entries_.end()) return;
  std::optional<Payload> held = std::move(it->second);
  entries_.erase(it);
  // Metadata that came whole without data still names its bundle.
  if (held) takeBundle(*held, /*last=*/true);
}

bool UnfinishedPayloads::settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit) noexcept {
  if (takeBundle(fragments, last)) {
    // Taken (and closed with the fragments as they go).
    if (last) entries_.erase(id);
    else entries_[id] = std::nullopt;
    return true;
  }
  if (fragments.metadataAndDataSize() > limit) {
    entries_.erase(id);
    return false;
  }
  entries_[id] = std::move(fragments);
  return true;
}

}  // namespace tarn::rivet::detail
