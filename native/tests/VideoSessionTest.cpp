#include "TessarineNative/media/VideoSession.h"

#include "MediaTestUtil.h"
#include "TessarineNative/media/VideoHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tessarine {
namespace {

using testing::fixturePath;
using testing::kFramePeriod;
using testing::frameTime;
using testing::pixelAt;
using testing::rampIndex;
using testing::readFile;
using testing::splitAccessUnits;
using testing::waitUntil;

constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 240;

VideoConfig config(std::int64_t historySeconds = 100) {
  return {kWidth, kHeight, 8'000'000, historySeconds * 1'000'000'000};
}

// The picture a fetch draws into a cleared buffer.
std::vector<std::uint8_t> fetch(VideoSession& session) {
  std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(kWidth, kHeight));
  VideoHelpers::clear(buffer, kWidth, kHeight);
  session.fetchVideoFrame(buffer, kWidth, kHeight);
  return buffer;
}

int shownFrame(VideoSession& session) { return rampIndex(pixelAt(fetch(session), kWidth, 160, 120)); }

TEST(VideoSessionTest, ShowsTheSecondNewestDecodedFrame) {
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  ASSERT_EQ(units.size(), 200u);
  auto session = VideoSession::create(config());
  ASSERT_TRUE(session);
  EXPECT_EQ(shownFrame(*session), -1);
  // The parser hands a frame on once the next one starts: pushing unit k
  // makes k frames decoded.
  struct Step {
    int pushUpTo;  // units 0..pushUpTo pushed
    bool fetchFirst;
    int shown;
  } steps[] = {
      {0, true, -1}, {1, true, -1}, {2, true, 0}, {3, true, 1}, {7, false, 5}, {8, true, 6},
  };
  int pushed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "units up to " << step.pushUpTo);
    for (; pushed <= step.pushUpTo; ++pushed) {
      session->inlet()->push({frameTime(pushed), units[static_cast<std::size_t>(pushed)]});
    }
    ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == std::uint64_t(step.pushUpTo); }));
    EXPECT_EQ(shownFrame(*session), step.shown);
    if (step.fetchFirst) {
      EXPECT_EQ(shownFrame(*session), step.shown);  // a second fetch shows the same
    }
  }
  EXPECT_FALSE(session->progress().decodeEnded);
}

TEST(VideoSessionTest, PacketsLargerThanTheParserBufferAreFedInSlices) {
  const std::string stream = readFile(fixturePath("colours.h264"));
  ASSERT_GT(stream.size(), 30 * VideoSession::kSliceBytes);
  for (const std::size_t packetBytes : {std::size_t{1000}, VideoSession::kSliceBytes, VideoSession::kSliceBytes + 1,
                                        std::size_t{100'000}, stream.size()}) {
    SCOPED_TRACE(::testing::Message() << packetBytes << "-byte packets");
    auto session = VideoSession::create(config());
    ASSERT_TRUE(session);
    std::int64_t t = frameTime(0);
    for (std::size_t offset = 0; offset < stream.size(); offset += packetBytes) {
      ASSERT_TRUE(session->inlet()->push({t, stream.substr(offset, packetBytes)}));
      t += 1'000'000;
    }
    // 90 frames; the last waits for a following one.
    ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == 89; }))
        << session->progress().decodedFrames;
    EXPECT_FALSE(session->progress().decodeEnded);
    const auto p = pixelAt(fetch(*session), kWidth, 160, 120);
    EXPECT_EQ(p.a, 255);
    EXPECT_GT(p.b, p.r + 100);  // blue, the last second
    EXPECT_GT(p.b, p.g + 100);
  }
}

TEST(VideoSessionTest, APictureOverThePixelBoundEndsDecodingAndKeepsTheLastFrame) {
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  auto session = VideoSession::create(config());
  ASSERT_TRUE(session);
  for (int i = 0; i <= 5; ++i) session->inlet()->push({frameTime(i), units[std::size_t(i)]});
  ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == 5; }));
  EXPECT_EQ(shownFrame(*session), 3);
  // The huge stream's start hands frame 5 on; its own picture is refused.
  session->inlet()->push({frameTime(6), readFile(fixturePath("huge.h264"))});
  ASSERT_TRUE(waitUntil([&] { return session->progress().decodeEnded; }));
  EXPECT_EQ(session->progress().decodedFrames, 6u);
  EXPECT_FALSE(session->inlet()->push({frameTime(7), units[7]}));
  // The ready frame shows once more; the newest never does.
  EXPECT_EQ(shownFrame(*session), 4);
  EXPECT_EQ(shownFrame(*session), 4);
}

// The shown frame's time against the next one's: a small step back is a
// frame out of order, never shown; a step back past kShownTimeStepBack is a
// clock that started again, and a frame far ahead of those after it is
// followed by them, so the picture goes on either way.
TEST(VideoSessionTest, TheShownFrameFollowsTimesThatStartAgainOrJumpFarAhead) {
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  constexpr std::int64_t kBack = VideoSession::kShownTimeStepBack;
  // Pushing unit k hands frame k - 1 on with unit k's time; unit 10's time
  // is the one that jumps, so frame 9 carries it.
  struct Case {
    const char* name;
    std::int64_t (*time)(int unit);
    int firstDropped, dropped;  // frames never shown
  } cases[] = {
      {"clock starts again", [](int k) { return (k < 10 ? std::int64_t{1'000'000'000'000} : 0) + frameTime(k); }, 0, 0},
      {"one frame at the largest time",
       [](int k) { return k == 10 ? std::numeric_limits<std::int64_t>::max() : frameTime(k); }, 0, 0},
      {"one frame far back", [](int k) { return k == 10 ? frameTime(k) - 2 * kBack : frameTime(k); }, 0, 0},
      {"one frame out of order", [](int k) { return k == 10 ? frameTime(k) - kBack / 2 : frameTime(k); }, 9, 1},
      // Frames 10 to 13 are not later than frame 9.
      {"one frame a little ahead",
       [](int k) { return k == 10 ? frameTime(k) + 4 * kFramePeriod : frameTime(k); }, 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = VideoSession::create(config());
    ASSERT_TRUE(session);
    int expected = -1;
    for (int k = 0; k <= 40; ++k) {
      SCOPED_TRACE(::testing::Message() << "unit " << k);
      session->inlet()->push({c.time(k), units[std::size_t(k)]});
      ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == std::uint64_t(k); }));
      // The ready frame is the second-newest decoded one.
      const int ready = k - 2;
      if (ready >= 0 && !(ready >= c.firstDropped && ready < c.firstDropped + c.dropped)) expected = ready;
      EXPECT_EQ(shownFrame(*session), expected);
      EXPECT_EQ(shownFrame(*session), expected);  // a frame shown before is never shown again
    }
    EXPECT_FALSE(session->progress().decodeEnded);
  }
}

// A stream that never holds a frame boundary: the parser would keep all of
// it. Past its bound the session ends decoding, as at a codec error.
TEST(VideoSessionTest, AStreamWithNoFrameBoundaryEndsDecodingAtTheParserBound) {
  auto session = VideoSession::create(config());
  ASSERT_TRUE(session);
  std::atomic<int> cancelled{0};
  session->inlet()->attach([&] { return VideoPacketInlet::Cancel([&] { ++cancelled; }); });
  const std::string junk(std::size_t(1) << 20, '\xAB');
  const std::size_t bound = VideoSession::kMaxParserHeldBytes;
  std::size_t fed = 0;
  std::size_t mostHeld = 0;
  while (!session->progress().decodeEnded && fed < 2 * bound) {
    // One packet at a time, so the queue drops none.
    ASSERT_TRUE(waitUntil([&] { return session->inlet()->size() == 0; }));
    mostHeld = std::max(mostHeld, session->progress().parserHeldBytes);
    if (!session->inlet()->push({frameTime(0), junk})) break;
    fed += junk.size();
  }
  ASSERT_TRUE(waitUntil([&] { return session->progress().decodeEnded; }));
  EXPECT_LE(fed, bound + 2 * junk.size());
  EXPECT_GE(fed, bound);
  EXPECT_LE(std::max(mostHeld, session->progress().parserHeldBytes), bound);
  EXPECT_EQ(session->progress().decodedFrames, 0u);
  EXPECT_FALSE(session->inlet()->push({frameTime(1), junk}));
  // The stream nobody decodes any more is cancelled at once, not at the
  // session's end.
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(shownFrame(*session), -1);
}

TEST(VideoSessionTest, HistoryKeepsTheWindowAndTheFirstPacket) {
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  auto session = VideoSession::create(config(1));  // window: 2 s
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->createVideoSnapshot());  // nothing encoded yet
  for (std::size_t i = 0; i < units.size(); ++i) session->inlet()->push({frameTime(std::int64_t(i)), units[i]});
  ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == 199; }));
  ASSERT_TRUE(waitUntil([&] { return session->progress().encodedPackets > 100; }));
  auto snapshot = session->createVideoSnapshot();
  ASSERT_TRUE(snapshot);
  // The newest decoded time is frameTime(199): frames more than two seconds
  // before it are gone, so a request for frame 120 (which a long history
  // shows) fails.
  snapshot->setTimestamp(frameTime(121));
  ASSERT_TRUE(waitUntil([&] { return snapshot->status() != VideoSnapshot::Status::Decoding; }));
  EXPECT_EQ(snapshot->status(), VideoSnapshot::Status::Failed);
}

// Device times that stand still or go back age nothing out of the window:
// the history stays within its packet bound (derived from the window), and
// a snapshot still decodes from it.
TEST(VideoSessionTest, HistoryStaysBoundedWhenDeviceTimesStandStillOrGoBack) {
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  enum class Times { Constant, Falling };
  for (const Times times : {Times::Constant, Times::Falling}) {
    SCOPED_TRACE(int(times));
    auto session = VideoSession::create(config(1));  // window: 2 s
    ASSERT_TRUE(session);
    const std::size_t limit = session->historyPacketLimit();
    EXPECT_EQ(limit, 2 * VideoSession::kHistoryPacketsPerSecond);
    std::size_t most = 0;
    std::int64_t n = 0;
    // Enough packets to pass the bound twice over.
    for (int round = 0; round * units.size() < 2 * limit + units.size(); ++round) {
      for (std::size_t i = 0; i < units.size(); ++i, ++n) {
        const std::int64_t t = times == Times::Constant ? 5'000'000'000 : 1'000'000'000'000 - frameTime(n);
        session->inlet()->push({t, units[i]});
        // Each unit decoded before the next, so the queue drops none.
        ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames + 2 >= std::uint64_t(n); }));
        most = std::max(most, session->historyPackets());
      }
    }
    ASSERT_TRUE(waitUntil([&] { return session->progress().encodedPackets > 2 * limit; }));
    most = std::max(most, session->historyPackets());
    EXPECT_LE(most, limit);
    EXPECT_GE(session->historyPackets(), limit / 2);
    EXPECT_TRUE(session->createVideoSnapshot());
  }
}

TEST(VideoSessionTest, SubscribesWithTheSignedBitsOfTheConfiguration) {
  const VideoSubscribeArguments arguments = VideoSession::subscribeArguments({40000, 720, 3'000'000'000u, 0});
  EXPECT_EQ(arguments.width, -25536);
  EXPECT_EQ(arguments.height, 720);
  EXPECT_EQ(arguments.bitRate, static_cast<std::int32_t>(3'000'000'000u));
}

TEST(VideoSessionTest, DestructionCancelsTheStreamAndEndsPromptly) {
  int cancelled = 0;
  std::shared_ptr<VideoPacketInlet> inlet;
  {
    auto session = VideoSession::create(config());
    ASSERT_TRUE(session);
    inlet = session->inlet();
    inlet->attach([&] { return VideoPacketInlet::Cancel([&] { ++cancelled; }); });
    // Packets still queued when the session goes are dropped, not decoded.
    for (int i = 0; i < 50; ++i) inlet->push({frameTime(i), std::string(4000, '\x01')});
  }
  EXPECT_EQ(cancelled, 1);
  // The stream's callbacks may still hold the inlet: it refuses what comes.
  EXPECT_FALSE(inlet->push({0, "late"}));
  EXPECT_FALSE(inlet->attach([] { return VideoPacketInlet::Cancel(); }));
  // A session whose stream never arrived ends at once too.
  auto idle = VideoSession::create(config());
  ASSERT_TRUE(idle);
  idle.reset();
}

TEST(VideoSessionTest, FetchRefusesAShortBuffer) {
  auto session = VideoSession::create(config());
  ASSERT_TRUE(session);
  std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(kWidth, kHeight) - 1, 0x33);
  EXPECT_THROW(session->fetchVideoFrame(buffer, kWidth, kHeight), std::invalid_argument);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0x33));
}

TEST(VideoSessionTest, AStreamOfAnotherSizeIsScaledForTheEncoder) {
  // The device may send another size than asked for; the re-encoder still
  // gets pictures of its own size.
  const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
  auto session = VideoSession::create({640, 360, 2'000'000, 100'000'000'000});
  ASSERT_TRUE(session);
  for (std::size_t i = 0; i < 120; ++i) session->inlet()->push({frameTime(std::int64_t(i)), units[i]});
  ASSERT_TRUE(waitUntil([&] { return session->progress().decodedFrames == 119; }));
  ASSERT_TRUE(waitUntil([&] { return session->progress().encodedPackets > 0; }));
  EXPECT_FALSE(session->progress().decodeEnded);
}

// The history's stream records a sample aspect ratio of the configured width
// to the configured height: what a decoder of the history reads back.
TEST(VideoSessionTest, TheHistorysSampleAspectRatioIsWidthToHeight) {
  struct Case {
    std::uint16_t width, height;
    AVRational expected;
  };
  for (const Case& c : {Case{320, 240, {4, 3}}, Case{640, 360, {16, 9}}, Case{256, 256, {1, 1}}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    AVCodecContextPtr encoder = VideoSession::openEncoder({c.width, c.height, 1'000'000, 0});
    ASSERT_TRUE(encoder);
    AVFramePtr picture = testing::solidFrame(c.width, c.height, 100, 128, 128);
    picture->pts = 0;
    ASSERT_EQ(avcodec_send_frame(encoder.get(), picture.get()), 0);
    ASSERT_EQ(avcodec_send_frame(encoder.get(), nullptr), 0);
    AVPacketPtr packet(av_packet_alloc());
    ASSERT_EQ(avcodec_receive_packet(encoder.get(), packet.get()), 0);

    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContextPtr decoder(avcodec_alloc_context3(h264));
    ASSERT_EQ(avcodec_open2(decoder.get(), h264, nullptr), 0);
    ASSERT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
    ASSERT_EQ(avcodec_send_packet(decoder.get(), nullptr), 0);
    AVFramePtr decoded = AVFramePtr::allocate();
    ASSERT_EQ(avcodec_receive_frame(decoder.get(), decoded.get()), 0);
    EXPECT_EQ(av_cmp_q(decoded->sample_aspect_ratio, c.expected), 0)
        << decoded->sample_aspect_ratio.num << ":" << decoded->sample_aspect_ratio.den;
  }
}

}  // namespace
}  // namespace tessarine
