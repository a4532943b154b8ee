#include "TessarineNative/media/VideoSnapshot.h"

#include "MediaTestUtil.h"
#include "TessarineNative/media/VideoHelpers.h"
#include "TessarineNative/media/VideoSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tessarine {
namespace {

using testing::fixturePath;
using testing::frameTime;
using testing::pixelAt;
using testing::rampIndex;
using testing::readFile;
using testing::splitAccessUnits;
using testing::waitUntil;

constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 240;

// One session fed the whole ramp stream; each test takes its snapshots.
class VideoSnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = VideoSession::create({kWidth, kHeight, 8'000'000, 100'000'000'000}).release();
    ASSERT_NE(session_, nullptr);
    const auto units = splitAccessUnits(readFile(fixturePath("ramp.h264")));
    for (std::size_t i = 0; i < units.size(); ++i) session_->inlet()->push({frameTime(std::int64_t(i)), units[i]});
    ASSERT_TRUE(waitUntil([] { return session_->progress().decodedFrames == 199; }));
    // The session encodes each decoded frame before it takes the next item,
    // and the encoder keeps a few frames back: once an empty item pushed
    // last has been taken, every packet the stream gives is in the history.
    ASSERT_TRUE(session_->inlet()->push({frameTime(std::int64_t(units.size())), std::string()}));
    ASSERT_TRUE(waitUntil([] { return session_->inlet()->size() == 0; }));
    ASSERT_GT(session_->progress().encodedPackets, 130u);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  // Waits for the request to settle, then the frame index it shows (-1 when
  // nothing is drawn).
  static int settle(VideoSnapshot& snapshot) {
    EXPECT_TRUE(waitUntil([&] { return snapshot.status() != VideoSnapshot::Status::Decoding; }));
    return shown(snapshot);
  }
  static int shown(VideoSnapshot& snapshot) {
    std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(kWidth, kHeight));
    VideoHelpers::clear(buffer, kWidth, kHeight);
    snapshot.fetchVideoSnapshotFrame(buffer, kWidth, kHeight);
    return rampIndex(pixelAt(buffer, kWidth, 160, 120));
  }

  static VideoSession* session_;
};
VideoSession* VideoSnapshotTest::session_ = nullptr;

// Frame i is decoded while unit i + 1 is parsed, so it carries that unit's
// time: a request for frameTime(i + 1) shows frame i. The ramp's level
// starts again at frame 100.
TEST_F(VideoSnapshotTest, ShowsTheLastFrameNotAfterTheRequest) {
  auto snapshot = session_->createVideoSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status(), VideoSnapshot::Status::Idle);
  EXPECT_EQ(shown(*snapshot), -1);
  struct Case {
    std::int64_t time;
    int shown;  // -1: the request fails
  } cases[] = {
      {frameTime(61), 60},      // at the keyframe
      {frameTime(76), 75},      // between keyframes
      {frameTime(76) + 5, 75},  // just after a frame's time
      {frameTime(76) - 1, 74},  // just before it
      {frameTime(100), 99},
      {frameTime(121), 20},    // frame 120
      {frameTime(31), -1},     // before the oldest keyframe of the history
      {frameTime(-10), -1},    // before everything
      {frameTime(61), 60},     // a valid request after a failed one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request at " << c.time);
    snapshot->setTimestamp(c.time);
    EXPECT_EQ(settle(*snapshot), c.shown);
    EXPECT_EQ(snapshot->status(), c.shown < 0 ? VideoSnapshot::Status::Failed : VideoSnapshot::Status::Ready);
  }
}

TEST_F(VideoSnapshotTest, ARequestAfterTheNewestPacketShowsTheLastFrame) {
  auto snapshot = session_->createVideoSnapshot();
  ASSERT_TRUE(snapshot);
  snapshot->setTimestamp(std::numeric_limits<std::int64_t>::max());
  const int last = settle(*snapshot);
  EXPECT_EQ(snapshot->status(), VideoSnapshot::Status::Ready);
  EXPECT_GT(last, 30);  // frame 130 or later
  // The same request again decodes anew and shows the same.
  snapshot->setTimestamp(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(settle(*snapshot), last);
}

TEST_F(VideoSnapshotTest, ANewRequestReplacesOneBeingDecoded) {
  auto snapshot = session_->createVideoSnapshot();
  ASSERT_TRUE(snapshot);
  for (int round = 0; round < 5; ++round) {
    snapshot->setTimestamp(std::numeric_limits<std::int64_t>::max());
    snapshot->setTimestamp(frameTime(71));
    EXPECT_EQ(settle(*snapshot), 70);
    // A failing request that overtakes a running one is not lost either.
    snapshot->setTimestamp(frameTime(90));
    snapshot->setTimestamp(frameTime(0));
    EXPECT_EQ(settle(*snapshot), -1);
    EXPECT_EQ(snapshot->status(), VideoSnapshot::Status::Failed);
  }
}

TEST_F(VideoSnapshotTest, DestroyingInTheMiddleOfDecodingReturns) {
  for (int round = 0; round < 5; ++round) {
    auto snapshot = session_->createVideoSnapshot();
    ASSERT_TRUE(snapshot);
    snapshot->setTimestamp(std::numeric_limits<std::int64_t>::max());
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
  }
}

TEST_F(VideoSnapshotTest, FetchRefusesAShortBuffer) {
  auto snapshot = session_->createVideoSnapshot();
  ASSERT_TRUE(snapshot);
  std::vector<std::uint8_t> buffer(10);
  EXPECT_THROW(snapshot->fetchVideoSnapshotFrame(buffer, 2, 2), std::invalid_argument);
}

TEST(VideoSnapshotStandaloneTest, AnEmptyHistoryFailsEveryRequest) {
  AVPacketPtr packet(av_packet_alloc());
  ASSERT_EQ(av_new_packet(packet.get(), 16), 0);
  auto snapshot = VideoSnapshot::create(std::make_shared<const AVPacketPtr>(std::move(packet)), {});
  ASSERT_TRUE(snapshot);
  snapshot->setTimestamp(0);
  ASSERT_TRUE(waitUntil([&] { return snapshot->status() != VideoSnapshot::Status::Decoding; }));
  EXPECT_EQ(snapshot->status(), VideoSnapshot::Status::Failed);
  EXPECT_FALSE(VideoSnapshot::create(nullptr, {}));
}

TEST(VideoSnapshotStandaloneTest, SecondsBecomeNanosecondsOrAreRefused) {
  struct Case {
    double seconds;
    std::optional<std::int64_t> nanoseconds;
  } cases[] = {
      {1.5, 1'500'000'000},
      {-0.25, -250'000'000},
      {0.0, 0},
      {1e-10, 0},  // truncated toward zero
      {-1e-10, 0},
      {9.2e9, 9'200'000'000'000'000'000},
      {-9.223372036854775808e9, std::numeric_limits<std::int64_t>::min()},
      {9.223372036854775808e9, std::nullopt},  // 2^63 ns does not fit
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(VideoSnapshot::timestampFromSeconds(c.seconds), c.nanoseconds);
  }
}

}  // namespace
}  // namespace tessarine
