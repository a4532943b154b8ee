// The sequence interface: exporting the parse the match finders choose,
// compressing from a caller's parse (with or without the input itself),
// and sequence producers that replace the match finder block by block.
//
// A parse from outside is never trusted: every match must lie within the
// window and within the input before it, be at least 3 bytes long, and
// every block must fit the block size, or the call fails with
// external_sequences_invalid instead of writing a frame that cannot decode.
#include <algorithm>

#include "compress/block_header.h"
#include "compress/context.h"
#include "compress/params.h"

namespace brisk {

using namespace detail;

namespace {

// The off_base of a raw offset: a repeat code where one denotes it.
std::uint32_t resolve_offset(const std::uint32_t rep[3], std::uint32_t offset, bool ll0) {
  if (!ll0 && offset == rep[0]) return 1;
  if (offset == rep[1]) return 2 - (ll0 ? 1 : 0);
  if (offset == rep[2]) return 3 - (ll0 ? 1 : 0);
  if (ll0 && offset == rep[0] - 1) return 3;
  return offset_to_off_base(offset);
}

bool is_delimiter(const SequenceRecord& r) { return r.offset == 0 && r.match_length == 0; }

// What a caller's parse is checked against.
struct ParseLimits {
  std::size_t window;           // 2^window_log
  std::size_t history;          // usable bytes before the block
  std::size_t dict;             // a dictionary's or prefix's content before them
  std::uint32_t min_length;     // 3, or the stricter floor of validate_sequences
};

ParseLimits limits_of(const BRISK_Compressor* ctx, std::size_t history, std::size_t dict = 0) {
  const BRISK_Compressor_params& p = ctx->applied_params;
  ParseLimits l{std::size_t{1} << p.cparams.window_log, history, dict, 3};
  if (p.validate_sequences && p.cparams.min_match != 3 && seq_producer_of(p) == nullptr) l.min_length = 4;
  return l;
}

// The history a sequence frame's first byte may reach back into: the
// content of its prefix or dictionary as the frame's start loaded it (in
// place, for a prepared dictionary searched where it lies).
std::size_t frame_dict_history(const BRISK_Compressor* ctx) {
  const MatchState* ms = &ctx->match_state;
  if (ms->attached_dict != nullptr) ms = ms->attached_dict;
  const MatchWindow& w = ms->window;
  return static_cast<std::size_t>(w.next_src - w.base) - w.low_limit;
}

// A match of `length` bytes at `offset`, starting `at` bytes into the block.
// Within the first window a match may also reach into the dictionary.
bool match_ok(const ParseLimits& l, std::size_t at, std::uint32_t offset, std::uint32_t length) {
  if (length < l.min_length || offset == 0) return false;
  const std::size_t pos = l.history + at;
  return offset <= (pos > l.window ? l.window : pos + l.dict);
}

// Stores one match, with the repeat history `rep` following the decoder.
void store_match(SeqStore* s, const std::uint8_t* literals, std::size_t ll, const std::uint8_t* src_end,
                 std::uint32_t rep[3], std::uint32_t offset, std::uint32_t ml, bool repcodes) {
  const bool ll0 = ll == 0;
  const std::uint32_t off_base = repcodes ? resolve_offset(rep, offset, ll0) : offset_to_off_base(offset);
  seq_store_add(s, ll, literals, src_end, off_base, ml);
  apply_off_base(rep, off_base, ll0);
}

// Without repeat codes the history after a block is that of its last
// three raw offsets (`recent`, indexed by sequence number mod 3), the
// older offsets of `before` filling in when it has fewer.
void reps_from_recent(std::uint32_t rep[3], const std::uint32_t before[3], const std::uint32_t recent[3],
                      std::size_t nb) {
  std::copy(before, before + 3, rep);
  for (std::size_t k = nb > 3 ? nb - 3 : 0; k < nb; ++k) {
    rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = recent[k % 3];
  }
}

struct SequenceCursor {
  std::size_t idx;
  std::size_t pos_in_sequence;
};

// One block ending with a delimiter, from `cur`. Result: 0 or an error.
std::size_t transfer_with_delims(BRISK_Compressor* ctx, SequenceCursor* cur, const SequenceRecord* seqs,
                                 std::size_t count, const std::uint8_t* src, std::size_t size, bool repcodes,
                                 const ParseLimits& limits) {
  SeqStore* s = &ctx->seq_store;
  std::uint32_t rep[3];
  std::copy(ctx->prev_block->repeat_offsets, ctx->prev_block->repeat_offsets + 3, rep);
  const std::uint8_t* const iend = src + size;
  std::size_t at = 0;
  std::uint32_t recent[3] = {0, 0, 0};
  std::size_t nb = 0;
  std::size_t i = cur->idx;
  for (; i < count && !is_delimiter(seqs[i]); ++i) {
    const SequenceRecord& r = seqs[i];
    if (nb == s->max_nb_seq) return BRISK_ERR(external_sequences_invalid);
    const std::size_t ll = r.lit_length;
    if (at + ll + r.match_length > size) return BRISK_ERR(external_sequences_invalid);
    if (!match_ok(limits, at + ll, r.offset, r.match_length)) return BRISK_ERR(external_sequences_invalid);
    store_match(s, src + at, ll, iend, rep, r.offset, r.match_length, repcodes);
    recent[nb % 3] = r.offset;
    ++nb;
    at += ll + r.match_length;
  }
  if (i == count) return BRISK_ERR(external_sequences_invalid);  // no delimiter
  const std::size_t tail = seqs[i].lit_length;
  if (at + tail != size) return BRISK_ERR(external_sequences_invalid);
  std::memcpy(s->lit_end, src + at, tail);
  s->lit_end += tail;
  if (!repcodes) reps_from_recent(rep, ctx->prev_block->repeat_offsets, recent, nb);
  std::copy(rep, rep + 3, ctx->next_block->repeat_offsets);
  cur->idx = i + 1;
  cur->pos_in_sequence = 0;
  return 0;
}

// The next `size` bytes of a parse without delimiters. Result: the bytes
// the block covers (a match cut short can end it early), or an error.
std::size_t transfer_no_delim(BRISK_Compressor* ctx, SequenceCursor* cur, const SequenceRecord* seqs,
                              std::size_t count, const std::uint8_t* src, std::size_t size,
                              const ParseLimits& limits) {
  SeqStore* s = &ctx->seq_store;
  const std::uint32_t min_match = std::max(ctx->applied_params.cparams.min_match, limits.min_length);
  std::uint32_t rep[3];
  std::copy(ctx->prev_block->repeat_offsets, ctx->prev_block->repeat_offsets + 3, rep);
  const std::uint8_t* const iend = src + size;
  std::size_t at = 0;      // bytes of the block covered
  std::size_t anchor = 0;  // start of the literals not stored yet
  std::size_t nb = 0;
  auto add = [&](std::size_t match_at, std::uint32_t offset, std::size_t ml) -> bool {
    if (nb == s->max_nb_seq || !match_ok(limits, match_at, offset, static_cast<std::uint32_t>(ml))) return false;
    store_match(s, src + anchor, match_at - anchor, iend, rep, offset, static_cast<std::uint32_t>(ml), true);
    ++nb;
    anchor = match_at + ml;
    return true;
  };
  while (cur->idx < count && at < size) {
    const SequenceRecord& r = seqs[cur->idx];
    if (r.offset == 0 && r.match_length != 0) return BRISK_ERR(external_sequences_invalid);
    std::size_t ll = r.lit_length;
    std::size_t ml = r.match_length;
    const std::size_t skip = cur->pos_in_sequence;
    if (skip < ll) {
      ll -= skip;
    } else {
      ml -= skip - ll;
      ll = 0;
    }
    if (at + ll + ml <= size) {
      // The whole record; one without a match only adds literals.
      if (ml != 0 && !add(at + ll, r.offset, ml)) return BRISK_ERR(external_sequences_invalid);
      at += ll + ml;
      ++cur->idx;
      cur->pos_in_sequence = 0;
      continue;
    }
    if (at + ll >= size) {
      // The block ends inside this record's literals.
      cur->pos_in_sequence += size - at;
      at = size;
      break;
    }
    std::size_t part = size - at - ll;
    if (ml > size && part >= min_match) {
      // A match longer than a block is split at the block's end, leaving at
      // least min_match bytes for the next block.
      const std::size_t left = ml - part;
      if (left < min_match) part -= min_match - left;
      if (!add(at + ll, r.offset, part)) return BRISK_ERR(external_sequences_invalid);
      cur->pos_in_sequence += ll + part;
      at += ll + part;
    } else {
      // The block ends after this record's literals; its match opens the
      // next block.
      cur->pos_in_sequence += ll;
      at += ll;
    }
    break;
  }
  if (cur->idx == count) at = size;  // input past the end of the parse is literal
  std::memcpy(s->lit_end, src + anchor, at - anchor);
  s->lit_end += at - anchor;
  std::copy(rep, rep + 3, ctx->next_block->repeat_offsets);
  return at;
}

// Writes one block of `size` input bytes from the SeqStore: compressed,
// RLE or raw. Result: bytes written.
std::size_t write_sequence_block(BRISK_Compressor* ctx, std::uint8_t* op, std::size_t room, const std::uint8_t* src,
                                 std::size_t size, bool last) {
  auto raw = [&]() -> std::size_t {
    if (room < size + 3) return BRISK_ERR(dst_size_too_small);
    write_block_header(op, BlockType::raw, last, size);
    std::memcpy(op + 3, src, size);
    return size + 3;
  };
  if (size < 7) return raw();
  if (room < 3) return BRISK_ERR(dst_size_too_small);
  const CompressionParams& c = ctx->applied_params.cparams;
  SeqStore* s = &ctx->seq_store;
  std::size_t r = BRISK_entropyCompressSeqStore_internal(op + 3, room - 3, s, &ctx->prev_block->entropy,
                                                         &ctx->next_block->entropy, c,
                                                         ctx->applied_params.literal_compression_mode, count_scratch(ctx));
  if (r == BRISK_ERR(dst_size_too_small) && room >= size) r = 0;
  BRISK_TRY(r);
  if (r >= size - min_gain(size, c.strategy)) r = 0;
  const std::size_t nb_seq = static_cast<std::size_t>(s->seq_end - s->seq_start);
  const std::size_t nb_lit = static_cast<std::size_t>(s->lit_end - s->lit_start);
  if (!ctx->frame.is_first_block && nb_seq < 4 && nb_lit < 10 && is_rle(src, size)) {
    if (room < 4) return BRISK_ERR(dst_size_too_small);
    write_block_header(op, BlockType::rle, last, size);
    op[3] = src[0];
    return 4;
  }
  if (r == 0) return raw();
  std::swap(ctx->prev_block, ctx->next_block);
  if (ctx->prev_block->entropy.offset_repeat == RepeatMode::valid) {
    ctx->prev_block->entropy.offset_repeat = RepeatMode::check;
  }
  write_block_header(op, BlockType::compressed, last, r);
  return r + 3;
}

std::size_t frame_epilogue(BRISK_Compressor* ctx, std::uint8_t* op, std::size_t room) {
  frame_finished(ctx);
  if (!ctx->applied_params.fparams.checksum_flag) return 0;
  if (room < 4) return BRISK_ERR(dst_size_too_small);
  store32(op, static_cast<std::uint32_t>(BRISK_XXH64_digest(&ctx->frame.checksum_state)));
  return 4;
}

}  // namespace

namespace detail {

std::size_t copy_block_sequences(BRISK_Compressor* ctx, const SeqStore* seqs, const std::uint32_t rep_in[3]) {
  auto& col = ctx->seq_collector;
  const std::size_t k = static_cast<std::size_t>(seqs->seq_end - seqs->seq_start);
  if (col.capacity - col.index < k + 1) return BRISK_ERR(dst_size_too_small);
  std::uint32_t rep[3] = {rep_in[0], rep_in[1], rep_in[2]};
  std::size_t literals = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const StoredSequence& sq = seqs->seq_start[i];
    SequenceRecord& out = col.out[col.index + i];
    std::uint32_t ll = sq.lit_length;
    std::uint32_t ml = std::uint32_t{sq.ml_base} + 3;
    if (seqs->long_length_type == LongLengthKind::literal_length && seqs->long_length_pos == i) ll += 0x10000;
    if (seqs->long_length_type == LongLengthKind::match_length && seqs->long_length_pos == i) ml += 0x10000;
    out.lit_length = ll;
    out.match_length = ml;
    out.rep = sq.off_base <= kRepeatCodeMax ? sq.off_base : 0;
    out.offset = apply_off_base(rep, sq.off_base, ll == 0);
    literals += ll;
  }
  SequenceRecord& delim = col.out[col.index + k];
  delim = SequenceRecord{0, static_cast<std::uint32_t>(static_cast<std::size_t>(seqs->lit_end - seqs->lit_start) -
                                                       literals),
                         0, 0};
  col.index += k + 1;
  return 0;
}

std::size_t collect_from_producer(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size) {
  const BRISK_Compressor_params& p = ctx->applied_params;
  SequenceRecord* const buf = ctx->ext_seq_buffer;
  const std::size_t cap = ctx->ext_seq_capacity;
  std::size_t n = seq_producer_of(p)(p.seq_producer_state, buf, cap, src, size, nullptr, 0, p.compression_level,
                                     std::size_t{1} << p.cparams.window_log);
  if (n == 0 || n > cap) return BRISK_ERR(sequence_producer_failed);
  if (!is_delimiter(buf[n - 1])) {
    if (n == cap) return BRISK_ERR(sequence_producer_failed);
    buf[n++] = SequenceRecord{0, 0, 0, 0};
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += std::size_t{buf[i].lit_length} + buf[i].match_length;
  if (total > size) return BRISK_ERR(external_sequences_invalid);
  const MatchWindow& w = ctx->match_state.window;
  const std::size_t history = static_cast<std::size_t>(src - w.base) - w.low_limit;
  SequenceCursor cur{0, 0};
  BRISK_TRY(transfer_with_delims(ctx, &cur, buf, n, src, size, p.external_repcode_search != AutoSwitch::disable,
                                 limits_of(ctx, history)));
  if (cur.idx != n) return BRISK_ERR(external_sequences_invalid);  // more than one block
  return 0;
}

}  // namespace detail

std::size_t BRISK_sequenceBound(std::size_t size) { return size / 3 + 1 + size / 1024 + 1; }

std::size_t BRISK_generateSequences(BRISK_Compressor* ctx, SequenceRecord* out, std::size_t capacity,
                                    const void* src, std::size_t size) {
  if (ctx->caller_params.target_cblock_size != 0 || ctx->caller_params.nb_workers != 0) {
    return BRISK_ERR(unsupported_parameter);
  }
  const std::size_t bound = BRISK_compressBound(size);
  BRISK_TRY(bound);
  // The frame is thrown away; it needs scratch room, which a context in
  // the caller's memory cannot allocate.
  if (ctx->static_size != 0) return BRISK_ERR(memory_allocation);
  void* scratch = hooks_alloc(ctx->allocator, bound);
  if (scratch == nullptr) return BRISK_ERR(memory_allocation);
  ctx->seq_collector.active = 1;
  ctx->seq_collector.out = out;
  ctx->seq_collector.index = 0;
  ctx->seq_collector.capacity = capacity;
  const std::size_t r = BRISK_compress2(ctx, scratch, bound, src, size);
  hooks_free(ctx->allocator, scratch);
  ctx->seq_collector.active = 0;
  session_reset(ctx);
  BRISK_TRY(r);
  return ctx->seq_collector.index;
}

std::size_t BRISK_mergeBlockDelimiters(SequenceRecord* seqs, std::size_t count) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (is_delimiter(seqs[i])) {
      if (i + 1 < count) seqs[i + 1].lit_length += seqs[i].lit_length;
    } else {
      seqs[kept++] = seqs[i];
    }
  }
  return kept;
}

namespace {

std::size_t sequences_frame(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const SequenceRecord* seqs,
                            std::size_t count, const void* src, std::size_t size) {
  BRISK_TRY(begin_whole_frame(ctx, size));
  const std::size_t dict_history = frame_dict_history(ctx);
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* op = ostart;
  const std::uint8_t* const istart = static_cast<const std::uint8_t*>(src);
  const BRISK_Compressor_params& p = ctx->applied_params;
  const std::size_t header = write_frame_header_internal(op, capacity, p, size, ctx->dict_id);
  BRISK_TRY(header);
  op += header;
  frame_header_written(ctx);
  frame_add_to_checksum(ctx, src, size);
  auto room = [&] { return capacity - static_cast<std::size_t>(op - ostart); };
  if (size == 0) {
    if (room() < 4) return BRISK_ERR(dst_size_too_small);
    write_empty_last_block(op);
    op += 3;
  }
  const bool delimited = p.block_delimiters != 0;
  const bool repcodes = p.external_repcode_search != AutoSwitch::disable;
  if (!delimited) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += std::size_t{seqs[i].lit_length} + seqs[i].match_length;
    if (total > size) return BRISK_ERR(external_sequences_invalid);  // the parse is longer than the input
  }
  SequenceCursor cur{0, 0};
  std::size_t done = 0;
  while (done < size) {
    std::size_t block = std::min(size - done, ctx->frame.block_size_max);
    if (delimited) {
      std::size_t sum = 0;
      std::size_t i = cur.idx;
      for (; i < count && seqs[i].offset != 0; ++i) sum += std::size_t{seqs[i].lit_length} + seqs[i].match_length;
      if (i == count || seqs[i].match_length != 0) return BRISK_ERR(external_sequences_invalid);
      sum += seqs[i].lit_length;
      if (sum > ctx->frame.block_size_max || sum > size - done) return BRISK_ERR(external_sequences_invalid);
      block = sum;
    }
    seq_store_reset(&ctx->seq_store);
    const ParseLimits limits = limits_of(ctx, done, dict_history);
    if (delimited) {
      BRISK_TRY(transfer_with_delims(ctx, &cur, seqs, count, istart + done, block, repcodes, limits));
    } else {
      const std::size_t covered = transfer_no_delim(ctx, &cur, seqs, count, istart + done, block, limits);
      BRISK_TRY(covered);
      block = covered;
    }
    if (block == 0) {
      // An empty block of the parse (a lone delimiter without literals).
      if (done == size) break;
      continue;
    }
    const bool last = done + block == size;
    const std::size_t w = write_sequence_block(ctx, op, room(), istart + done, block, last);
    BRISK_TRY(w);
    op += w;
    if (block >= 7 && !last) frame_block_written(ctx);
    done += block;
  }
  if (delimited && cur.idx != count) {
    // Records left over: only empty blocks may follow the input's end.
    for (std::size_t i = cur.idx; i < count; ++i) {
      if (!is_delimiter(seqs[i]) || seqs[i].lit_length != 0) return BRISK_ERR(external_sequences_invalid);
    }
  }
  const std::size_t tail = frame_epilogue(ctx, op, room());
  BRISK_TRY(tail);
  op += tail;
  return static_cast<std::size_t>(op - ostart);
}

std::size_t sequences_and_literals_frame(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                        const SequenceRecord* seqs, std::size_t count, const void* literals,
                                        std::size_t lit_size, std::size_t decompressed_size) {
  BRISK_TRY(begin_whole_frame(ctx, decompressed_size));
  const std::size_t dict_history = frame_dict_history(ctx);
  const BRISK_Compressor_params& p = ctx->applied_params;
  if (p.block_delimiters == 0) return BRISK_ERR(unsupported_frame_parameter);
  if (p.validate_sequences) return BRISK_ERR(unsupported_parameter);
  if (p.fparams.checksum_flag) return BRISK_ERR(unsupported_frame_parameter);
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* op = ostart;
  const std::size_t header = write_frame_header_internal(op, capacity, p, decompressed_size, ctx->dict_id);
  BRISK_TRY(header);
  op += header;
  frame_header_written(ctx);
  auto room = [&] { return capacity - static_cast<std::size_t>(op - ostart); };
  if (count == 0) return BRISK_ERR(external_sequences_invalid);
  if (count == 1 && is_delimiter(seqs[0]) && seqs[0].lit_length == 0) {
    if (decompressed_size != 0) return BRISK_ERR(external_sequences_invalid);
    if (room() < 3) return BRISK_ERR(dst_size_too_small);
    write_empty_last_block(op);
    op += 3;
    frame_finished(ctx);
    return static_cast<std::size_t>(op - ostart);
  }
  // A parse of matches alone may come with no literal buffer at all; the
  // block stores still copy (zero bytes) from somewhere.
  static constexpr std::uint8_t kNoLiterals[1] = {0};
  const auto* lit = literals == nullptr && lit_size == 0 ? kNoLiterals : static_cast<const std::uint8_t*>(literals);
  const std::uint8_t* const lit_end = lit + lit_size;
  const bool repcodes = p.external_repcode_search == AutoSwitch::enable;
  std::size_t idx = 0;
  std::size_t produced = 0;
  while (idx < count) {
    std::size_t end = idx;
    std::size_t nb_lit = 0;
    std::size_t block = 0;
    for (; end < count && seqs[end].match_length != 0; ++end) {
      nb_lit += seqs[end].lit_length;
      block += std::size_t{seqs[end].lit_length} + seqs[end].match_length;
    }
    if (end == count) return BRISK_ERR(external_sequences_invalid);
    nb_lit += seqs[end].lit_length;
    block += seqs[end].lit_length;
    if (nb_lit > static_cast<std::size_t>(lit_end - lit)) return BRISK_ERR(external_sequences_invalid);
    if (block > ctx->frame.block_size_max || produced + block > decompressed_size) {
      return BRISK_ERR(external_sequences_invalid);
    }
    SeqStore* s = &ctx->seq_store;
    seq_store_reset(s);
    if (end - idx + 1 >= s->max_nb_seq) return BRISK_ERR(external_sequences_invalid);
    const ParseLimits limits = limits_of(ctx, produced, dict_history);
    std::uint32_t rep[3];
    std::copy(ctx->prev_block->repeat_offsets, ctx->prev_block->repeat_offsets + 3, rep);
    std::uint32_t recent[3] = {0, 0, 0};
    std::size_t at = 0;
    for (std::size_t i = idx; i < end; ++i) {
      const SequenceRecord& r = seqs[i];
      if (!match_ok(limits, at + r.lit_length, r.offset, r.match_length)) {
        return BRISK_ERR(external_sequences_invalid);
      }
      store_match(s, lit, r.lit_length, lit + r.lit_length, rep, r.offset, r.match_length, repcodes);
      recent[(i - idx) % 3] = r.offset;
      lit += r.lit_length;
      at += std::size_t{r.lit_length} + r.match_length;
    }
    if (!repcodes) reps_from_recent(rep, ctx->prev_block->repeat_offsets, recent, end - idx);
    std::memcpy(s->lit_end, lit, seqs[end].lit_length);
    s->lit_end += seqs[end].lit_length;
    lit += seqs[end].lit_length;
    std::copy(rep, rep + 3, ctx->next_block->repeat_offsets);
    if (room() < 3) return BRISK_ERR(dst_size_too_small);
    const std::size_t r = BRISK_entropyCompressSeqStore_internal(op + 3, room() - 3, s, &ctx->prev_block->entropy,
                                                                 &ctx->next_block->entropy, p.cparams,
                                                                 p.literal_compression_mode, count_scratch(ctx));
    BRISK_TRY(r);
    if (r == 0 || r > ctx->frame.block_size_max) return BRISK_ERR(cannot_produce_uncompressed_block);
    std::swap(ctx->prev_block, ctx->next_block);
    if (ctx->prev_block->entropy.offset_repeat == RepeatMode::valid) {
      ctx->prev_block->entropy.offset_repeat = RepeatMode::check;
    }
    produced += block;
    const bool last = end + 1 == count;
    write_block_header(op, BlockType::compressed, last, r);
    op += r + 3;
    frame_block_written(ctx);
    idx = end + 1;
  }
  if (lit != lit_end || produced != decompressed_size) return BRISK_ERR(external_sequences_invalid);
  frame_finished(ctx);
  return static_cast<std::size_t>(op - ostart);
}

// A sequence frame is over when its call returns, also when it failed
// (its header may be out already). One that succeeded leaves the session
// as a one-shot call does, awaiting the next frame; a failed one is the
// stream's failure, and its streamed calls wait for the session reset.
std::size_t end_sequence_frame(BRISK_Compressor* ctx, std::size_t r) {
  if (is_error(r)) {
    ctx->stream.failed = 1;
  } else {
    session_reset(ctx);
  }
  return end_library_frame(ctx, r);
}

}  // namespace

std::size_t BRISK_compressSequences(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                    const SequenceRecord* seqs, std::size_t count, const void* src,
                                    std::size_t size) {
  return end_sequence_frame(ctx, sequences_frame(ctx, dst, capacity, seqs, count, src, size));
}

std::size_t BRISK_compressSequencesAndLiterals(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                               const SequenceRecord* seqs, std::size_t count,
                                               const void* literals, std::size_t lit_size,
                                               std::size_t lit_capacity, std::size_t decompressed_size) {
  if (lit_capacity < lit_size) return BRISK_ERR(workspace_too_small);
  return end_sequence_frame(
      ctx, sequences_and_literals_frame(ctx, dst, capacity, seqs, count, literals, lit_size, decompressed_size));
}

void BRISK_referenceExternalSequences(BRISK_Compressor* ctx, RawSequence* seqs, std::size_t count) {
  ctx->extern_seq_store = RawSeqStore{seqs, 0, 0, count, count};
}

void BRISK_CompressorParams_registerSequenceProducer(BRISK_Compressor_params* params, void* state,
                                                     SequenceProducerFn fn) {
  params->seq_producer_state = fn == nullptr ? nullptr : state;
  params->seq_producer = reinterpret_cast<void*>(fn);
}

void BRISK_registerSequenceProducer(BRISK_Compressor* ctx, void* state, SequenceProducerFn fn) {
  BRISK_CompressorParams_registerSequenceProducer(&ctx->caller_params, state, fn);
}

}  // namespace brisk
