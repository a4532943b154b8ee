// The live video pipeline of one device session.
//
// Packets of the device's H.264 elementary stream (their boundaries need not
// match frames) go into the session's inlet, which the stream subscription
// feeds. One decode thread parses and decodes them, publishes each decoded
// frame through three frame slots (the picture drawn is always the
// second-newest decoded frame, so drawing and decoding never touch the same
// frame), and re-encodes every frame with its own H.264 encoder (group of
// pictures 60) into a packet history that snapshots decode from.
//
// Threads: the stream's callbacks push into inlet() from any thread;
// fetchVideoFrame and createVideoSnapshot run on the application's thread;
// the destructor closes the inlet (cancelling the subscription) and joins
// the decode thread. A decode error ends the decode thread for good, as
// does a stream in which the parser finds no frame boundary within
// kMaxParserHeldBytes; the session then keeps drawing the last picture and
// refuses further packets.
#pragma once

#include "TessarineNative/StreamInlet.h"
#include "TessarineNative/media/MediaHandles.h"
#include "TessarineNative/media/VideoConfig.h"
#include "TessarineNative/media/VideoSnapshot.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace tessarine {

// One item of the device's video stream: device time and stream bytes.
struct VideoInputPacket {
  std::int64_t timestampInNanoseconds = 0;
  std::string data;
};

inline std::size_t videoInputPacketBytes(const VideoInputPacket& packet) { return packet.data.size(); }

using VideoPacketInlet = StreamInlet<VideoInputPacket, &videoInputPacketBytes>;

// What the subscription asks the device for: the configured size and bit
// rate in the signed widths of the service call (same bits).
struct VideoSubscribeArguments {
  std::int16_t width;
  std::int16_t height;
  std::int32_t bitRate;
};

class VideoSession {
 public:
  // Received packets waiting for the decode thread (older ones are dropped
  // past these).
  static constexpr InletLimits kQueueLimits{65536, 64u << 20};
  // Bytes the parser takes at a time; longer packets are fed in slices.
  static constexpr std::size_t kSliceBytes = 32256;
  // Largest picture the decoder accepts from the stream.
  static constexpr std::int64_t kMaxDecodedPixels = 4096 * 4096;
  // Stream bytes the parser may hold without handing on a frame: two of the
  // largest frames the decoder accepts, at two bytes a pixel (a 4:2:0
  // picture stored raw takes one and a half, and the stream's escape bytes
  // add at most a third). A stream that passes it has no frame boundary a
  // decoder could use: decoding ends, as at a codec error.
  static constexpr std::size_t kMaxParserHeldBytes = 2 * std::size_t(kMaxDecodedPixels) * 2;
  // A decoded frame older than the shown one by at most this is out of
  // order and never shown; one further back means the device's clock
  // started again (or the shown frame's time lay far ahead), and the
  // picture goes on from it.
  static constexpr std::int64_t kShownTimeStepBack = 1'000'000'000;
  static constexpr int kGroupOfPictures = 60;
  // The packet history's bounds besides its window, for device times that
  // stand still or go back: packets for each second of the window (a
  // stream faster than this keeps less than its window), and bytes for each
  // second, this many times the configured bit rate (at least the minimum);
  // neither passes its maximum.
  static constexpr std::size_t kHistoryPacketsPerSecond = 240;
  static constexpr std::size_t kMaxHistoryPackets = std::size_t(1) << 20;
  static constexpr std::size_t kHistoryBurstFactor = 4;
  static constexpr std::size_t kMinHistoryBytesPerSecond = std::size_t(1) << 20;
  static constexpr std::size_t kMaxHistoryBytes = std::size_t(1) << 30;

  // A session for config, or nothing when a codec object cannot be set up.
  static std::unique_ptr<VideoSession> create(const VideoConfig& config);
  // The history's H.264 encoder for config (opened), or nothing when it
  // cannot be set up.
  static AVCodecContextPtr openEncoder(const VideoConfig& config);

  // Takes the opened codec objects over into the decode thread, which it
  // starts.
  VideoSession(const VideoConfig& config, AVCodecParserContextPtr parser, AVCodecContextPtr decoderContext,
               AVCodecContextPtr encoderContext);
  ~VideoSession();
  VideoSession(const VideoSession&) = delete;
  VideoSession& operator=(const VideoSession&) = delete;

  static VideoSubscribeArguments subscribeArguments(const VideoConfig& config) noexcept;

  // Where the stream's packets go; shared with the stream's callbacks.
  const std::shared_ptr<VideoPacketInlet>& inlet() const noexcept { return inlet_; }

  // Draws the newest published frame, aspect-fit, into the caller's RGBA
  // buffer (which the caller has cleared); nothing before the second decoded
  // frame. Throws std::invalid_argument for a buffer shorter than
  // width × height × 4.
  void fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  // A snapshot over the history gathered so far, or nothing before the
  // encoder's first packet.
  std::unique_ptr<VideoSnapshot> createVideoSnapshot();

  struct Progress {
    std::uint64_t decodedFrames;
    std::uint64_t encodedPackets;
    bool decodeEnded;
    // Stream bytes the parser has taken since it last handed a frame on:
    // what it holds, give or take the few bytes of a start code.
    std::size_t parserHeldBytes;
  };
  Progress progress() const noexcept;
  // Packets the history holds now (besides the first), and the most it may.
  std::size_t historyPackets() const;
  std::size_t historyPacketLimit() const noexcept;

 private:
  struct State;
  struct Codecs;
  static void run(std::shared_ptr<State> state, std::unique_ptr<Codecs> codecs);

  std::shared_ptr<VideoPacketInlet> inlet_;
  std::shared_ptr<State> state_;
  std::mutex fetchMutex_;  // one fetch at a time: a fetch owns the displayed slot
  std::thread thread_;
};

}  // namespace tessarine
