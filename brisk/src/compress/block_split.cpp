// Writing one block of input as several blocks: after match finding, the
// sequences are cut where their statistics change (each part gets tables
// of its own), or, with a compressed-size target, written as a superblock
// whose sub-blocks share one set of tables.
//
// A part that does not pay is stored raw or as a run, which the decoder's
// repeat-offset history skips; repeat codes of later parts that would then
// denote another distance are rewritten as explicit offsets.
#include <algorithm>

#include "compress/block_header.h"
#include "compress/context.h"
#include "compress/superblock.h"

namespace brisk::detail {

namespace {

constexpr std::size_t kMinSplitRange = 300;
constexpr std::size_t kMaxSplits = 195;

// The sequences [first, end) of `s` as a SeqStore of their own; the one
// reaching the last sequence keeps the block's trailing literals.
SeqStore chunk_of(const SeqStore& s, std::size_t first, std::size_t end, std::size_t lit_before) {
  std::size_t lits = static_cast<std::size_t>(s.lit_end - s.lit_start) - lit_before;
  if (end != static_cast<std::size_t>(s.seq_end - s.seq_start)) {
    lits = 0;
    for (std::size_t i = first; i < end; ++i) lits += sequence_literal_bytes(s, i);
  }
  return seq_store_slice(s, first, end, lit_before, lits);
}

// Literal bytes before sequence i.
std::size_t lits_before(const SeqStore& s, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < i; ++k) n += sequence_literal_bytes(s, k);
  return n;
}

// Split points found so far, in increasing order, and room for the
// sequence count after them: fixed, so finding them allocates nothing.
struct SplitPoints {
  std::uint32_t at[kMaxSplits + 1];
  std::size_t count = 0;
};

}  // namespace

// The estimated size of a chunk from its statistics alone: the plan its
// tables would follow, then the cost of its literals and of each code kind
// under those tables, the descriptions and the section and block headers.
// An error when no plan can be made.
std::size_t BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(BRISK_Compressor* ctx, const SeqStore& s,
                                                                std::size_t first, std::size_t end) {
  SeqStore c = chunk_of(s, first, end, lits_before(s, first));
  CompressionEntropy* const next = &ctx->split_entropy;
  BlockEntropyPlan plan;
  BRISK_TRY(BRISK_buildBlockEntropyStats(&c, &ctx->prev_block->entropy, next, ctx->applied_params.cparams,
                                         ctx->applied_params.literal_compression_mode, &plan, count_scratch(ctx)));
  const std::size_t nb_lit = static_cast<std::size_t>(c.lit_end - c.lit_start);
  const std::size_t nb_seq = end - first;
  std::size_t lit_est = nb_lit;
  switch (plan.literals_type) {
    case EncodingType::basic: break;
    case EncodingType::rle: lit_est = 1; break;
    default: {
      std::uint32_t counts[256];
      unsigned max_symbol = 255;
      FREQ_count(counts, &max_symbol, c.lit_start, nb_lit);
      lit_est = HUFFMAN_estimateCompressedSize(&next->huffman_table, counts, max_symbol);
      if (plan.literals_type == EncodingType::compressed) lit_est += plan.huffman_description_size;
      if (nb_lit >= 256) lit_est += 6;  // four streams and their jump table
      lit_est += 3 + (nb_lit >= 1024) + (nb_lit >= 16384);
    }
  }
  const std::size_t seq_est =
      estimate_kind(SequenceKind::offset, plan.of_type, c.of_code, nb_seq, &next->offset_table) +
      estimate_kind(SequenceKind::literal_length, plan.ll_type, c.ll_code, nb_seq, &next->literal_length_table) +
      estimate_kind(SequenceKind::match_length, plan.ml_type, c.ml_code, nb_seq, &next->match_length_table);
  return lit_est + seq_est + plan.fse_descriptions_size + 2 + (nb_seq >= 128) + (nb_seq >= 32512) + 3;
}

namespace {

void find_splits(BRISK_Compressor* ctx, const SeqStore& s, std::size_t a, std::size_t b, SplitPoints* out) {
  if (b - a < kMinSplitRange || out->count >= kMaxSplits) return;
  const std::size_t mid = (a + b) / 2;
  const std::size_t whole = BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(ctx, s, a, b);
  const std::size_t left = BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(ctx, s, a, mid);
  const std::size_t right = BRISK_buildEntropyStatisticsAndEstimateSubBlockSize(ctx, s, mid, b);
  if (is_error(whole) || is_error(left) || is_error(right) || left + right >= whole) return;
  find_splits(ctx, s, a, mid, out);
  if (out->count < kMaxSplits) out->at[out->count++] = static_cast<std::uint32_t>(mid);
  find_splits(ctx, s, mid, b, out);
}

// Writes the parts ending at `ends` (sequence indices; the last is the
// sequence count). Result: bytes written.
std::size_t write_parts(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src,
                        std::size_t size, bool last, const SplitPoints& ends) {
  SeqStore& s = ctx->seq_store;
  const std::uint32_t* const start = ctx->prev_block->repeat_offsets;
  std::uint32_t dec[3] = {start[0], start[1], start[2]};  // what the decoder will hold
  std::uint32_t enc[3] = {start[0], start[1], start[2]};  // what the match finder assumed
  const std::uint32_t strategy = ctx->applied_params.cparams.strategy;
  std::uint8_t* op = dst;
  std::size_t in_pos = 0;
  std::size_t lit_pos = 0;
  std::size_t first = 0;
  for (std::size_t p = 0; p < ends.count; ++p) {
    const std::size_t end = ends.at[p];
    const bool last_part = p + 1 == ends.count;
    SeqStore c = chunk_of(s, first, end, lit_pos);
    std::uint32_t dec_before[3] = {dec[0], dec[1], dec[2]};
    std::size_t part_size = static_cast<std::size_t>(c.lit_end - c.lit_start);
    for (std::size_t i = first; i < end; ++i) {
      StoredSequence& q = s.seq_start[i];
      const bool long_lit = s.long_length_type == LongLengthKind::literal_length && s.long_length_pos == i;
      const bool ll0 = q.lit_length == 0 && !long_lit;
      const std::uint32_t original = q.off_base;
      if (ends.count > 1 && original <= kRepeatCodeMax) {
        std::uint32_t d[3] = {dec[0], dec[1], dec[2]};
        std::uint32_t e[3] = {enc[0], enc[1], enc[2]};
        const std::uint32_t at_dec = apply_off_base(d, original, ll0);
        const std::uint32_t at_enc = apply_off_base(e, original, ll0);
        if (at_dec != at_enc) q.off_base = offset_to_off_base(at_enc);
      }
      apply_off_base(dec, q.off_base, ll0);
      apply_off_base(enc, original, ll0);
      part_size += sequence_match_bytes(s, i);
    }
    if (last_part) part_size = size - in_pos;
    const std::size_t room = capacity - static_cast<std::size_t>(op - dst);
    if (room < 3) return BRISK_ERR(dst_size_too_small);
    std::size_t r = BRISK_entropyCompressSeqStore_internal(op + 3, room - 3, &c, &ctx->prev_block->entropy,
                                                           &ctx->next_block->entropy, ctx->applied_params.cparams,
                                                           ctx->applied_params.literal_compression_mode, count_scratch(ctx));
    if (r == BRISK_ERR(dst_size_too_small) && part_size <= room - 3) r = 0;
    BRISK_TRY(r);
    if (r != 0 && r >= part_size - min_gain(part_size, strategy)) r = 0;
    const std::uint8_t* const part_src = src + in_pos;
    if (!ctx->frame.is_first_block && r < 25 && is_rle(part_src, part_size)) r = 1;
    const bool last_block = last && last_part;
    if (r == 0) {
      if (part_size + 3 > room) return BRISK_ERR(dst_size_too_small);
      write_block_header(op, BlockType::raw, last_block, part_size);
      std::memcpy(op + 3, part_src, part_size);
      op += part_size + 3;
      std::copy(dec_before, dec_before + 3, dec);
    } else if (r == 1) {
      if (room < 4) return BRISK_ERR(dst_size_too_small);
      write_block_header(op, BlockType::rle, last_block, part_size);
      op[3] = part_src[0];
      op += 4;
      std::copy(dec_before, dec_before + 3, dec);
    } else {
      std::swap(ctx->prev_block, ctx->next_block);
      write_block_header(op, BlockType::compressed, last_block, r);
      op += r + 3;
    }
    if (ctx->prev_block->entropy.offset_repeat == RepeatMode::valid) {
      ctx->prev_block->entropy.offset_repeat = RepeatMode::check;
    }
    in_pos += part_size;
    lit_pos += static_cast<std::size_t>(c.lit_end - c.lit_start);
    first = end;
  }
  std::copy(dec, dec + 3, ctx->prev_block->repeat_offsets);
  return static_cast<std::size_t>(op - dst);
}

}  // namespace

std::size_t compress_block_split(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                 const std::uint8_t* src, std::size_t size, bool last) {
  BRISK_TRY(build_seq_store(ctx, src, size));
  const SeqStore& s = ctx->seq_store;
  const auto n = static_cast<std::uint32_t>(s.seq_end - s.seq_start);
  SplitPoints ends;
  if (n > 4) find_splits(ctx, s, 0, n, &ends);
  ends.at[ends.count++] = n;
  return write_parts(ctx, dst, capacity, src, size, last, ends);
}

std::size_t compress_block_targeted(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                    const std::uint8_t* src, std::size_t size, bool last) {
  BRISK_TRY(build_seq_store(ctx, src, size));
  const SeqStore& s = ctx->seq_store;
  const std::size_t n = static_cast<std::size_t>(s.seq_end - s.seq_start);
  const std::size_t nb_lit = static_cast<std::size_t>(s.lit_end - s.lit_start);
  std::size_t written = 0;
  if (!ctx->frame.is_first_block && n < 4 && nb_lit < 10 && is_rle(src, size)) {
    if (capacity < 4) return BRISK_ERR(dst_size_too_small);
    write_block_header(dst, BlockType::rle, last, size);
    dst[3] = src[0];
    written = 4;
  } else {
    const std::size_t r = BRISK_compressSuperBlock(ctx, dst, capacity, src, size, last);
    if (r != BRISK_ERR(dst_size_too_small)) BRISK_TRY(r);
    if (!is_error(r) && r != 0 && r < size - min_gain(size, ctx->applied_params.cparams.strategy) + 3) {
      std::swap(ctx->prev_block, ctx->next_block);
      written = r;
    } else {
      if (size + 3 > capacity) return BRISK_ERR(dst_size_too_small);
      write_block_header(dst, BlockType::raw, last, size);
      std::memcpy(dst + 3, src, size);
      written = size + 3;
    }
  }
  if (ctx->prev_block->entropy.offset_repeat == RepeatMode::valid) {
    ctx->prev_block->entropy.offset_repeat = RepeatMode::check;
  }
  return written;
}

}  // namespace brisk::detail
