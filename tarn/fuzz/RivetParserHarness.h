// Drives a frame parser the way a socket does, and records what it hands
// on: the frame bytes in order, and the error it closed with. Shared by the
// parser's tests and its fuzz target.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drosk/ExceptionHolder.h"
#include "drosk/io/IoChunk.h"
#include "drosk/memory/GuardedDestruction.h"
#include "tarn/rivet/framing/Frames.h"
#include "tarn/rivet/framing/Parser.h"
#include "tarn/transport/RpcTransportError.h"

namespace tarn::rivet::harness {

struct Outcome {
  std::vector<std::string> frames;
  bool closed = false;
  std::int32_t closeType = -1;
  std::string closeText;
  bool operator==(const Outcome&) const = default;
};

// Reads every frame with the record the connection would use for it, so
// that a frame the connection refuses closes the parser.
inline void readLikeConnection(const drosk::IoChunk& frame) {
  auto copy = frame.clone();
  drosk::io::Cursor cursor(copy.get());
  readStreamId(cursor);
  switch (readFrameTypeAndFlags(cursor).first) {
    case FrameType::PAYLOAD: PayloadFrame{std::move(copy)}; break;
    case FrameType::EXT: ExtFrame{std::move(copy)}; break;
    case FrameType::ERROR: ErrorFrame{std::move(copy)}; break;
    case FrameType::KEEPALIVE: KeepAliveFrame{std::move(copy)}; break;
    case FrameType::REQUEST_N: RequestNFrame{std::move(copy)}; break;
    case FrameType::CANCEL: CancelFrame{std::move(copy)}; break;
    case FrameType::METADATA_PUSH: MetadataPushFrame{std::move(copy)}; break;
    default: break;
  }
}

class RecordingOwner : public drosk::GuardedDestruction {
 public:
  explicit RecordingOwner(bool readFrames = false) : readFrames_(readFrames) {}

  void handleFrame(std::unique_ptr<drosk::IoChunk> frame) {
    if (readFrames_) readLikeConnection(*frame);
    elements.push_back(frame->countChainElements());
    outcome.frames.push_back(frame->to<std::string>());
    lastFrame = std::move(frame);
  }
  void close(drosk::exception_holder error) {
    ++closes;
    if (outcome.closed) return;
    outcome.closed = true;
    if (auto* e = error.get_exception<transport::RpcTransportError>()) {
      outcome.closeType = e->getType();
      outcome.closeText = e->what();
    }
  }

  Outcome outcome;
  std::vector<std::size_t> elements;
  std::unique_ptr<drosk::IoChunk> lastFrame;
  int closes = 0;

 protected:
  // Lives on the stack in tests: never deleted through destroy().
  void onDelayedDestroy(bool) override {}

 private:
  bool readFrames_;
};

// Feeds `bytes` in pieces of the given sizes (the rest in one last piece),
// through getReadBuffer/readDataAvailable, or as whole buffers when
// `movable`. A zero-length read buffer ends the feed as a socket would.
template <class Owner>
void feed(Parser<Owner>& parser, Owner& owner, const std::string& bytes, const std::vector<std::size_t>& pieces,
          bool movable = false) {
  std::size_t at = 0;
  auto push = [&](std::size_t n) {
    if (movable) {
      parser.readBufferAvailable(drosk::IoChunk::copyBuffer(bytes.data() + at, n));
      at += n;
      return true;
    }
    while (n > 0 && !owner.outcome.closed) {
      void* buffer = nullptr;
      std::size_t length = 0;
      parser.getReadBuffer(&buffer, &length);
      if (length == 0) return false;
      const std::size_t k = std::min(n, length);
      std::memcpy(buffer, bytes.data() + at, k);
      at += k;
      n -= k;
      parser.readDataAvailable(k);
    }
    return true;
  };
  for (std::size_t size : pieces) {
    if (at >= bytes.size() || owner.outcome.closed) return;
    if (!push(std::min(size, bytes.size() - at))) return;
  }
  if (at < bytes.size() && !owner.outcome.closed) push(bytes.size() - at);
}

inline Outcome run(const char* mode, const std::string& bytes, const std::vector<std::size_t>& pieces,
                   bool readFrames, bool movable = false) {
  RecordingOwner owner(readFrames);
  Parser<RecordingOwner> parser(owner, mode);
  feed(parser, owner, bytes, pieces, movable);
  return owner.outcome;
}

inline constexpr const char* kModes[] = {"strategy", "allocating", "aligned"};

}  // namespace tarn::rivet::harness
