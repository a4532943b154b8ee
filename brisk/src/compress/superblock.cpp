/*
 * Turns one block's sequence store into a run of compressed blocks that share a single entropy
 * plan. BRISK_compressSuperBlock builds the plan, derives average costs and a budget from the
 * estimates, then cuts the sequences into slices, which seq_store_slice presents as views and
 * BRISK_compressSubBlock encodes. Its sequence, literal and input cursors advance together, and
 * only when a sub-block is kept, so a rejected slice is covered again by a later attempt. At the
 * end the entropy state in next_block is matched to what was really emitted, and leftover input
 * goes out raw.
 */
#include "compress/superblock.h"

#include <algorithm>

#include "compress/block_header.h"

namespace brisk::detail {

namespace {

constexpr std::size_t kDescriptionReserve = 120;      // bytes kept for tables in the first sub-block
constexpr std::size_t kLiteralHeaderAllowance = 200;  // literals header chosen with room for a description
constexpr std::size_t kSectionHeader = 3;             // estimated bytes of each section header

// Literals_Section_Header of a Huffman-coded section of h bytes.
void write_huffman_literals_header(std::uint8_t* out, std::size_t h, EncodingType type, std::size_t count,
                                   std::size_t compressed) {
  // The low 4 bits hold the type and the size format, then come both sizes at equal width: 10 bits
  // each for h = 3, 14 for h = 4, 18 for h = 5. The caller must choose h so that both fit, because
  // nothing is masked here and an oversized count would spill into the compressed size.
  const auto t = static_cast<std::uint32_t>(type);
  const auto n = static_cast<std::uint32_t>(count);
  const auto c = static_cast<std::uint32_t>(compressed);
  switch (h) {
    case 3: {
      const std::uint32_t v = t | (n << 4) | (c << 14);  // one stream
      out[0] = static_cast<std::uint8_t>(v);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out[2] = static_cast<std::uint8_t>(v >> 16);
      break;
    }
    case 4: store32(out, t | (2u << 2) | (n << 4) | (c << 18)); break;
    default: {
      // 4 + 18 + 18 bits make 40, so the value is built in 64 bits and its top byte is stored
      // separately.
      const std::uint64_t v = t | (3u << 2) | (std::uint64_t{n} << 4) | (std::uint64_t{c} << 22);
      store32(out, static_cast<std::uint32_t>(v));
      out[4] = static_cast<std::uint8_t>(v >> 32);
    }
  }
}

}  // namespace

// Estimated bytes of one sequence kind's codes under the planned type,
// extra bits included; 10 bytes a sequence when it cannot be estimated.
std::size_t estimate_kind(SequenceKind kind, EncodingType type, const std::uint8_t* codes, std::size_t nb_seq,
                          const FseEncodingTable* table) {
  std::uint32_t counts[kMaxMatchLenCode + 1] = {};
  unsigned max_code = 0;
  std::size_t extra = 0;
  for (std::size_t i = 0; i < nb_seq; ++i) {
    ++counts[codes[i]];
    max_code = std::max<unsigned>(max_code, codes[i]);
    extra += extra_bits_of_code(kind, codes[i]);
  }
  std::size_t bits = 0;
  switch (type) {
    case EncodingType::basic: {
      unsigned log = 0;
      unsigned largest = 0;
      const std::int16_t* norm = predefined_distribution(kind, &log, &largest);
      // The predefined distribution gives no probability to codes above `largest`, so no cost can
      // be computed for them.
      if (max_code > largest) return 10 * nb_seq;
      bits = BRISK_crossEntropyCost(norm, log, counts, max_code);
      break;
    }
    // A single repeated code takes no bits in the stream, so just its extra bits count.
    case EncodingType::rle: bits = 0; break;
    default:
      bits = TANS_bitCost(table, counts, max_code);
      if (is_error(bits)) return 10 * nb_seq;
  }
  // Both terms are in bits and the remainder is dropped: 1000 + 7 bits give 125 bytes.
  return (bits + extra) / 8;
}

SeqStore seq_store_slice(const SeqStore& s, std::size_t first, std::size_t end, std::size_t lit_first,
                         std::size_t nb_lit) {
  // The view points into the arrays of `s`, so it must not outlive them.
  SeqStore v = s;
  v.seq_start = s.seq_start + first;
  v.seq_end = s.seq_start + end;
  v.lit_start = s.lit_start + lit_first;
  v.lit_end = v.lit_start + nb_lit;
  v.ll_code = s.ll_code + first;
  v.ml_code = s.ml_code + first;
  v.of_code = s.of_code + first;
  // The mark's position counts from the start of its store: a mark at 130 becomes 30 in the slice
  // [100, 150). Outside the slice it has to be cleared, or 0x10000 could be added to the wrong
  // sequence.
  if (s.long_length_type != LongLengthKind::none && s.long_length_pos >= first && s.long_length_pos < end) {
    v.long_length_pos = static_cast<std::uint32_t>(s.long_length_pos - first);
  } else {
    v.long_length_type = LongLengthKind::none;
  }
  return v;
}

std::size_t BRISK_compressSubBlock(const CompressionEntropy* next, const BlockEntropyPlan* plan, const SeqStore* seqs,
                                   std::uint8_t* dst, std::size_t capacity, SubBlockFlags* flags) {
  // The 3 bytes of the block header are skipped now and filled in last, once the body size is
  // known. A result of 0 can leave partial output in dst and a flag already set, so the flags
  // count only with a nonzero, non-error result.
  if (capacity < 3) return BRISK_ERR(dst_size_too_small);
  std::uint8_t* const oend = dst + capacity;
  std::uint8_t* op = dst + 3;
  const std::size_t nb_lit = static_cast<std::size_t>(seqs->lit_end - seqs->lit_start);
  const std::size_t nb_seq = static_cast<std::size_t>(seqs->seq_end - seqs->seq_start);

  // Literals section.
  if (nb_lit == 0 || plan->literals_type == EncodingType::basic) {
    const std::size_t r = BRISK_noCompressLiterals(op, static_cast<std::size_t>(oend - op), seqs->lit_start, nb_lit);
    BRISK_TRY(r);
    op += r;
  } else if (plan->literals_type == EncodingType::rle) {
    if (oend - op < 4) return BRISK_ERR(dst_size_too_small);
    const std::size_t r =
        BRISK_compressRleLiteralsBlock(op, static_cast<std::size_t>(oend - op), seqs->lit_start, nb_lit);
    BRISK_TRY(r);
    op += r;
  } else {
    const bool tables = flags->write_literal_tables;
    const std::size_t a = tables ? kLiteralHeaderAllowance : 0;
    // The header size must be settled before coding, because the streams are written right behind
    // it. With a description the thresholds drop by 200, so 823 literals get 3 bytes and 824 get
    // 4: the description adds to the compressed size, which has to fit the same field width as the
    // count. h == 3 also selects the single-stream coder below.
    const std::size_t h = 3 + (nb_lit >= 1024 - a ? 1 : 0) + (nb_lit >= 16384 - a ? 1 : 0);
    const EncodingType type = tables ? plan->literals_type : EncodingType::repeat;
    const auto room = static_cast<std::size_t>(oend - op);
    std::size_t description = 0;
    if (tables && plan->literals_type == EncodingType::compressed) {
      description = plan->huffman_description_size;
      if (room < h + description) return BRISK_ERR(dst_size_too_small);
      std::memcpy(op + h, plan->huffman_description, description);
    } else if (room < h) {
      return BRISK_ERR(dst_size_too_small);
    }
    std::uint8_t* const streams = op + h + description;
    const std::size_t streams_room = room - h - description;
    const std::size_t coded =
        h == 3 ? HUFFMAN_compress1X_usingCTable(streams, streams_room, seqs->lit_start, nb_lit, &next->huffman_table)
               : HUFFMAN_compress4X_usingCTable(streams, streams_room, seqs->lit_start, nb_lit, &next->huffman_table);
    if (coded == 0 || is_error(coded)) return 0;
    const std::size_t c = description + coded;
    // Raw literals replace the coded ones when a repeat section saves nothing, or when the
    // compressed size outgrew the chosen header, as with h = 3 and c = 1100. A section that
    // carries the table is not turned down for lack of gain. On the raw path
    // literal_tables_written stays false, so the description is still owed to a later sub-block.
    if ((!tables && c >= nb_lit) || h < 3 + (c >= 1024 ? 1u : 0u) + (c >= 16384 ? 1u : 0u)) {
      const std::size_t r = BRISK_noCompressLiterals(op, room, seqs->lit_start, nb_lit);
      BRISK_TRY(r);
      op += r;
    } else {
      write_huffman_literals_header(op, h, type, nb_lit, c);
      op += h + c;
      flags->literal_tables_written = true;
    }
  }

  // Sequences section.
  if (oend - op < 4) return BRISK_ERR(dst_size_too_small);
  // The count takes one, two or three bytes: 300 becomes 129, 44 and 40000 becomes 255, 0x40,
  // 0x1D. The 4 bytes checked above cover the longest form plus the modes byte.
  if (nb_seq < 128) {
    *op++ = static_cast<std::uint8_t>(nb_seq);
  } else if (nb_seq < 0x7F00) {
    *op++ = static_cast<std::uint8_t>((nb_seq >> 8) + 128);
    *op++ = static_cast<std::uint8_t>(nb_seq);
  } else {
    *op++ = 255;
    *op++ = static_cast<std::uint8_t>(nb_seq - 0x7F00);
    *op++ = static_cast<std::uint8_t>((nb_seq - 0x7F00) >> 8);
  }
  if (nb_seq != 0) {
    std::uint8_t* const modes = op;
    const bool tables = flags->write_sequence_tables;
    if (tables) {
      *op++ = static_cast<std::uint8_t>((static_cast<unsigned>(plan->ll_type) << 6) |
                                        (static_cast<unsigned>(plan->of_type) << 4) |
                                        (static_cast<unsigned>(plan->ml_type) << 2));
      if (static_cast<std::size_t>(oend - op) < plan->fse_descriptions_size) return BRISK_ERR(dst_size_too_small);
      std::memcpy(op, plan->fse_descriptions, plan->fse_descriptions_size);
      op += plan->fse_descriptions_size;
    } else {
      *op++ = 0xFC;  // every kind repeats the table in force
    }
    const std::size_t stream = BRISK_encodeSequences(op, static_cast<std::size_t>(oend - op), next, seqs);
    BRISK_TRY(stream);
    // Tiny descriptions with a stream of less than 4 bytes, or a section
    // of less than 4 bytes, are not written compressed.
    if (tables && plan->last_count_size != 0 && plan->last_count_size + stream < 4) return 0;
    op += stream;
    if (op - modes < 4) return 0;
    // Set only after the size checks, and not at all for a sub-block without sequences, so the
    // descriptions stay pending until they have really been written.
    flags->sequence_tables_written = true;
  }

  const auto body = static_cast<std::uint32_t>(op - dst - 3);
  write_block_header(dst, BlockType::compressed, flags->last, body);
  return static_cast<std::size_t>(op - dst);
}

std::size_t BRISK_compressSuperBlock(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                     const std::uint8_t* src, std::size_t size, bool last) {
  SeqStore& s = ctx->seq_store;
  const CompressionEntropy* const prev = &ctx->prev_block->entropy;
  CompressionEntropy* const next = &ctx->next_block->entropy;
  BlockEntropyPlan plan;
  BRISK_TRY(BRISK_buildBlockEntropyStats(&s, prev, next, ctx->applied_params.cparams,
                                         ctx->applied_params.literal_compression_mode, &plan,
                                         count_scratch(ctx)));
  // Only a new Huffman table has a description to send. The sequence modes start out owed whatever
  // the plan says, because the types must be stated once before 0xFC can repeat them.
  bool write_lit = plan.literals_type == EncodingType::compressed;
  bool write_seq = true;
  const std::size_t nb_seq = static_cast<std::size_t>(s.seq_end - s.seq_start);
  const std::size_t nb_lit = static_cast<std::size_t>(s.lit_end - s.lit_start);

  // The whole block's estimated size, and from it the average cost of a
  // literal and of a sequence (1/256 byte units).
  std::size_t block_est = 0;
  std::size_t lit_est = 0;
  // Without sequences the estimate stays 0, which makes k 1 and skips the splitting loop, so the
  // literals go out in one attempt.
  if (nb_seq > 0) {
    switch (plan.literals_type) {
      case EncodingType::basic: lit_est = nb_lit; break;
      case EncodingType::rle: lit_est = 1; break;
      default: {
        std::uint32_t counts[256];
        unsigned max_symbol = 255;
        FREQ_count(counts, &max_symbol, s.lit_start, nb_lit);
        lit_est = HUFFMAN_estimateCompressedSize(&next->huffman_table, counts, max_symbol) +
                  (write_lit ? plan.huffman_description_size : 0) + kSectionHeader;
      }
    }
    block_est = lit_est +
                estimate_kind(SequenceKind::offset, plan.of_type, s.of_code, nb_seq, &next->offset_table) +
                estimate_kind(SequenceKind::literal_length, plan.ll_type, s.ll_code, nb_seq,
                              &next->literal_length_table) +
                estimate_kind(SequenceKind::match_length, plan.ml_type, s.ml_code, nb_seq,
                              &next->match_length_table) +
                plan.fse_descriptions_size + 2 * kSectionHeader;
  }
  // In this fixed point, 600 estimated bytes over 1000 literals cost 600 * 256 / 1000 = 153 each.
  // The sequences share all the rest of the estimate, table descriptions included.
  const std::size_t avg_lit_cost = nb_lit == 0 ? 256 : lit_est * 256 / nb_lit;
  const std::size_t avg_seq_cost = nb_seq == 0 ? 0 : (block_est - lit_est) * 256 / nb_seq;
  const std::size_t target = std::max<std::size_t>(ctx->applied_params.target_cblock_size, 1340);
  // Rounds to the nearest count: an estimate of 6000 with target 1340 gives (6000 + 670) / 1340 =
  // 4 sub-blocks and a budget of 384000, which is 1500 bytes each.
  const std::size_t k = std::max<std::size_t>(1, (block_est + target / 2) / target);
  const std::size_t budget = block_est * 256 / k;
  if (block_est > size) return 0;

  std::uint8_t* op = dst;
  std::size_t seq_pos = 0;
  std::size_t lit_pos = 0;
  std::size_t in_pos = 0;
  auto try_sub_block = [&](std::size_t end, std::size_t sub_lits, std::size_t in_size, bool last_flag) {
    const SeqStore view = seq_store_slice(s, seq_pos, end, lit_pos, sub_lits);
    SubBlockFlags flags{write_lit, write_seq, false, false, last_flag};
    const std::size_t r = BRISK_compressSubBlock(next, &plan, &view, op, capacity - static_cast<std::size_t>(op - dst),
                                                 &flags);
    if (is_error(r)) return r;
    // A sub-block is kept only if it is smaller than the input it covers, header included.
    // Otherwise op and the cursors stay put, its bytes are overwritten, and the next attempt
    // starts at the same sequence. Both outcomes return 0, so callers see the difference only in
    // the cursors.
    if (r > 0 && r < in_size) {
      op += r;
      seq_pos = end;
      lit_pos += sub_lits;
      in_pos += in_size;
      if (flags.literal_tables_written) write_lit = false;
      if (flags.sequence_tables_written) write_seq = false;
    }
    return std::size_t{0};
  };

  for (std::size_t i = 0; i + 1 < k; ++i) {
    // As many sequences as the budget allows, by the averaged costs.
    const StoredSequence* q = s.seq_start;
    // Reading q[seq_pos] is valid because k > 1 implies sequences exist, and the loop breaks
    // before a slice could consume the last one. The first slice is charged 120 * 256 = 30720
    // extra and so tends to take fewer sequences.
    std::size_t cost = (i == 0 ? kDescriptionReserve * 256 : 0) + avg_lit_cost * q[seq_pos].lit_length + avg_seq_cost;
    std::size_t covered = std::size_t{q[seq_pos].lit_length} + q[seq_pos].ml_base + 3;
    std::size_t end = nb_seq;
    if (cost > budget) {
      end = seq_pos + 1;
    } else {
      for (std::size_t j = seq_pos + 1; j < nb_seq; ++j) {
        cost += avg_lit_cost * q[j].lit_length + avg_seq_cost;
        covered += std::size_t{q[j].lit_length} + q[j].ml_base + 3;
        // The cut falls before j and needs both conditions: the budget is passed and the estimate
        // is below the input covered. A run not expected to shrink keeps growing instead of being
        // cut where try_sub_block would probably reject it.
        if (cost > budget && cost < covered * 256) {
          end = j;
          break;
        }
      }
    }
    if (end == nb_seq) break;  // the rest is the last sub-block
    std::size_t sub_lits = 0;
    std::size_t in_size = 0;
    // The cut was planned from stored lengths; these sums apply the long-length mark as well,
    // since the literal and input cursors must move by exact byte counts.
    for (std::size_t j = seq_pos; j < end; ++j) {
      sub_lits += sequence_literal_bytes(s, j);
      in_size += sequence_literal_bytes(s, j) + sequence_match_bytes(s, j);
    }
    BRISK_TRY(try_sub_block(end, sub_lits, in_size, false));
  }
  {
    // The last sub-block: every remaining sequence and literal.
    const std::size_t sub_lits = nb_lit - lit_pos;
    // Literals after the final sequence belong to no sequence, so the count comes from the literal
    // cursor and not from a sum over sequences.
    std::size_t in_size = sub_lits;
    for (std::size_t j = seq_pos; j < nb_seq; ++j) in_size += sequence_match_bytes(s, j);
    BRISK_TRY(try_sub_block(nb_seq, sub_lits, in_size, last));
  }

  // Descriptions that no kept sub-block carried: the decoder still holds
  // the previous tables.
  if (write_lit) {
    // Keeping the new table would let a following block repeat one the decoder never received.
    next->huffman_table = prev->huffman_table;
    next->huffman_repeat = prev->huffman_repeat;
  }
  // New sequence tables that were never sent cannot stay in `next` either, but here the whole run
  // is given up instead of restoring them.
  if (write_seq && (plan.ll_type == EncodingType::compressed || plan.ll_type == EncodingType::rle ||
                    plan.of_type == EncodingType::compressed || plan.of_type == EncodingType::rle ||
                    plan.ml_type == EncodingType::compressed || plan.ml_type == EncodingType::rle)) {
    return 0;
  }

  if (in_pos < size) {
    // What could not be written compressed ends the run as one Raw_Block.
    const std::size_t rest = size - in_pos;
    if (rest + 3 > capacity - static_cast<std::size_t>(op - dst)) return BRISK_ERR(dst_size_too_small);
    // Input is left over only when the final attempt was rejected, so no earlier header has
    // carried `last` and this one must.
    write_block_header(op, BlockType::raw, last, rest);
    std::memcpy(op + 3, src + in_pos, rest);
    op += rest + 3;
    if (seq_pos < nb_seq) {
      // The decoder's repeat offsets follow only the sequences it is given.
      std::uint32_t rep[3] = {ctx->prev_block->repeat_offsets[0], ctx->prev_block->repeat_offsets[1],
                              ctx->prev_block->repeat_offsets[2]};
      for (std::size_t j = 0; j < seq_pos; ++j) {
        // Replays the kept sequences from the previous block's offsets. A literal length of zero
        // changes what the repeat codes mean, so the test needs the full length: a stored 0 with
        // the mark is 65536 literals.
        apply_off_base(rep, s.seq_start[j].off_base, sequence_literal_bytes(s, j) == 0);
      }
      std::copy(rep, rep + 3, ctx->next_block->repeat_offsets);
    }
  }
  return static_cast<std::size_t>(op - dst);
}

}  // namespace brisk::detail
