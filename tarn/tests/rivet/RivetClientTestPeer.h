// What the Rivet tests and the client fuzzer reach inside one connection
// for: its frame parser (the transport's read callback, to feed bytes by
// hand), its request queue, the next stream id it hands out, and the
// failure of one allocating step of its sends. The peer
// borrows the connection and must not outlive it; like the connection, it
// is used on the connection's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/rivet/client/RivetClient.h"

namespace tarn::rivet {

class RivetClientTestPeer {
 public:
  explicit RivetClientTestPeer(RivetClient& client) noexcept : client_(client) {}

  drosk::IoReader::ReadCallback& readCallback() noexcept { return client_.parser_; }
  RequestContextQueue& queue() noexcept { return client_.writes_.queue_; }
  // Payloads of ended requests and streams still arriving.
  std::size_t unfinishedPayloads() const noexcept { return client_.unfinished_.size(); }
  // What the connection's budget counts: fragments held by all its
  // payloads, those of late payloads, and its bounds.
  std::size_t gatheredBytes() const noexcept { return client_.unfinished_.gatheredBytes(); }
  std::size_t lateBytes() const noexcept { return client_.unfinished_.lateBytes(); }
  const detail::ConnectionBudget& budget() const noexcept { return client_.unfinished_.budget(); }
  // The table of those late payloads, keyed by the peer's stream ids.
  const auto& latePayloadTable() const noexcept { return client_.unfinished_.entries_; }
  // What the connection's stream callbacks are made with.
  StreamConnection& streamConnection() noexcept { return client_; }
  // The id the next request gets (odd; near 2^31 to reach the last id).
  void setNextStreamId(std::uint32_t id) noexcept { client_.streamIds_ = detail::StreamIds(id); }
  // The n-th allocating step of the sends from now (counted across sends)
  // throws std::bad_alloc; 0 disarms. Whether it has fired since.
  void failSendStepAt(std::uint32_t n) noexcept { client_.sendSteps_.failAt(n); }
  bool sendStepFailed() const noexcept { return client_.sendSteps_.fired(); }

 private:
  RivetClient& client_;
};

}  // namespace tarn::rivet
