#include "tarn/rivet/client/detail/UnfinishedPayloads.h"

#include <cstdint>
#include <utility>

#include "tarn/rivet/client/StreamConnection.h"

namespace tarn::rivet::detail {

PartialPayload& PartialPayload::operator=(PartialPayload&& other) noexcept {
  if (this == &other) return *this;
  handOver();
  sink_ = other.sink_;
  id_ = other.id_;
  fragments_ = std::move(other.fragments_);
  other.fragments_.reset();
  return *this;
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
  if (sink_) sink_->onUnfinishedPayload(id_, std::move(fragments));
}

void UnfinishedPayloads::bind(drosk::IoTransport* transport, bool binaryMetadata) noexcept {
  transport_ = transport;
  binaryMetadata_ = binaryMetadata;
  if (!transport_) entries_.clear();
}

void UnfinishedPayloads::onUnfinishedPayload(StreamId id, Payload&& fragments) noexcept {
  if (!transport_) return;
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
  if (held) dropAnnouncedFds(transport_, *held, binaryMetadata_);
}

bool UnfinishedPayloads::settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit) noexcept {
  // The metadata comes first: once a data byte (or the last fragment) has
  // come, it is whole.
  if (last || fragments.dataSize() > 0) {
    dropAnnouncedFds(transport_, fragments, binaryMetadata_);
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
