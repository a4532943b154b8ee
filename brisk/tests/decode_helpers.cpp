/*
 * Decodes a buffer of one or more frames through three library interfaces and reduces every result
 * to the same value: whole content on success, or an error code with empty content. The two seeded
 * or cut streaming variants only choose where input ends and how large output is, then hand over
 * to one shared loop. Each call creates its own context and frees it on every return path, so no
 * decoder state passes from one call to the next.
 */
#include "decode_helpers.h"

#include <algorithm>

namespace brisk_test {

using namespace brisk;

namespace {

Outcome failure(std::size_t r) { return Outcome{false, {}, BRISK_getErrorCode(r)}; }

// The bound is trusted only below 64 MiB, so a frame that declares a huge size cannot force a huge
// allocation. Otherwise the guess is eight times the input but at least 1 MiB: 1,000 bytes give
// 1,048,576, 200,000 give 1,600,000.
std::size_t output_bound(const Bytes& frames) {
  const std::uint64_t bound = BRISK_decompressBound(frames.data(), frames.size());
  if (bound != content_size_error && bound < (64u << 20)) {
    return static_cast<std::size_t>(bound);
  }
  return std::max<std::size_t>(frames.size() * 8, 1u << 20);
}

}  // namespace

std::string describe(const Outcome& o) {
  if (!o.ok) return std::string("error: ") + BRISK_getErrorString(o.error);
  return "ok, " + std::to_string(o.content.size()) + " bytes";
}

Outcome decode_one_shot(const Bytes& frames, const std::optional<Bytes>& dict, std::size_t capacity_hint) {
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  // A hint of 0 means none was given. The extra byte keeps the buffer non-empty when the bound is
  // 0.
  Bytes out(capacity_hint ? capacity_hint : output_bound(frames) + 1);
  const std::size_t r =
      dict ? BRISK_decompress_usingDict(ctx, out.data(), out.size(), frames.data(), frames.size(), dict->data(),
                                        dict->size())
           : BRISK_decompressWithDecompressor(ctx, out.data(), out.size(), frames.data(), frames.size());
  BRISK_freeDecompressor(ctx);
  if (BRISK_isError(r)) return failure(r);
  out.resize(r);
  return Outcome{true, out, ErrorCode::no_error};
}

Outcome decode_streaming(const Bytes& frames, const std::optional<Bytes>& dict, std::mt19937& rng,
                         std::size_t max_chunk, bool stable_output) {
  // max_chunk must be at least 1, or the distribution's range is invalid.
  std::uniform_int_distribution<std::size_t> chunk(1, max_chunk);
  return decode_streaming_by(
      frames, dict, [&](std::size_t pos) { return std::min(frames.size(), pos + chunk(rng)); },
      [&] { return chunk(rng); }, stable_output);
}

Outcome decode_streaming_cut(const Bytes& frames, const std::optional<Bytes>& dict, std::size_t cut,
                             bool stable_output) {
  // With cut 5 and 12 bytes, calls see input up to 5 until position 5 is reached, then up to 12.
  // cut must not exceed the input size.
  return decode_streaming_by(
      frames, dict, [&](std::size_t pos) { return pos < cut ? cut : frames.size(); }, nullptr, stable_output);
}

Outcome decode_streaming_by(const Bytes& frames, const std::optional<Bytes>& dict,
                            const std::function<std::size_t(std::size_t)>& input_end,
                            const std::function<std::size_t()>& output_window, bool stable_output) {
  BRISK_DecompStream* ctx = BRISK_createDecompStream();
  if (dict) BRISK_Decompressor_loadDictionary(ctx, dict->data(), dict->size());
  if (stable_output) BRISK_Decompressor_setParameter(ctx, BRISK_dParam::out_buffer_mode, 1);
  const bool one_buffer = stable_output || !output_window;
  Bytes content;
  Bytes whole(one_buffer ? output_bound(frames) + 1 : 0);
  OutBuffer whole_out{whole.data(), whole.size(), 0};
  std::size_t in_pos = 0;
  std::size_t last = 0;
  // Empty input succeeds with empty content, without a decoding call.
  bool done = frames.empty();
  int idle_calls = 0;
  while (!done) {
    // The second field is an end offset from the start of all frames, not a chunk length, because
    // the position is absolute too.
    InBuffer in{frames.data(), input_end(in_pos), in_pos};
    Bytes piece(one_buffer ? 0 : output_window());
    OutBuffer out{piece.data(), piece.size(), 0};
    const std::size_t before_in = in.pos;
    const std::size_t before_out = whole_out.pos;
    if (one_buffer) {
      last = BRISK_decompressStream(ctx, &whole_out, &in);
    } else {
      last = BRISK_decompressStream(ctx, &out, &in);
      content.insert(content.end(), piece.begin(), piece.begin() + static_cast<long>(out.pos));
    }
    if (BRISK_isError(last)) {
      BRISK_freeDecompStream(ctx);
      return failure(last);
    }
    in_pos = in.pos;
    const bool moved = in.pos != before_in || (!stable_output && (out.pos > 0 || whole_out.pos != before_out));
    idle_calls = moved ? 0 : idle_calls + 1;
    // A return of 0 with input left marks only the end of one frame, so the loop goes on to the
    // next.
    if (in_pos == frames.size() && last == 0) done = true;
    if (idle_calls > 64) break;  // stuck: the input ended inside a frame
  }
  BRISK_freeDecompStream(ctx);
  if (!done) return Outcome{false, {}, ErrorCode::src_size_wrong};
  if (one_buffer) content.assign(whole.begin(), whole.begin() + static_cast<long>(whole_out.pos));
  return Outcome{true, content, ErrorCode::no_error};
}

Outcome decode_bufferless(const Bytes& frames, const std::optional<Bytes>& dict) {
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  Bytes out(output_bound(frames) + 1);
  std::size_t op = 0;
  std::size_t ip = 0;
  while (ip < frames.size()) {
    // Every frame needs its own begin, which is given the dictionary again.
    std::size_t r = dict ? BRISK_decompressBegin_usingDict(ctx, dict->data(), dict->size())
                         : BRISK_decompressBegin(ctx);
    if (BRISK_isError(r)) {
      BRISK_freeDecompressor(ctx);
      return failure(r);
    }
    for (;;) {
      const std::size_t want = BRISK_nextSrcSizeToDecompress(ctx);
      if (want == 0) break;
      // Subtracting keeps the test free of overflow, since ip never passes the input size.
      if (want > frames.size() - ip) {
        BRISK_freeDecompressor(ctx);
        return Outcome{false, {}, ErrorCode::src_size_wrong};
      }
      r = BRISK_decompressContinue(ctx, out.data() + op, out.size() - op, frames.data() + ip, want);
      if (BRISK_isError(r)) {
        BRISK_freeDecompressor(ctx);
        return failure(r);
      }
      ip += want;
      op += r;
    }
  }
  BRISK_freeDecompressor(ctx);
  out.resize(op);
  return Outcome{true, out, ErrorCode::no_error};
}

}  // namespace brisk_test
