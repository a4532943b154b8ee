#include "tarn/rivet/client/detail/UnfinishedPayloads.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "drosk/io/async/IoFdSocket.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/StreamConnection.h"

namespace tarn::rivet::detail {

namespace {
std::size_t bound(const std::atomic<std::int64_t>& flag) noexcept {
  const std::int64_t value = flag.load(std::memory_order_relaxed);
  return value > 0 ? std::size_t(value) : SIZE_MAX;
}
}  // namespace

ConnectionBudget ConnectionBudget::fromFlags() noexcept {
  ConnectionBudget budget;
  budget.maxGatheredBytes = bound(flags::rivet_client_max_gathered_payload_bytes());
  budget.maxLatePayloads = bound(flags::rivet_client_max_late_payloads());
  budget.maxLateBytes = bound(flags::rivet_client_max_late_payload_bytes());
  budget.maxUnclaimedFds = bound(flags::rivet_client_max_unclaimed_fds());
  budget.maxWriteBacklogBytes = bound(flags::rivet_client_max_write_backlog_bytes());
  budget.maxQueuedStreamBytes = bound(flags::rivet_client_max_queued_stream_bytes());
  return budget;
}

// ---- one payload's fragments ---------------------------------------------------

PartialPayload::PartialPayload(UnfinishedPayloadSink* sink, StreamId id, Payload&& first) noexcept
    : sink_(sink), id_(id), fragments_(std::move(first)) {
  // Kept while the rest arrives: it must not hold the read block it came in.
  fragments_->compact();
  settleFds(false);
  account();
}

PartialPayload& PartialPayload::operator=(PartialPayload&& other) noexcept {
  if (this == &other) return *this;
  handOver();
  sink_ = other.sink_;
  id_ = other.id_;
  fragments_ = std::move(other.fragments_);
  fdsTaken_ = other.fdsTaken_;
  charged_ = other.charged_;
  awaitsAt_ = other.awaitsAt_;
  other.fragments_.reset();
  other.charged_ = 0;
  other.awaitsAt_ = kNotAwaiting;
  return *this;
}

void PartialPayload::account() noexcept {
  if (!sink_) return;
  const std::size_t bytes = size();
  if (bytes > charged_) sink_->gathered(bytes - charged_);
  if (bytes < charged_) sink_->released(charged_ - bytes);
  charged_ = bytes;
  const std::uint64_t awaits = fragments_ && !fdsTaken_ ? fragments_->streamOffset() : kNotAwaiting;
  if (awaits == awaitsAt_) return;
  if (awaitsAt_ != kNotAwaiting) sink_->awaitsBundle(awaitsAt_, false);
  if (awaits != kNotAwaiting) sink_->awaitsBundle(awaits, true);
  awaitsAt_ = awaits;
}

void PartialPayload::settleFds(bool last) noexcept {
  if (fdsTaken_ || !fragments_) return;
  // Without a sink there is no socket to take from.
  fdsTaken_ = !sink_ || sink_->takeAnnouncedFds(*fragments_, last);
}

void PartialPayload::append(Payload&& next, bool last) {
  fragments_->append(std::move(next));
  settleFds(last);
  account();
}

Payload PartialPayload::take() noexcept {
  Payload whole = std::move(*fragments_);
  fragments_.reset();
  account();
  return whole;
}

void PartialPayload::discard() noexcept {
  fragments_.reset();
  account();
}

void PartialPayload::handOver() noexcept {
  if (!fragments_) return;
  Payload fragments = std::move(*fragments_);
  fragments_.reset();
  account();
  if (sink_) sink_->onUnfinishedPayload(id_, std::move(fragments), fdsTaken_);
}

// ---- the connection's accounts ------------------------------------------------

void UnfinishedPayloads::bind(drosk::IoTransport* transport, bool binaryMetadata,
                              const ConnectionBudget& budget) noexcept {
  transport_ = transport;
  binaryMetadata_ = binaryMetadata;
  budget_ = budget;
  fdSocket_ = transport_ ? findFdSocket(transport_) : nullptr;
  if (!transport_) {
    clear();
    return;
  }
  // The parser gets the bytes the descriptor socket reads from now on.
  if (drosk::IoFdSocket* socket = fdSocket_) {
    currentFrameOffset_ = nextFrameOffset_ = socket->getRawBytesReceived();
    try {
      socket->setUnclaimedFdLimit(budget_.maxUnclaimedFds, "rivet_client_max_unclaimed_fds");
    } catch (...) {
      // Only the setting's name could not be kept.
      socket->setUnclaimedFdLimit(budget_.maxUnclaimedFds, std::string());
    }
  }
}

void UnfinishedPayloads::clear() noexcept {
  for (auto& [id, held] : entries_) gatheredBytes_ -= held.metadataAndDataSize();
  entries_.clear();
  lateBytes_ = 0;
  awaiting_.clear();
}

bool UnfinishedPayloads::refuse(std::string text) noexcept {
  overrun_ = std::move(text);
  return false;
}

bool UnfinishedPayloads::mayGather(std::size_t bytes) noexcept {
  if (bytes <= budget_.maxGatheredBytes && gatheredBytes_ <= budget_.maxGatheredBytes - bytes) return true;
  try {
    return refuse(fmt::format(
        "Fragments held by this connection would pass {} bytes (rivet_client_max_gathered_payload_bytes)",
        budget_.maxGatheredBytes));
  } catch (...) {
    return refuse(std::string());
  }
}

void UnfinishedPayloads::awaitsBundle(std::uint64_t offset, bool awaits) noexcept {
  if (awaits) {
    try {
      ++awaiting_[offset];
    } catch (...) {
      // Without the mark the bundles before it may close early; the
      // payload then finds no bundle and is refused.
    }
    return;
  }
  auto it = awaiting_.find(offset);
  if (it == awaiting_.end()) return;
  if (--it->second == 0) awaiting_.erase(it);
}

void UnfinishedPayloads::releaseUnclaimable() noexcept {
  if (!fdSocket_ || fdSocket_->receivedBundleCount() == 0) return;
  fdSocket_->closeUnclaimableFds(nextFrameOffset_, [this](std::uint64_t start, std::uint64_t end) {
    auto it = awaiting_.lower_bound(start);
    return it != awaiting_.end() && it->first < end;
  });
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
  // Taken: the bundle closes with the fragments, and the rest of the
  // payload only goes by (a fragment without metadata names no bundle).
  if (fdsTaken) return;
  // Not refused here: the fragments were within the budget while they were
  // held. Past the late payloads' bounds they are dropped instead of kept:
  // the bundle they may announce then has no payload left to claim it, and
  // closes as unclaimable.
  settle(id.value(), std::move(fragments), /*last=*/false, SIZE_MAX, /*bounded=*/false);
}

bool UnfinishedPayloads::dropLateFrame(PayloadFrame&& frame, std::size_t payloadLimit) noexcept {
  if (!transport_) return true;
  const std::uint32_t id = frame.streamId().value();
  const bool last = !frame.flags().follows();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    // A fragment that begins with no metadata names no bundle (the rest of
    // a payload whose bundle is settled, or one that announces none).
    if (!last && !frame.flags().metadata()) return true;
    return settle(id, std::move(frame.payload()), last, payloadLimit, /*bounded=*/true);
  }
  Payload held = std::move(it->second);
  forget(id);
  if (held.metadataAndDataSize() + frame.payload().metadataAndDataSize() > payloadLimit)
    return refuse(std::string());
  held.append(std::move(frame.payload()));
  return settle(id, std::move(held), last, payloadLimit, /*bounded=*/true);
}

void UnfinishedPayloads::endLatePayload(StreamId id) noexcept {
  auto it = entries_.find(id.value());
  if (it == entries_.end()) return;
  Payload held = std::move(it->second);
  forget(id.value());
  // Metadata that came whole without data still names its bundle.
  takeBundle(held, /*last=*/true);
}

void UnfinishedPayloads::forget(std::uint32_t id) noexcept {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const std::size_t bytes = it->second.metadataAndDataSize();
  lateBytes_ -= bytes;
  gatheredBytes_ -= bytes;
  awaitsBundle(it->second.streamOffset(), false);
  entries_.erase(it);
}

bool UnfinishedPayloads::settle(std::uint32_t id, Payload&& fragments, bool last, std::size_t limit,
                                bool bounded) noexcept {
  // Taken (and closed with the fragments as they go), or none announced:
  // nothing is owed to the id any more.
  if (takeBundle(fragments, last)) return true;
  const std::size_t bytes = fragments.metadataAndDataSize();
  if (bytes > limit) return refuse(std::string());
  if (bounded) {
    try {
      if (entries_.size() >= budget_.maxLatePayloads)
        return refuse(fmt::format(
            "More than {} payloads for stream ids nobody holds are unfinished (rivet_client_max_late_payloads)",
            budget_.maxLatePayloads));
      if (bytes > budget_.maxLateBytes || lateBytes_ > budget_.maxLateBytes - bytes)
        return refuse(fmt::format(
            "Unfinished payloads for stream ids nobody holds would pass {} bytes "
            "(rivet_client_max_late_payload_bytes)",
            budget_.maxLateBytes));
    } catch (...) {
      return refuse(std::string());
    }
    if (!mayGather(bytes)) return false;
  } else if (entries_.size() >= budget_.maxLatePayloads || bytes > budget_.maxLateBytes ||
             lateBytes_ > budget_.maxLateBytes - bytes) {
    return true;
  }
  const std::uint64_t offset = fragments.streamOffset();
  forget(id);
  try {
    fragments.compact();
    entries_.try_emplace(id, std::move(fragments));
  } catch (...) {
    return refuse(std::string("Out of memory keeping an unfinished payload"));
  }
  lateBytes_ += bytes;
  gatheredBytes_ += bytes;
  awaitsBundle(offset, true);
  return true;
}

}  // namespace tarn::rivet::detail
