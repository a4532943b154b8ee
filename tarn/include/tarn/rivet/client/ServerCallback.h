// The connection's side of one open stream, sink or bidirectional channel:
// what the connection calls when a frame for the stream arrives or the
// connection ends. The connection's stream table owns every one, by stream
// id; freeing the stream destroys it. Everything runs on the connection's
// event loop.
#pragma once

#include <cstdint>
#include <memory>

#include "drosk/ExceptionHolder.h"
#include "drosk/io/IoChunk.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rpc_metadata/RpcMetadata.h"

namespace tarn::rivet {

class ServerCallback {
 public:
  enum class Kind : std::uint8_t { STREAM = 0, STREAM_WITH_CHUNK_TIMEOUT = 1, SINK = 2, BIDI = 3 };
  ServerCallback(StreamId id, Kind kind) noexcept : streamId_(id), kind_(kind) {}
  virtual ~ServerCallback() = default;
  StreamId streamId() const noexcept { return streamId_; }
  Kind kind() const noexcept { return kind_; }
  // The stream ended before its first response (timeout, refusal, close).
  virtual void onInitialError(drosk::exception_holder ex) = 0;
  // The stream never started: its id belongs to another open stream. Only
  // the client side hears; the table and the wire are not touched (they are
  // the other stream's).
  virtual void onNotStarted(drosk::exception_holder ex) = 0;
  // The connection closed after the first response.
  virtual void onConnectionClosed(drosk::exception_holder ex) = 0;
  // REQUEST_N, CANCEL, PAYLOAD, ERROR or EXT for this stream.
  virtual void handleFrame(FrameType type, std::unique_ptr<drosk::IoChunk> frame) = 0;
  // Headers the server pushed for a response stream (kinds 0 and 1 only).
  virtual void onStreamHeaders(HeadersPayloadContent&& /*content*/) {}

 private:
  StreamId streamId_;
  Kind kind_;
};
using ServerCallbackUniquePtr = std::unique_ptr<ServerCallback>;

}  // namespace tarn::rivet
