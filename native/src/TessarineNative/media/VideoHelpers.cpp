/*
 * Scales a decoded picture into an RGBA buffer owned by the caller, centred and with its
 * proportions kept. Clearing and drawing both check the buffer's length before they touch it;
 * drawing then asks fit for the target rectangle and hands swscale a pointer to that rectangle's
 * first pixel. No state is kept between calls, so a caller that wants black bars clears the buffer
 * before drawing.
 */
#include "TessarineNative/media/VideoHelpers.h"

#include "TessarineNative/media/MediaHandles.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <stdexcept>
#include <string>

namespace tessarine {

void VideoHelpers::checkBuffer(std::span<const std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  const std::uint64_t needed = requiredBytes(width, height);
  if (buffer.size() < needed) {
    throw std::invalid_argument("RGBA buffer of " + std::to_string(buffer.size()) + " bytes is too small for " +
                                std::to_string(width) + "x" + std::to_string(height) + " (" +
                                std::to_string(needed) + " bytes)");
  }
}

FittedRectangle VideoHelpers::fit(int frameWidth, int frameHeight, std::uint16_t width,
                                  std::uint16_t height) noexcept {
  if (frameWidth <= 0 || frameHeight <= 0 || width == 0 || height == 0) return {};
  // 64-bit products: frame sizes times 16-bit targets cannot overflow.
  const std::int64_t fw = frameWidth;
  const std::int64_t fh = frameHeight;
  const std::int64_t w = width;
  const std::int64_t h = height;
  FittedRectangle r;
  // Cross-multiplied to compare the aspect ratios without division. 1920x1080 into 640x480 gives
  // 921600 > 691200, so the full width is used, the height is 360 and the row is 60. Equal ratios
  // take the other branch and fill the target.
  if (fw * h > fh * w) {
    r.width = width;
    r.height = static_cast<std::uint16_t>(fh * w / fw);
    r.row = static_cast<int>((h - r.height) / 2);
  } else {
    r.width = static_cast<std::uint16_t>(fw * h / fh);
    r.height = height;
    r.column = static_cast<int>((w - r.width) / 2);
  }
  return r;
}

void VideoHelpers::clear(std::span<std::uint8_t> buffer, std::uint16_t width, std::uint16_t height) {
  checkBuffer(buffer, width, height);
  // An empty span may hold a null pointer, which memset must not be given even for zero bytes.
  if (width == 0 || height == 0) return;
  std::memset(buffer.data(), 0, static_cast<std::size_t>(requiredBytes(width, height)));
}

void VideoHelpers::convertVideoFrame(const AVFrame& frame, std::span<std::uint8_t> buffer, std::uint16_t width,
                                     std::uint16_t height) {
  checkBuffer(buffer, width, height);
  const FittedRectangle r = fit(frame.width, frame.height, width, height);
  // The division in fit rounds down, so a very flat or narrow picture can come out with a zero
  // side: 4000x1 into 100x100 has height 0.
  if (r.width <= 0 || r.height <= 0 || frame.format < 0) return;
  SwsContextPtr scaler(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), r.width,
                                      r.height, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) return;
  // The stride spans the whole buffer row, not the rectangle's, so each scaled row starts below
  // the last and side bars are skipped.
  const std::size_t stride = std::size_t{width} * 4;
  std::uint8_t* destination[4] = {
      buffer.data() + std::size_t(r.row) * stride + std::size_t(r.column) * 4, nullptr, nullptr, nullptr};
  const int destinationStride[4] = {static_cast<int>(stride), 0, 0, 0};
  sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, destination, destinationStride);
}

}  // namespace tessarine
