// The open streams, sinks and bidirectional channels of one connection, by
// stream id, with what the connection keeps for each beside its callback:
// whether it still waits for its first response (and the timer of that
// wait) and its partly received (fragmented) payload.
//
// The table only keeps: it calls no callback. take() and takeAll() hand
// callbacks back for the caller to call or destroy, so that a callback which
// calls back into the connection finds the table already without it. Part
// of RivetClient, which holds it by value; everything runs on the
// connection's loop thread and nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "drosk/container/Chunked.h"
#include "drosk/io/async/TimerWheel.h"
#include "tarn/rivet/client/ServerCallback.h"
#include "tarn/rivet/client/detail/UnfinishedPayloads.h"
#include "tarn/rivet/framing/Frames.h"

namespace tarn::rivet::detail {

// The largest payload a stream reassembles from fragments (the process
// flag; 0 or less: no limit).
std::size_t maxReassembledPayloadSize();

class StreamTable {
 public:
  using Streams = drosk::ChunkedFastMap<std::uint32_t, ServerCallbackUniquePtr>;
  using Timer = std::unique_ptr<drosk::TimerWheel::Callback>;

  StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // Registers the callback under its stream id; false (and the callback
  // destroyed) when the id is taken.
  bool add(ServerCallbackUniquePtr cb);
  // The callback under `id`, or null.
  ServerCallback* find(StreamId id) const;
  bool contains(std::uint32_t id) const { return streams_.count(id) != 0; }
  // Unregisters the stream with its first-response wait and its partial
  // payload, whose fragments go to the unfinished-payload sink; the
  // callback (null when none) is the caller's to destroy.
  ServerCallbackUniquePtr take(StreamId id);
  // Unregisters every stream and hands them over; their first-response
  // waits stay until clearPending(), so the caller can still ask
  // awaitsFirstResponse() of each.
  Streams takeAll();
  // Drops every first-response wait (stopping the timers) and every
  // partial payload (the connection has closed: nothing is handed over).
  void clearPending();
  // Where the fragments of a stream that ends before its payload's last
  // fragment go (null: they are dropped).
  void setUnfinishedPayloadSink(UnfinishedPayloadSink* sink) noexcept { unfinishedSink_ = sink; }
  std::size_t size() const noexcept { return streams_.size(); }
  bool empty() const noexcept { return streams_.empty(); }

  // ---- first responses ------------------------------------------------------
  // The stream waits for its first response, with `timer` (null: none)
  // bound to that wait; the table owns the timer, which the caller has
  // scheduled. A stream already waiting keeps its wait and its timer.
  void awaitFirstResponse(StreamId id, Timer timer = nullptr);
  bool awaitsFirstResponse(StreamId id) const { return firstResponseTimeouts_.count(id.value()) != 0; }
  // The first response came: the wait ends and its timer stops.
  void markFirstResponseReceived(StreamId id) { firstResponseTimeouts_.erase(id.value()); }
  // The timer of the stream's wait, handed out of the table (the stream
  // still waits, now without a timer): what a firing timer does to own
  // itself. Nothing when the stream does not wait.
  std::optional<Timer> takeFirstResponseTimer(StreamId id);

  // ---- fragments ------------------------------------------------------------
  struct Reassembled {
    enum class State : std::uint8_t { PARTIAL, WHOLE, TOO_LARGE };
    State state;
    // The whole payload, when state is WHOLE.
    std::optional<Payload> payload;
  };
  // One PAYLOAD frame of a stream: PARTIAL while fragments follow, WHOLE
  // with the payload at the last one (or at once, unfragmented). TOO_LARGE
  // when the fragments would pass `limit` bytes; what was buffered for the
  // stream is dropped.
  Reassembled reassemble(PayloadFrame&& frame, std::size_t limit);

 private:
  Streams streams_;
  // Each in its own node: a PartialPayload hands its fragments over when it
  // is overwritten, so it is never moved inside the table.
  drosk::ChunkedNodeMap<std::uint32_t, PartialPayload> bufferedFragments_;
  UnfinishedPayloadSink* unfinishedSink_ = nullptr;
  drosk::ChunkedValueMap<std::uint32_t, Timer> firstResponseTimeouts_;
};

}  // namespace tarn::rivet::detail
