#include "TessarineNative/media/VideoSession.h"

#include "TessarineNative/media/VideoHelpers.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tessarine {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr AVRational kNanoseconds{1, 1'000'000'000};
constexpr AVRational kEncoderTimeBase{1, 120};

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return result;
}


// The window in whole seconds (at least one), for the history's bounds.
std::uint64_t windowSeconds(std::int64_t window) noexcept {
  return std::max<std::uint64_t>(1, std::uint64_t(window / kSecond) + (window % kSecond != 0));
}

std::size_t historyPacketBound(std::int64_t window) noexcept {
  const std::uint64_t seconds = windowSeconds(window);
  const std::uint64_t limit = VideoSession::kHistoryPacketsPerSecond;
  if (seconds > VideoSession::kMaxHistoryPackets / limit) return VideoSession::kMaxHistoryPackets;
  return std::size_t(seconds * limit);
}

std::size_t historyByteBound(std::int64_t window, std::uint32_t bitRate) noexcept {
  const std::uint64_t perSecond = std::max<std::uint64_t>(bitRate / 8, VideoSession::kMinHistoryBytesPerSecond) *
                                  VideoSession::kHistoryBurstFactor;
  const std::uint64_t seconds = windowSeconds(window);
  if (seconds > VideoSession::kMaxHistoryBytes / perSecond) return VideoSession::kMaxHistoryBytes;
  return std::size_t(seconds * perSecond);
}

}  // namespace

struct VideoSession::State {
  explicit State(const VideoConfig& config)
      : historyWindow(config.historyLength > std::numeric_limits<std::int64_t>::max() - kSecond
                          ? std::numeric_limits<std::int64_t>::max()
                          : config.historyLength + kSecond),
        historyPacketLimit(historyPacketBound(historyWindow)),
        historyByteLimit(historyByteBound(historyWindow, config.bitRate)) {
    for (auto& frame : frames) frame = AVFramePtr::allocate();
  }

  const std::int64_t historyWindow;
  // The history's bounds besides its window: device times that stand still
  // or go back never age a packet out of it.
  const std::size_t historyPacketLimit;
  const std::size_t historyByteLimit;
  std::size_t historyBytes = 0;
  // The latest device time seen since the clock last started again: the
  // window ends there, so a time that goes back keeps the packets after it
  // until the bounds drop them.
  std::int64_t newestTime = std::numeric_limits<std::int64_t>::min();
  std::mutex mutex;  // guards the indices, firstPacket and history
  int displayIndex = 0;
  int writeIndex = 1;
  std::array<AVFramePtr, 3> frames;
  // The order in which each slot's frame was decoded (0 for a slot never
  // written): a fetch only ever switches to a frame decoded after the shown
  // one.
  std::array<std::uint64_t, 3> decodeOrder{};
  std::uint64_t framesPublished = 0;
  SharedPacket firstPacket;
  std::deque<SharedPacket> history;
  std::atomic<std::uint64_t> decodedFrames{0};
  std::atomic<std::uint64_t> encodedPackets{0};
  std::atomic<bool> decodeEnded{false};
  std::atomic<std::size_t> parserHeldBytes{0};
};

// The decode thread's codec objects and scratch state.
struct VideoSession::Codecs {
  std::shared_ptr<VideoPacketInlet> inlet;
  AVCodecParserContextPtr parser;
  AVCodecContextPtr decoder;
  AVCodecContextPtr encoder;
  AVPacketPtr parsed{av_packet_alloc()};
  // Frames whose size or format differ from the encoder's are scaled to it.
  SwsContextPtr encoderScaler;
  int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1;
  AVFramePtr encoderFrame = AVFramePtr::allocate();
  // Device time of each frame inside the encoder, by the encoder's own pts.
  std::deque<std::pair<std::int64_t, std::int64_t>> pendingTimes;
  std::int64_t lastEncoderPts = std::numeric_limits<std::int64_t>::min();
};

AVCodecContextPtr VideoSession::openEncoder(const VideoConfig& config) {
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (encoder == nullptr) return AVCodecContextPtr();
  AVCodecContextPtr encoderContext(avcodec_alloc_context3(encoder));
  if (!encoderContext) return AVCodecContextPtr();
  av_opt_set(encoderContext->priv_data, "preset", "fast", 0);
  encoderContext->bit_rate = config.bitRate;
  encoderContext->width = config.width;
  encoderContext->height = config.height;
  encoderContext->gop_size = kGroupOfPictures;
  encoderContext->max_b_frames = 0;
  encoderContext->pix_fmt = encoder->pix_fmts != nullptr ? encoder->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  // The configured width over the configured height.
  encoderContext->sample_aspect_ratio = AVRational{config.width, config.height};
  encoderContext->time_base = kEncoderTimeBase;
  if (avcodec_open2(encoderContext.get(), encoder, nullptr) != 0) return AVCodecContextPtr();
  return encoderContext;
}

std::unique_ptr<VideoSession> VideoSession::create(const VideoConfig& config) {
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (decoder == nullptr) return nullptr;
  AVCodecParserContextPtr parser(av_parser_init(AV_CODEC_ID_H264));
  if (!parser) return nullptr;
  AVCodecContextPtr decoderContext(avcodec_alloc_context3(decoder));
  if (!decoderContext) return nullptr;
  // The stream's parameter sets choose the picture size: bound what a
  // frame may allocate.
  decoderContext->max_pixels = kMaxDecodedPixels;
  if (avcodec_open2(decoderContext.get(), decoder, nullptr) != 0) return nullptr;
  AVCodecContextPtr encoderContext = openEncoder(config);
  if (!encoderContext) return nullptr;
  return std::make_unique<VideoSession>(config, std::move(parser), std::move(decoderContext),
                                        std::move(encoderContext));
}

VideoSession::VideoSession(const VideoConfig& config, AVCodecParserContextPtr parser,
                           AVCodecContextPtr decoderContext, AVCodecContextPtr encoderContext)
    : inlet_(std::make_shared<VideoPacketInlet>(kQueueLimits)), state_(std::make_shared<State>(config)) {
  auto codecs = std::make_unique<Codecs>();
  codecs->inlet = inlet_;
  codecs->parser = std::move(parser);
  codecs->decoder = std::move(decoderContext);
  codecs->encoder = std::move(encoderContext);
  thread_ = std::thread(&VideoSession::run, state_, std::move(codecs));
}

VideoSession::~VideoSession() {
  inlet_->close();
  thread_.join();
}

VideoSubscribeArguments VideoSession::subscribeArguments(const VideoConfig& config) noexcept {
  return {static_cast<std::int16_t>(config.width), static_cast<std::int16_t>(config.height),
          static_cast<std::int32_t>(config.bitRate)};
}

void VideoSession::fetchVideoFrame(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  VideoHelpers::checkBuffer(buffer, width, height);
  std::lock_guard fetching(fetchMutex_);
  int display = 0;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const int ready = 3 - s.displayIndex - s.writeIndex;
    const int shown = s.displayIndex;
    // A later frame is shown; one older by at most kShownTimeStepBack is
    // out of order and dropped; one further back means the clock started
    // again, or the shown frame's time lay far ahead of what follows it:
    // the picture goes on from it.
    if (s.decodeOrder[ready] > s.decodeOrder[shown]) {
      const std::int64_t readyTime = s.frames[ready]->pts;
      const std::int64_t shownTime = s.frames[shown]->pts;
      if (s.decodeOrder[shown] == 0 || readyTime > shownTime ||
          readyTime < saturatingSubtract(shownTime, kShownTimeStepBack)) {
        s.displayIndex = ready;
      }
    }
    display = s.displayIndex;
  }
  VideoHelpers::convertVideoFrame(*state_->frames[display], buffer, width, height);
}

std::unique_ptr<VideoSnapshot> VideoSession::createVideoSnapshot() {
  std::lock_guard lock(state_->mutex);
  if (!state_->firstPacket) return nullptr;
  std::vector<SharedPacket> history(state_->history.begin(), state_->history.end());
  return VideoSnapshot::create(state_->firstPacket, std::move(history));
}

std::size_t VideoSession::historyPackets() const {
  std::lock_guard lock(state_->mutex);
  return state_->history.size();
}

std::size_t VideoSession::historyPacketLimit() const noexcept { return state_->historyPacketLimit; }

VideoSession::Progress VideoSession::progress() const noexcept {
  return {state_->decodedFrames.load(), state_->encodedPackets.load(), state_->decodeEnded.load(),
          state_->parserHeldBytes.load()};
}

namespace {

// Gives frame to the encoder, scaled to the encoder's size and format when
// the stream's differ. Returns false on an encoder or scaler failure.
template <class Codecs>
bool sendToEncoder(Codecs& c, AVFramePtr& frame, std::int64_t t) {
  AVCodecContext* encoder = c.encoder.get();
  AVFrame* input = frame.get();
  if (input->width != encoder->width || input->height != encoder->height || input->format != encoder->pix_fmt) {
    if (!c.encoderScaler || c.scalerWidth != input->width || c.scalerHeight != input->height ||
        c.scalerFormat != input->format) {
      c.encoderScaler = SwsContextPtr(sws_getContext(input->width, input->height,
                                                     static_cast<AVPixelFormat>(input->format), encoder->width,
                                                     encoder->height, encoder->pix_fmt, SWS_BICUBIC, nullptr,
                                                     nullptr, nullptr));
      if (!c.encoderScaler) return false;
      c.scalerWidth = input->width;
      c.scalerHeight = input->height;
      c.scalerFormat = input->format;
    }
    AVFrame* scaled = c.encoderFrame.get();
    if (scaled->width != encoder->width || scaled->height != encoder->height || scaled->format != encoder->pix_fmt) {
      av_frame_unref(scaled);
      scaled->width = encoder->width;
      scaled->height = encoder->height;
      scaled->format = encoder->pix_fmt;
      if (av_frame_get_buffer(scaled, 0) < 0) return false;
    }
    if (av_frame_make_writable(scaled) < 0) return false;
    sws_scale(c.encoderScaler.get(), input->data, input->linesize, 0, input->height, scaled->data,
              scaled->linesize);
    input = scaled;
  }
  // The encoder counts in its own time base; it gets the device time there,
  // kept strictly increasing, and each packet gets its frame's device time
  // back.
  std::int64_t pts = av_rescale_q(t, kNanoseconds, kEncoderTimeBase);
  if (c.lastEncoderPts != std::numeric_limits<std::int64_t>::min() && pts <= c.lastEncoderPts) {
    pts = c.lastEncoderPts + 1;
  }
  c.lastEncoderPts = pts;
  input->pts = pts;
  c.pendingTimes.emplace_back(pts, t);
  return avcodec_send_frame(encoder, input) >= 0;
}

template <class Codecs>
std::int64_t deviceTimeOf(Codecs& c, std::int64_t encoderPts, std::int64_t fallback) {
  while (!c.pendingTimes.empty()) {
    const auto [pts, t] = c.pendingTimes.front();
    if (pts > encoderPts) break;
    c.pendingTimes.pop_front();
    if (pts == encoderPts) return t;
  }
  return fallback;
}

}  // namespace

void VideoSession::run(std::shared_ptr<State> state, std::unique_ptr<Codecs> codecs) {
  Codecs& c = *codecs;
  State& s = *state;
  std::vector<std::uint8_t> input(kSliceBytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  // Stream bytes the parser has taken since it last handed a frame on.
  std::size_t held = 0;

  auto receivePackets = [&](std::int64_t t) -> bool {
    for (;;) {
      AVPacketPtr packet(av_packet_alloc());
      if (!packet) return false;
      const int result = avcodec_receive_packet(c.encoder.get(), packet.get());
      if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) return true;
      if (result < 0) return false;
      const std::int64_t time = deviceTimeOf(c, packet->pts, t);
      packet->pts = time;
      packet->dts = time;
      auto shared = std::make_shared<const AVPacketPtr>(std::move(packet));
      {
        std::lock_guard lock(s.mutex);
        if (!s.firstPacket) {
          s.firstPacket = std::move(shared);
        } else {
          s.historyBytes += std::size_t(shared->get()->size);
          s.history.push_back(std::move(shared));
        }
        // A time more than the window back is a clock that started again:
        // the window follows it from there (the packets from before stay
        // until the bounds drop them).
        if (t > s.newestTime || t < saturatingSubtract(s.newestTime, s.historyWindow)) s.newestTime = t;
        const std::int64_t oldest = saturatingSubtract(s.newestTime, s.historyWindow);
        while (!s.history.empty() &&
               (s.history.front()->get()->pts < oldest || s.history.size() > s.historyPacketLimit ||
                s.historyBytes > s.historyByteLimit)) {
          s.historyBytes -= std::size_t(s.history.front()->get()->size);
          s.history.pop_front();
        }
      }
      s.encodedPackets.fetch_add(1);
    }
  };

  auto decodeParsed = [&](std::int64_t t) -> bool {
    if (avcodec_send_packet(c.decoder.get(), c.parsed.get()) != 0) return false;
    c.parsed->data = nullptr;
    c.parsed->size = 0;
    for (;;) {
      AVFramePtr frame = AVFramePtr::allocate();
      if (!frame) return false;
      const int result = avcodec_receive_frame(c.decoder.get(), frame.get());
      if (result == AVERROR_EOF || result == AVERROR(EAGAIN)) return true;
      if (result < 0) return false;
      frame->pts = t;
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      int slot = 0;
      {
        std::lock_guard lock(s.mutex);
        s.writeIndex = 3 - s.displayIndex - s.writeIndex;
        slot = s.writeIndex;
        // Read by a fetch only once the next frame has taken the other slot.
        s.decodeOrder[std::size_t(slot)] = ++s.framesPublished;
      }
      s.frames[slot].cloneFrom(frame);
      s.decodedFrames.fetch_add(1);
      if (!sendToEncoder(c, frame, t) || !receivePackets(t)) return false;
    }
  };

  auto decodePacket = [&](const VideoInputPacket& packet) -> bool {
    const std::int64_t t = packet.timestampInNanoseconds;
    const std::string& data = packet.data;
    for (std::size_t offset = 0; offset < data.size(); offset += kSliceBytes) {
      const std::size_t length = std::min(kSliceBytes, data.size() - offset);
      std::memcpy(input.data(), data.data() + offset, length);
      std::memset(input.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
      const std::uint8_t* next = input.data();
      int left = static_cast<int>(length);
      while (left > 0) {
        // Checked before the parser takes more: it keeps every byte until
        // it finds the next frame's start.
        if (held + std::size_t(left) > kMaxParserHeldBytes) {
          av_log(nullptr, AV_LOG_ERROR, "Video stream: no frame boundary in %zu bytes; decoding ends\n",
                 held + std::size_t(left));
          return false;
        }
        const int used = av_parser_parse2(c.parser.get(), c.decoder.get(), &c.parsed->data, &c.parsed->size, next,
                                          left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) return false;
        const bool output = c.parsed->size > 0;
        if (used == 0 && !output) return false;  // a parser that makes no progress
        held = output ? 0 : held + std::size_t(used);
        s.parserHeldBytes.store(held);
        next += used;
        left -= used;
        if (output && !decodeParsed(t)) return false;
      }
    }
    return true;
  };

  while (c.parsed) {
    std::optional<VideoInputPacket> packet = c.inlet->waitPop();
    if (!packet) break;
    if (!decodePacket(*packet)) break;
  }
  // Decoding has ended: nothing more is queued for it.
  c.inlet->finish();
  s.decodeEnded.store(true);
}

}  // namespace tessarine
