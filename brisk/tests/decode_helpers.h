// The three ways of decoding a buffer (one-shot, streaming with chosen
// chunk sizes, buffer-less steps), each reduced to content or error code.
#pragma once

#include <optional>
#include <random>

#include "brisk/brisk.h"
#include "frame_writer.h"

namespace brisk_test {

struct Outcome {
  bool ok = false;
  Bytes content;
  brisk::ErrorCode error = brisk::ErrorCode::no_error;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o);

Outcome decode_one_shot(const Bytes& frames, const std::optional<Bytes>& dict = std::nullopt,
                        std::size_t capacity_hint = 0);
// Input and output chunk sizes drawn from `rng` between 1 and max_chunk.
Outcome decode_streaming(const Bytes& frames, const std::optional<Bytes>& dict, std::mt19937& rng,
                         std::size_t max_chunk, bool stable_output = false);
Outcome decode_bufferless(const Bytes& frames, const std::optional<Bytes>& dict = std::nullopt);

}  // namespace brisk_test
