/*
 * Keeps a connection's per-stream state under the numeric stream id: the callbacks that own live
 * streams, the timers for first responses, and payloads whose fragments are still arriving. Frames
 * pass through reassemble, which either returns a whole payload at once or gathers fragments until
 * one arrives without the follows flag. Taking a stream out also drops its timer and fragments,
 * whereas takeAll moves out the callbacks alone and leaves the rest to clearPending.
 */
#include "tarn/rivet/client/detail/StreamTable.h"

#include <utility>

#include "tarn/rivet/RivetFlags.h"

namespace tarn::rivet::detail {

// Zero or a negative flag value means no limit.
std::size_t maxReassembledPayloadSize() {
  const auto limit = flags::rivet_client_max_reassembled_payload_size().load(std::memory_order_relaxed);
  return limit > 0 ? std::size_t(limit) : SIZE_MAX;
}

// A duplicate id returns false and leaves the stream already registered in place.
bool StreamTable::add(ServerCallbackUniquePtr cb) {
  const auto id = cb->streamId().value();
  return streams_.try_emplace(id, std::move(cb)).second;
}

ServerCallback* StreamTable::find(StreamId id) const {
  auto it = streams_.find(id.value());
  return it == streams_.end() ? nullptr : it->second.get();
}

ServerCallbackUniquePtr StreamTable::take(StreamId id) {
  ServerCallbackUniquePtr cb;
  if (auto it = streams_.find(id.value()); it != streams_.end()) {
    cb = std::move(it->second);
    streams_.erase(it);
  }
  bufferedFragments_.erase(id.value());
  firstResponseTimeouts_.erase(id.value());
  return cb;
}

StreamTable::Streams StreamTable::takeAll() {
  auto streams = std::move(streams_);
  streams_.clear();
  return streams;
}

void StreamTable::clearPending() {
  firstResponseTimeouts_.clear();
  // Discarding first empties each entry, so its fragments are not handed over to the sink as an
  // unfinished payload.
  for (auto& [id, fragments] : bufferedFragments_) fragments.discard();
  bufferedFragments_.clear();
}

void StreamTable::awaitFirstResponse(StreamId id, Timer timer) {
  firstResponseTimeouts_.try_emplace(id.value(), std::move(timer));
}

std::optional<StreamTable::Timer> StreamTable::takeFirstResponseTimer(StreamId id) {
  auto entry = firstResponseTimeouts_.find(id.value());
  if (entry == firstResponseTimeouts_.end()) return std::nullopt;
  return std::move(entry->second);
}

StreamTable::Reassembled StreamTable::reassemble(PayloadFrame&& frame, std::size_t limit) {
  using State = Reassembled::State;
  const auto id = frame.streamId().value();
  const bool follows = frame.flags().follows();
  auto it = bufferedFragments_.find(id);
  // Each payload's bundle (the one that came with its first frame) comes
  // off the socket as soon as its metadata is whole (the PartialPayload
  // takes it for a fragmented one), and stays with the payload.
  if (it == bufferedFragments_.end()) {
    if (!follows) {
      if (unfinishedSink_) unfinishedSink_->takeAnnouncedFds(frame.payload(), true);
      return {State::WHOLE, std::move(frame.payload())};
    }
    if (frame.payload().metadataAndDataSize() > limit) return {State::TOO_LARGE, std::nullopt};
    if (unfinishedSink_ && !unfinishedSink_->mayGather(frame.payload().metadataAndDataSize()))
      return {State::TOO_LARGE, std::nullopt};
    bufferedFragments_.try_emplace(id, unfinishedSink_, frame.streamId(), std::move(frame.payload()));
    return {State::PARTIAL, std::nullopt};
  }
  // With a limit of 100, 60 bytes held and 50 arriving make 110, which is refused. The last
  // fragment skips mayGather because the payload leaves the gathered account straight away.
  if (it->second.size() + frame.payload().metadataAndDataSize() > limit ||
      (follows && unfinishedSink_ && !unfinishedSink_->mayGather(frame.payload().metadataAndDataSize()))) {
    // The connection closes for it: nothing is handed over.
    it->second.discard();
    bufferedFragments_.erase(it);
    return {State::TOO_LARGE, std::nullopt};
  }
  it->second.append(std::move(frame.payload()), !follows);
  if (follows) return {State::PARTIAL, std::nullopt};
  Payload full = it->second.take();
  bufferedFragments_.erase(it);
  return {State::WHOLE, std::move(full)};
}

}  // namespace tarn::rivet::detail
