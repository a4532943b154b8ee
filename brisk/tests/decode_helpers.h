// The three ways of decoding a buffer (one-shot, streaming with chosen
// chunk sizes, buffer-less steps), each reduced to content or error code.
#pragma once

#include <functional>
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
// Each call's input ends where `input_end(pos)` says (pos: what the calls
// so far used up); its output is `output_window()` fresh bytes, or, with
// no `output_window` or stable output, the rest of one buffer that holds
// all the content.
Outcome decode_streaming_by(const Bytes& frames, const std::optional<Bytes>& dict,
                            const std::function<std::size_t(std::size_t)>& input_end,
                            const std::function<std::size_t()>& output_window, bool stable_output = false);
// The input given in two parts, [0, cut) until it is used up and then the
// rest, into one buffer that holds all the content.
Outcome decode_streaming_cut(const Bytes& frames, const std::optional<Bytes>& dict, std::size_t cut,
                             bool stable_output = false);
Outcome decode_bufferless(const Bytes& frames, const std::optional<Bytes>& dict = std::nullopt);

}  // namespace brisk_test
