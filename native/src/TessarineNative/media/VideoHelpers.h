// Drawing decoded pictures into caller-owned RGBA buffers.
//
// An RGBA buffer of width × height holds rows from top to bottom, each row
// exactly width × 4 bytes, four bytes a pixel in the order red, green, blue,
// alpha. A cleared buffer is all zero: transparent black. Every function here
// takes the buffer with its length and throws std::invalid_argument, before
// writing anything, when the length is below width × height × 4 (computed in
// 64 bits), so no caller can make them write past the buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct AVFrame;

namespace tessarine {

// Where a picture of width × height lands in a buffer of the target size
// when it is scaled to fit whole, keeping its aspect ratio, and centred (the
// odd row or column of bars goes to the bottom or the right).
struct FittedRectangle {
  int column = 0;
  int row = 0;
  int width = 0;
  int height = 0;
};

class VideoHelpers {
 public:
  // Bytes an RGBA picture of width × height takes.
  static constexpr std::uint64_t requiredBytes(std::uint16_t width, std::uint16_t height) noexcept {
    return std::uint64_t{width} * height * 4;
  }

  // Throws std::invalid_argument when buffer is shorter than the picture.
  static void checkBuffer(std::span<const std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  // The aspect-fit rectangle of a frameWidth × frameHeight picture in a
  // width × height target; all zero when any dimension is 0 or not positive.
  static FittedRectangle fit(int frameWidth, int frameHeight, std::uint16_t width, std::uint16_t height) noexcept;

  // Zeroes the picture's width × height × 4 bytes; nothing when either
  // dimension is 0.
  static void clear(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height);

  // Scales frame (bicubic) into its aspect-fit rectangle of the buffer. Only
  // that rectangle is written; the bars keep what the buffer held. A frame
  // that was never filled (zero size) or that the scaler cannot take draws
  // nothing. The caller keeps the frame unchanged during the call.
  static void convertVideoFrame(const AVFrame& frame, std::span<std::uint8_t> buffer, std::uint16_t width,
                                std::uint16_t height);
};

}  // namespace tessarine
