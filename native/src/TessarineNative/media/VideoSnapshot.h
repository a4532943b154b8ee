// A still picture at a chosen device time, decoded on its own thread from a
// frozen share of a video session's re-encoded packets.
//
// The snapshot decodes from the last keyframe at or before the requested time
// up to the last packet not after it, one packet a turn, so a new request
// takes effect after at most one packet. Packets are shared with the session
// and never modified. Create, request and fetch from one thread (the
// JavaScript thread); the destructor joins the decode thread.
#pragma once

#include "TessarineNative/media/MediaHandles.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tessarine {

// A re-encoded packet, shared by the session's history and its snapshots.
using SharedPacket = std::shared_ptr<const AVPacketPtr>;

class VideoSnapshot {
 public:
  enum class Status { Idle, Decoding, Ready, Failed };

  // A snapshot over firstPacket (the encoder's first output, which carries
  // its parameter sets) and history (the later packets, oldest first);
  // nothing when no H.264 decoder exists.
  static std::unique_ptr<VideoSnapshot> create(SharedPacket firstPacket, std::vector<SharedPacket> history);

  VideoSnapshot(SharedPacket firstPacket, std::vector<SharedPacket> history, const AVCodec* decoder);
  ~VideoSnapshot();
  VideoSnapshot(const VideoSnapshot&) = delete;
  VideoSnapshot& operator=(const VideoSnapshot&) = delete;

  // Device nanoseconds from the application's seconds, truncated toward
  // zero; nothing for NaN, infinities and times that int64 cannot hold.
  static std::optional<std::int64_t> timestampFromSeconds(double seconds) noexcept;

  // Asks for the picture at device time t (nanoseconds); replaces any
  // request still being decoded.
  void setTimestamp(std::int64_t t);

  // Draws the picture of the last request, aspect-fit, when it is ready;
  // otherwise leaves the buffer as it is. Throws std::invalid_argument for a
  // buffer shorter than width × height × 4.
  void fetchVideoSnapshotFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  Status status() const;

 private:
  class Decoder;
  void run(std::unique_ptr<Decoder> decoder);
  // Records the outcome of the request numbered generation unless a newer
  // request has replaced it.
  void publish(std::uint64_t generation, bool ok, const AVFramePtr& picture);

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool running_ = true;
  std::int64_t target_ = INT64_MAX;
  std::uint64_t generation_ = 0;  // counts requests
  Status status_ = Status::Idle;
  AVFramePtr frame_;
  std::thread thread_;
};

}  // namespace tessarine
