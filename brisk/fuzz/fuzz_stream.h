// A frame streamed through BRISK_streamCompressStep in pieces, directives
// and output room chosen by a small generator seeded from the input, for
// the encoder's fuzz targets.
#pragma once

#include "brisk/brisk_compress.h"
#include "fuzz_common.h"

namespace brisk_fuzz {

struct StreamShape {
  std::uint32_t seed;
  std::uint32_t max_piece;     // input pieces are below this
  std::uint32_t flush_one_in;  // a piece that does not end the frame flushes one time in this many
  std::uint32_t max_room;      // output room offered per step is below this (plus one byte)
  std::size_t slack;           // output buffer beyond the compress bound
};

// Any error, or a frame never ended, is a fault.
inline std::vector<std::uint8_t> stream_compress(brisk::BRISK_Compressor* ctx, const std::uint8_t* data,
                                                 std::size_t size, const StreamShape& shape) {
  using namespace brisk;
  std::uint32_t state = shape.seed * 2654435761u + 1;
  auto next = [&state](std::uint32_t modulo) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % modulo;
  };
  std::vector<std::uint8_t> streamed(BRISK_compressBound(size) + shape.slack);
  OutBuffer out{streamed.data(), 0, 0};
  std::size_t pos = 0;
  bool ended = false;
  for (int steps = 0; !ended && steps < 100000; ++steps) {
    const std::size_t piece = std::min<std::size_t>(size - pos, next(shape.max_piece));
    const bool last = pos + piece == size && next(2) == 0;
    const StreamDirective d = last ? StreamDirective::end
                              : next(shape.flush_one_in) == 0 ? StreamDirective::flush
                                                              : StreamDirective::continue_frame;
    InBuffer in{data + pos, piece, 0};
    std::size_t r = 0;
    do {
      out.size = std::min(streamed.size(), out.pos + 1 + next(shape.max_room));
      r = BRISK_streamCompressStep(ctx, &out, &in, d);
      require(!BRISK_isError(r));
    } while (in.pos < in.size || (d != StreamDirective::continue_frame && r != 0));
    pos += piece;
    ended = d == StreamDirective::end;
  }
  require(ended);
  streamed.resize(out.pos);
  return streamed;
}

}  // namespace brisk_fuzz
