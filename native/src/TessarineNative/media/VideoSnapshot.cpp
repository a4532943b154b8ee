/*
 * Decodes the picture for a requested device time on a worker thread and hands it to the caller
 * for drawing. A request stores its target, a new number and the Decoding status under the mutex
 * and wakes the worker, which positions its decoder once and then steps it through the history.
 * The worker reads the request again before each turn and publishes only a final outcome. The
 * decoder's state belongs to the worker alone; the mutex guards the request, the status and the
 * published frame.
 */
#include "TessarineNative/media/VideoSnapshot.h"

#include "TessarineNative/media/VideoHelpers.h"

#include <cmath>
#include <utility>

namespace tessarine {

// The decode thread's working state: the packets, a parser and decoder made
// anew for each positioning, and the position reached in the history.
class VideoSnapshot::Decoder {
 public:
  Decoder(SharedPacket firstPacket, std::vector<SharedPacket> history, const AVCodec* codec)
      : firstPacket_(std::move(firstPacket)), history_(std::move(history)), codec_(codec) {}

  bool holdsPositionFor(std::int64_t t) const { return position_ >= 0 && positionedTarget_ == t; }

  // Starts request t from a fresh parser and decoder: finds the last keyframe
  // at or before t and decodes the first packet. Returns false when the
  // request has failed.
  bool position(std::int64_t t) {
    positionedTarget_ = t;
    // Cleared first, so that an early return below leaves no position to resume from.
    position_ = -1;
    parser_ = AVCodecParserContextPtr(av_parser_init(AV_CODEC_ID_H264));
    // Each packet is already a whole frame, so the parser must not hold bytes back to look for a
    // boundary; decode() relies on this when it expects every byte to be used.
    if (parser_) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    context_ = AVCodecContextPtr(avcodec_alloc_context3(codec_));
    if (!parser_ || !context_ || avcodec_open2(context_.get(), codec_, nullptr) != 0) return false;
    if (!lastFrame_ || !scratch_) return false;
    int keyframe = -1;
    // Relies on pts not decreasing. With pts 100 (key), 200, 300 (key), 400 and t = 350, the loop
    // stops at 400 and keeps index 2.
    for (std::size_t i = 0; i < history_.size(); ++i) {
      const AVPacket* packet = history_[i]->get();
      if (packet->pts > t) break;
      if (packet->flags & AV_PKT_FLAG_KEY) keyframe = static_cast<int>(i);
    }
    // An empty history, or a t before its first keyframe, fails the request; firstPacket_ does not
    // count as a starting point.
    if (keyframe < 0) return false;
    const bool ok = decode(firstPacket_->get());
    position_ = keyframe;
    return ok;
  }

  // Decodes the packet at the position and moves on. Returns false on a
  // failure; sets done when the request is complete, with ok telling whether
  // the final flush succeeded.
  bool step(bool& done) {
    done = false;
    if (!decode(history_[static_cast<std::size_t>(position_)]->get())) return false;
    ++position_;
    if (static_cast<std::size_t>(position_) < history_.size() &&
        history_[static_cast<std::size_t>(position_)]->get()->pts <= positionedTarget_) {
      return true;
    }
    done = true;
    position_ = -1;
    // The null packet makes the decoder give out the frames it still holds. It takes no more
    // packets after that, so position_ was reset to force a fresh decoder for the next request.
    return avcodec_send_packet(context_.get(), nullptr) == 0 && drain();
  }

  const AVFramePtr& lastFrame() const { return lastFrame_; }

 private:
  bool decode(const AVPacket* packet) {
    std::uint8_t* parsed = nullptr;
    int parsedSize = 0;
    const int used = av_parser_parse2(parser_.get(), context_.get(), &parsed, &parsedSize, packet->data,
                                      packet->size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used != packet->size) return false;
    if (avcodec_send_packet(context_.get(), packet) != 0) return false;
    return drain();
  }

  bool drain() {
    for (;;) {
      const int result = avcodec_receive_frame(context_.get(), scratch_.get());
      // EAGAIN means the decoder wants another packet, EOF that the flush is complete; neither is
      // a failure.
      if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) return true;
      if (result < 0) return false;
      // Each frame replaces the one before, so the last one decoded is the picture for the target.
      lastFrame_.cloneFrom(scratch_);
    }
  }

  const SharedPacket firstPacket_;
  const std::vector<SharedPacket> history_;
  const AVCodec* const codec_;
  AVCodecParserContextPtr parser_;
  AVCodecContextPtr context_;
  AVFramePtr lastFrame_ = AVFramePtr::allocate();
  AVFramePtr scratch_ = AVFramePtr::allocate();
  int position_ = -1;
  std::int64_t positionedTarget_ = -1;
};

std::unique_ptr<VideoSnapshot> VideoSnapshot::create(SharedPacket firstPacket, std::vector<SharedPacket> history) {
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (decoder == nullptr || !firstPacket) return nullptr;
  return std::make_unique<VideoSnapshot>(std::move(firstPacket), std::move(history), decoder);
}

VideoSnapshot::VideoSnapshot(SharedPacket firstPacket, std::vector<SharedPacket> history, const AVCodec* decoder)
    : frame_(AVFramePtr::allocate()) {
  auto worker = std::make_unique<Decoder>(std::move(firstPacket), std::move(history), decoder);
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this, d = std::move(worker)]() mutable { run(std::move(d)); });
}

VideoSnapshot::~VideoSnapshot() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  condition_.notify_all();
  // The mutex must be free here, since the worker may need it to finish its turn.
  thread_.join();
}

std::optional<std::int64_t> VideoSnapshot::timestampFromSeconds(double seconds) noexcept {
  if (!std::isfinite(seconds)) return std::nullopt;
  // A finite input can still overflow here: 1e300 seconds becomes infinity, which the range test
  // below rejects before the cast, where it would be undefined.
  const double nanoseconds = std::trunc(seconds * 1e9);
  // [-2^63, 2^63): both bounds are exact doubles.
  if (!(nanoseconds >= -9223372036854775808.0 && nanoseconds < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(nanoseconds);
}

void VideoSnapshot::setTimestamp(std::int64_t t) {
  {
    std::lock_guard lock(mutex_);
    target_ = t;
    ++generation_;
    status_ = Status::Decoding;
  }
  condition_.notify_all();
}

void VideoSnapshot::fetchVideoSnapshotFrame(std::span<std::uint8_t> buffer, std::uint16_t width,
                                            std::uint16_t height) {
  VideoHelpers::checkBuffer(buffer, width, height);
  std::lock_guard lock(mutex_);
  // Drawing under the lock keeps publish() from replacing the frame halfway through.
  if (status_ == Status::Ready && frame_) VideoHelpers::convertVideoFrame(*frame_, buffer, width, height);
}

VideoSnapshot::Status VideoSnapshot::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void VideoSnapshot::publish(std::uint64_t generation, bool ok, const AVFramePtr& picture) {
  std::lock_guard lock(mutex_);
  // If request 5 arrives while 4 is decoding, the outcome of 4 is dropped and the status stays
  // Decoding, so the worker goes straight on to 5.
  if (generation != generation_) return;
  status_ = ok ? Status::Ready : Status::Failed;
  if (ok && frame_) frame_.cloneFrom(picture);
}

void VideoSnapshot::run(std::unique_ptr<Decoder> decoder) {
  for (;;) {
    std::int64_t t = 0;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      condition_.wait(lock, [&] { return !running_ || status_ == Status::Decoding; });
      if (!running_) return;
      t = target_;
      generation = generation_;
    }
    // Compares the target, not the generation: asking again for the time being decoded carries on
    // from the position reached.
    if (decoder->holdsPositionFor(t)) {
      bool done = false;
      const bool ok = decoder->step(done);
      if (!ok || done) publish(generation, ok, decoder->lastFrame());
    } else if (!decoder->position(t)) {
      publish(generation, false, decoder->lastFrame());
    }
  }
}

}  // namespace tessarine
