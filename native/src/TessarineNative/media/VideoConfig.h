// The video configuration the application sets: the picture size and bit
// rate asked of the device, and how far back snapshots reach. Never changed
// once made; shared by pointer.
#pragma once

#include <cstdint>

namespace tessarine {

struct VideoConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t bitRate = 0;          // bits per second
  std::int64_t historyLength = 0;     // nanoseconds
};

}  // namespace tessarine
