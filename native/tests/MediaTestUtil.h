// Helpers of the video tests: fixture streams cut into packets, synthetic
// frames, and reading pictures back from RGBA buffers.
#pragma once

#include "TessarineNative/media/MediaHandles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream cut in front of every access unit delimiter (00 00 00 01 09):
// one frame a piece.
inline std::vector<std::string> splitAccessUnits(const std::string& stream) {
  static const std::string kDelimiter("\x00\x00\x00\x01\x09", 5);
  std::vector<std::string> units;
  std::size_t start = stream.find(kDelimiter);
  while (start != std::string::npos) {
    const std::size_t next = stream.find(kDelimiter, start + 1);
    units.push_back(stream.substr(start, next == std::string::npos ? std::string::npos : next - start));
    start = next;
  }
  return units;
}

// Device time of the i-th frame of a 30 frames-per-second fixture.
constexpr std::int64_t kFramePeriod = 33'333'333;
constexpr std::int64_t kStreamStart = 5'000'000'000;
constexpr std::int64_t frameTime(std::int64_t i) { return kStreamStart + i * kFramePeriod; }

// A yuv420p frame of one colour.
inline AVFramePtr solidFrame(int width, int height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  AVFramePtr frame = AVFramePtr::allocate();
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  const std::uint8_t values[3] = {y, u, v};
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : (height + 1) / 2;
    for (int row = 0; row < rows; ++row) {
      std::memset(frame->data[plane] + row * frame->linesize[plane], values[plane],
                  static_cast<std::size_t>(frame->linesize[plane]));
    }
  }
  return frame;
}

struct Rgba {
  int r, g, b, a;
};

inline Rgba pixelAt(const std::vector<std::uint8_t>& buffer, int width, int column, int row) {
  const std::size_t at = (std::size_t(row) * width + column) * 4;
  return {buffer[at], buffer[at + 1], buffer[at + 2], buffer[at + 3]};
}

// The frame index that the ramp fixture's grey level stands for (levels
// 16 + 2 × index in limited range), or -1 for a transparent pixel.
inline int rampIndex(const Rgba& p) {
  if (p.a == 0) return -1;
  return static_cast<int>(std::lround(p.r / (2.0 * 255.0 / 219.0)));
}

// Waits up to ten seconds for done().
// Returns as soon as done() holds; the bound is generous because the
// sanitizer builds decode and re-encode several times slower, and CI runs
// them beside the rest of the suite.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#ifdef TESSARINE_MEDIA_FIXTURES
inline std::string fixturePath(const char* name) { return std::string(TESSARINE_MEDIA_FIXTURES) + "/" + name; }
#endif

}  // namespace tessarine::testing
