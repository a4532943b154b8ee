/*
 * Checks how a video frame is placed and drawn into a caller's RGBA buffer. The placement table is
 * tested first, and some of its rows then serve to judge the pixels of real conversions. Most
 * tests fill the buffer with a marker byte beforehand, so a write outside the permitted area shows
 * up as a changed marker. The rest cover colour accuracy, clearing, and buffers too small for the
 * picture.
 */
#include "TessarineNative/media/VideoHelpers.h"

#include "MediaTestUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tessarine {
namespace {

using testing::pixelAt;
using testing::solidFrame;

// Shared by the placement and conversion tests, so both hold the code to the same rectangles.
struct FitCase {
  int frameWidth, frameHeight;
  std::uint16_t width, height;
  FittedRectangle expected;
};

TEST(VideoHelpersTest, FitsThePictureWholeAndCentred) {
  // The tighter side fills the target, the other is truncated, and the spare space is halved with
  // truncation. For 1024x768 into 101x100 the height is 101 * 768 / 1024 = 75.75, so 75, and the
  // row is (100 - 75) / 2 = 12. A zero on any side gives an all-zero rectangle.
  const FitCase cases[] = {
      {1920, 1080, 640, 640, {0, 140, 640, 360}},
      {1080, 1920, 640, 640, {140, 0, 360, 640}},
      {1024, 768, 101, 100, {0, 12, 101, 75}},
      {1280, 720, 640, 360, {0, 0, 640, 360}},
      {3, 1, 2, 2, {0, 1, 2, 0}},  // rounds to an empty picture
      {0, 720, 640, 360, {}},
      {1280, 0, 640, 360, {}},
      {1280, 720, 0, 360, {}},
      {1280, 720, 640, 0, {}},
      // Products beyond 32 bits stay exact.
      {60000, 50000, 65535, 65535, {0, 5461, 65535, 54612}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frameWidth << "x" << c.frameHeight << " into " << c.width << "x"
                                      << c.height);
    const FittedRectangle r = VideoHelpers::fit(c.frameWidth, c.frameHeight, c.width, c.height);
    EXPECT_EQ(r.column, c.expected.column);
    EXPECT_EQ(r.row, c.expected.row);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

TEST(VideoHelpersTest, ConversionWritesOnlyTheFittedRectangle) {
  const FitCase cases[] = {
      {1920, 1080, 640, 640, {0, 140, 640, 360}},
      {1080, 1920, 640, 640, {140, 0, 360, 640}},
      {1024, 768, 101, 100, {0, 12, 101, 75}},
      {1280, 720, 640, 360, {0, 0, 640, 360}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frameWidth << "x" << c.frameHeight);
    // Limited-range white.
    AVFramePtr frame = solidFrame(c.frameWidth, c.frameHeight, 235, 128, 128);
    // 0xAB is neither white nor zero, so both spilled picture and cleared bars would be noticed.
    // The conversion leaves the bars alone, which means callers wanting them blank must clear
    // first.
    std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(c.width, c.height), 0xAB);
    VideoHelpers::convertVideoFrame(*frame, buffer, c.width, c.height);
    // Counting bad pixels gives one failure per case instead of one for each of up to 409,600
    // pixels.
    int wrongInside = 0, touchedOutside = 0;
    for (int row = 0; row < c.height; ++row) {
      for (int column = 0; column < c.width; ++column) {
        const auto p = pixelAt(buffer, c.width, column, row);
        // Half-open bounds: the first case covers rows 140 to 499.
        const bool inside = column >= c.expected.column && column < c.expected.column + c.expected.width &&
                            row >= c.expected.row && row < c.expected.row + c.expected.height;
        // Colour may be off by a few levels from conversion rounding, but alpha must be exact.
        if (inside && !(p.r >= 250 && p.g >= 250 && p.b >= 250 && p.a == 255)) ++wrongInside;
        if (!inside && !(p.r == 0xAB && p.g == 0xAB && p.b == 0xAB && p.a == 0xAB)) ++touchedOutside;
      }
    }
    EXPECT_EQ(wrongInside, 0);
    EXPECT_EQ(touchedOutside, 0);
  }
}

TEST(VideoHelpersTest, ConversionKeepsColours) {
  // The inputs are limited-range BT.601 values; decoding them with BT.709 coefficients would miss
  // the tolerance of 3.
  struct ColourCase {
    std::uint8_t y, u, v;
    int r, g, b;
  } cases[] = {
      {81, 90, 240, 255, 0, 0},   // red
      {145, 54, 34, 0, 255, 0},   // green
      {41, 240, 110, 0, 0, 255},  // blue
      {16, 128, 128, 0, 0, 0},    // black, opaque
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v));
    AVFramePtr frame = solidFrame(64, 48, c.y, c.u, c.v);
    std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(32, 24), 0);
    VideoHelpers::convertVideoFrame(*frame, buffer, 32, 24);
    // 64x48 and 32x24 share one shape, so there are no bars and this is a picture pixel.
    const auto p = pixelAt(buffer, 32, 16, 12);
    EXPECT_NEAR(p.r, c.r, 3);
    EXPECT_NEAR(p.g, c.g, 3);
    EXPECT_NEAR(p.b, c.b, 3);
    // The buffer began as zeros, so for black only alpha proves that anything was drawn.
    EXPECT_EQ(p.a, 255);
  }
}

TEST(VideoHelpersTest, AFrameNeverFilledDrawsNothing) {
  AVFramePtr empty = AVFramePtr::allocate();
  // Large enough for 8x8, so the size check cannot be what stops the drawing.
  std::vector<std::uint8_t> buffer(VideoHelpers::requiredBytes(8, 8), 0x11);
  VideoHelpers::convertVideoFrame(*empty, buffer, 8, 8);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0x11));
}

TEST(VideoHelpersTest, ClearZeroesExactlyThePicture) {
  // A 2x3 picture takes 2 * 3 * 4 = 24 bytes; the last 6 must survive.
  std::vector<std::uint8_t> buffer(30, 0xFF);
  VideoHelpers::clear(buffer, 2, 3);
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < 24 ? 0 : 0xFF) << i;
  std::vector<std::uint8_t> untouched(8, 0xFF);
  VideoHelpers::clear(untouched, 0, 3);
  VideoHelpers::clear(untouched, 2, 0);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(8, 0xFF));
}

TEST(VideoHelpersTest, ShortBuffersAreRefusedBeforeAnyWrite) {
  struct ShortCase {
    std::size_t bytes;
    std::uint16_t width, height;
  } cases[] = {
      {23, 2, 3},
      {0, 1, 1},
      // 65535 × 65535 × 4 wraps in 32 bits to a small number.
      {1024, 65535, 65535},
      {1024, 32768, 32768},  // 2^32 exactly: 0 in 32 bits
  };
  // A valid frame, so the refusal can only come from the buffer size.
  AVFramePtr frame = solidFrame(16, 16, 235, 128, 128);
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes for " << c.width << "x" << c.height);
    std::vector<std::uint8_t> buffer(c.bytes, 0x5A);
    EXPECT_THROW(VideoHelpers::clear(buffer, c.width, c.height), std::invalid_argument);
    EXPECT_THROW(VideoHelpers::convertVideoFrame(*frame, buffer, c.width, c.height), std::invalid_argument);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.bytes, 0x5A));
  }
  // 24 bytes is the smallest accepted size, against 23 refused above.
  std::vector<std::uint8_t> exact(24);
  EXPECT_NO_THROW(VideoHelpers::clear(exact, 2, 3));
  EXPECT_EQ(VideoHelpers::requiredBytes(65535, 65535), 17179344900ULL);
}

}  // namespace
}  // namespace tessarine
