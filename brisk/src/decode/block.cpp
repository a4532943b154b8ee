// Compressed_Block decoding: literals section, sequences section header,
// sequence tables, and the sequence decoder and executor.
#include <algorithm>
#include <cstddef>
#include <functional>

#include "decode/context.h"

namespace brisk::detail {

namespace {

constexpr std::size_t kWideMargin = 32;

inline std::size_t block_limit(const BRISK_Decompressor* ctx) {
  return ctx->in_frame ? ctx->frame_header.block_size_max : BRISK_BLOCKSIZE_MAX;
}

// ---- literals --------------------------------------------------------------

// Where a literals section of `lit_size` bytes goes. In one-shot decoding
// with room to spare: into the destination past the block's largest output
// (and a wide-copy margin), so that the output never reaches them. Else up
// to 64 KiB: the context's buffer. Else split: the last 64 KiB in the
// context's buffer and the rest at the end of the block's output space,
// ending a wide-copy margin before it, where the output reaches them only
// after reading them. `whole` asks for the whole section in one run (an
// entropy decoder's target), which split_whole_literals then rearranges.
struct LiteralSpace {
  std::uint8_t* buffer;
  std::uint8_t* end;
  LiteralPlacement where;
};

LiteralSpace literal_space(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, std::size_t limit,
                           std::size_t lit_size, int streaming, bool whole) {
  auto* const d = static_cast<std::uint8_t*>(dst);
  if (streaming == 0 && dst != nullptr && capacity > limit + kWideMargin + lit_size + kWideMargin) {
    std::uint8_t* const b = d + limit + kWideMargin;
    return {b, b + lit_size, LiteralPlacement::in_destination};
  }
  if (lit_size <= kLiteralExtraSize) {
    return {ctx->literal_extra_buffer, ctx->literal_extra_buffer + lit_size, LiteralPlacement::outside_destination};
  }
  // The caller checked lit_size <= min(limit, capacity).
  std::uint8_t* const space_end = d + std::min(limit, capacity);
  if (whole) {
    return {space_end - lit_size, space_end, LiteralPlacement::split};
  }
  std::uint8_t* const b = space_end - lit_size + kLiteralExtraSize - kWideMargin;
  return {b, b + (lit_size - kLiteralExtraSize), LiteralPlacement::split};
}

// A split section decoded whole at the end of the output space: its last
// 64 KiB go to the context's buffer and the rest moves up to end a
// wide-copy margin before the space's end.
void split_whole_literals(BRISK_Decompressor* ctx, LiteralSpace* space) {
  const std::size_t first = static_cast<std::size_t>(space->end - space->buffer) - kLiteralExtraSize;
  std::memcpy(ctx->literal_extra_buffer, space->buffer + first, kLiteralExtraSize);
  std::memmove(space->buffer + kLiteralExtraSize - kWideMargin, space->buffer, first);
  space->buffer += kLiteralExtraSize - kWideMargin;
  space->end = space->buffer + first;
}

void set_literals(BRISK_Decompressor* ctx, const std::uint8_t* buffer, const std::uint8_t* end,
                  LiteralPlacement where, std::size_t lit_size) {
  ctx->literal_ptr = buffer;
  ctx->literal_buffer = buffer;
  ctx->literal_buffer_end = end;
  ctx->literal_location = where;
  ctx->literal_count = lit_size;
}
void set_literals(BRISK_Decompressor* ctx, const LiteralSpace& space, std::size_t lit_size) {
  set_literals(ctx, space.buffer, space.end, space.where, lit_size);
}

std::size_t decode_literals(BRISK_Decompressor* ctx, const std::uint8_t* src, std::size_t src_size, void* dst,
                            std::size_t capacity, int streaming) {
  if (src_size < 2) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t limit = block_limit(ctx);
  const std::size_t write_size = std::min(limit, capacity);
  const unsigned type = src[0] & 3;
  const unsigned size_format = (src[0] >> 2) & 3;

  if (type == 3 && !ctx->literal_entropy_ready) {
    return BRISK_ERR(dictionary_corrupted);
  }
  if (type >= 2) {
    if (src_size < 5) {
      return BRISK_ERR(data_corruption);
    }
    const std::uint32_t lhc = load32(src);
    std::size_t header;
    std::size_t lit_size;
    std::size_t comp_size;
    bool single = false;
    switch (size_format) {
      case 0:
      case 1:
        single = size_format == 0;
        header = 3;
        lit_size = (lhc >> 4) & 0x3FF;
        comp_size = (lhc >> 14) & 0x3FF;
        break;
      case 2:
        header = 4;
        lit_size = (lhc >> 4) & 0x3FFF;
        comp_size = lhc >> 18;
        break;
      default:
        header = 5;
        lit_size = (lhc >> 4) & 0x3FFFF;
        comp_size = (lhc >> 22) + (static_cast<std::size_t>(src[4]) << 10);
        break;
    }
    if (lit_size > 0 && dst == nullptr) {
      return BRISK_ERR(dst_size_too_small);
    }
    if (lit_size > limit) {
      return BRISK_ERR(data_corruption);
    }
    if (!single && lit_size < 6) {
      return BRISK_ERR(literals_header_wrong);
    }
    if (header + comp_size > src_size) {
      return BRISK_ERR(data_corruption);
    }
    if (write_size < lit_size) {
      return BRISK_ERR(dst_size_too_small);
    }
    const int flags = ctx->huffman_disable_flag ? huf_disable_asm : 0;
    LiteralSpace space = literal_space(ctx, dst, capacity, limit, lit_size, streaming, true);
    std::uint8_t* const buffer = space.buffer;
    std::size_t r;
    if (type == 3) {
      r = single ? HUFFMAN_decompress1X_usingDTable(buffer, lit_size, src + header, comp_size, ctx->huf_table_ref)
                 : HUFFMAN_decompress4X_usingDTable(buffer, lit_size, src + header, comp_size, ctx->huf_table_ref,
                                                    flags);
    } else if (single) {
      r = HUFFMAN_decompress1X1_Decompressor_wksp(ctx->entropy.huf_table, buffer, lit_size, src + header,
                                                  comp_size, ctx->huf_workspace, sizeof ctx->huf_workspace, flags);
    } else {
      r = HUFFMAN_decompress4X_readTable_wksp(ctx->entropy.huf_table, buffer, lit_size, src + header, comp_size,
                                              ctx->huf_workspace, sizeof ctx->huf_workspace, flags);
    }
    if (space.where == LiteralPlacement::split) {
      split_whole_literals(ctx, &space);
    }
    if (is_error(r)) {
      return BRISK_ERR(data_corruption);
    }
    set_literals(ctx, space, lit_size);
    ctx->literal_entropy_ready = 1;
    if (type == 2) {
      ctx->huf_table_ref = ctx->entropy.huf_table;
    }
    return header + comp_size;
  }

  std::size_t header;
  std::size_t lit_size;
  switch (size_format) {
    case 0:
    case 2:
      header = 1;
      lit_size = src[0] >> 3;
      break;
    case 1:
      header = 2;
      lit_size = load16(src) >> 4;
      break;
    default:
      header = 3;
      if (src_size < 3 + (type == 1 ? 1 : 0)) {
        return BRISK_ERR(data_corruption);
      }
      lit_size = load24(src) >> 4;
      break;
  }
  if (type == 1 && src_size < header + 1) {
    return BRISK_ERR(data_corruption);
  }
  if (lit_size > 0 && dst == nullptr) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (lit_size > limit) {
    return BRISK_ERR(data_corruption);
  }
  if (write_size < lit_size) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (type == 1) {
    const LiteralSpace space = literal_space(ctx, dst, capacity, limit, lit_size, streaming, false);
    // Both runs keep their wide-copy margin: a split one ends that far
    // before the output space's end.
    std::memset(space.buffer, src[header], static_cast<std::size_t>(space.end - space.buffer) + kWideMargin);
    if (space.where == LiteralPlacement::split) {
      std::memset(ctx->literal_extra_buffer, src[header], kLiteralBufferSize);
    }
    set_literals(ctx, space, lit_size);
    return header + 1;
  }
  if (header + lit_size + kWideMargin > src_size) {
    if (header + lit_size > src_size) {
      return BRISK_ERR(data_corruption);
    }
    const LiteralSpace space = literal_space(ctx, dst, capacity, limit, lit_size, streaming, false);
    const std::size_t first = static_cast<std::size_t>(space.end - space.buffer);
    std::memcpy(space.buffer, src + header, first);
    if (space.where == LiteralPlacement::split) {
      std::memcpy(ctx->literal_extra_buffer, src + header + first, kLiteralExtraSize);
    }
    set_literals(ctx, space, lit_size);
  } else {
    // Enough input after the literals for wide copies: read them in place.
    set_literals(ctx, src + header, src + header + lit_size, LiteralPlacement::outside_destination, lit_size);
  }
  return header + lit_size;
}

// ---- sequences section header ------------------------------------------------

std::size_t build_seq_table(SeqTable* space, const SeqTable** ref, unsigned mode, unsigned max_symbol,
                            unsigned max_log, const std::uint8_t* src, std::size_t src_size,
                            const std::uint32_t* base, const std::uint8_t* extra, const SeqTable& predefined,
                            bool repeat_allowed, std::uint32_t* workspace) {
  switch (mode) {
    case 0:
      *ref = &predefined;
      return 0;
    case 1: {
      if (src_size == 0) {
        return BRISK_ERR(src_size_wrong);
      }
      const unsigned symbol = src[0];
      if (symbol > max_symbol) {
        return BRISK_ERR(data_corruption);
      }
      space->fast_decode = 0;
      space->table_log = 0;
      space->max_bits = extra[symbol];
      space->cells[0] = SeqCell{0, extra[symbol], 0, base[symbol]};
      *ref = space;
      return 1;
    }
    case 2: {
      std::int16_t counts[kMaxML + 1];
      unsigned max = max_symbol;
      unsigned log = 0;
      const std::size_t used = TANS_readNCount(counts, &max, &log, src, src_size);
      if (is_error(used) || log > max_log) {
        return BRISK_ERR(data_corruption);
      }
      build_fse_table(space, counts, max, base, extra, log, workspace);
      *ref = space;
      return used;
    }
    default:
      if (!repeat_allowed) {
        return BRISK_ERR(data_corruption);
      }
      return 0;
  }
}

// Whether the three tables in use are one group, side by side.
bool one_group(const BRISK_Decompressor* ctx) {
  const auto ll = reinterpret_cast<std::uintptr_t>(ctx->ll_table_ref);
  return reinterpret_cast<std::uintptr_t>(ctx->of_table_ref) == ll + sizeof(SeqTable) &&
         reinterpret_cast<std::uintptr_t>(ctx->ml_table_ref) == ll + 2 * sizeof(SeqTable);
}

void copy_seq_table(SeqTable* to, const SeqTable& from) {
  to->fast_decode = from.fast_decode;
  to->max_bits = from.max_bits;
  to->table_log = from.table_log;
  std::memcpy(to->cells, from.cells, sizeof(SeqCell) << from.table_log);
}

std::size_t decode_seq_headers(BRISK_Decompressor* ctx, int* nb_seq, const std::uint8_t* src,
                               std::size_t src_size) {
  if (src_size == 0) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::uint8_t* ip = src;
  const std::uint8_t* const iend = src + src_size;
  int n = *ip++;
  if (n > 127) {
    if (n == 255) {
      if (iend - ip < 2) {
        return BRISK_ERR(src_size_wrong);
      }
      n = load16(ip) + 0x7F00;
      ip += 2;
    } else {
      if (ip >= iend) {
        return BRISK_ERR(src_size_wrong);
      }
      n = ((n - 128) << 8) + *ip++;
    }
  }
  *nb_seq = n;
  if (n == 0) {
    // Also the two-byte form of 0: nothing follows, no table is touched.
    if (ip != iend) {
      return BRISK_ERR(data_corruption);
    }
    return static_cast<std::size_t>(ip - src);
  }
  if (ip >= iend) {
    return BRISK_ERR(src_size_wrong);
  }
  const unsigned modes = *ip++;
  if ((modes & 3) != 0) {
    return BRISK_ERR(data_corruption);
  }
  DecompressionEntropy& e = ctx->entropy;
  const bool repeat = ctx->sequence_entropy_ready != 0;
  struct Kind {
    SeqTable* space;
    const SeqTable** ref;
    unsigned mode;
    unsigned max_symbol;
    unsigned max_log;
    const std::uint32_t* base;
    const std::uint8_t* extra;
    const SeqTable& predefined;
  };
  const Kind kinds[3] = {
      {&e.ll_table, &ctx->ll_table_ref, modes >> 6, kMaxLL, kLLMaxLog, kLitLenBaseValues, kLitLenExtraBits,
       predefined_ll_table()},
      {&e.of_table, &ctx->of_table_ref, (modes >> 4) & 3, kMaxOff, kOFMaxLog, kOffsetBaseValues, kOffsetExtraBits,
       predefined_of_table()},
      {&e.ml_table, &ctx->ml_table_ref, (modes >> 2) & 3, kMaxML, kMLMaxLog, kMatchLenBaseValues, kMatchLenExtraBits,
       predefined_ml_table()},
  };
  for (const Kind& k : kinds) {
    const std::size_t used = build_seq_table(k.space, k.ref, k.mode, k.max_symbol, k.max_log, ip,
                                             static_cast<std::size_t>(iend - ip), k.base, k.extra, k.predefined,
                                             repeat, e.fse_workspace);
    if (is_error(used)) {
      return BRISK_ERR(data_corruption);
    }
    ip += used;
  }
  if (!one_group(ctx)) {
    // A table from elsewhere (a predefined one beside the context's own, or
    // a dictionary's) is copied into the context's place, once: later
    // blocks repeating it find it there.
    for (const Kind& k : kinds) {
      if (*k.ref != k.space) {
        copy_seq_table(k.space, **k.ref);
        *k.ref = k.space;
      }
    }
  }
  return static_cast<std::size_t>(ip - src);
}

// ---- sequences -------------------------------------------------------------------

static_assert(sizeof(SeqCell) == 8 && offsetof(SeqCell, extra_bits) == 2 && offsetof(SeqCell, bit_count) == 3 &&
              offsetof(SeqCell, base_value) == 4);

struct Sequence {
  std::size_t lit_length;
  std::size_t match_length;
  std::size_t offset;
};

inline void init_state(std::size_t* state, BitReader* r, const SeqTable* t) {
  *state = bit_read(r, t->table_log);
  bit_reload(r);
}

inline void copy16(std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, 16); }

// Copies `length` bytes 16 at a time, the first 32 without a test (most
// literal runs and matches are that short); may read and write up to 31
// bytes past the end.
[[gnu::always_inline]] inline void wide_copy(std::uint8_t* d, const std::uint8_t* s, std::size_t length) {
  copy16(d, s);
  copy16(d + 16, s + 16);
  if (length <= 32) [[likely]] {
    return;
  }
  // The rest by an index from the start: nothing to set up on the short path.
  std::size_t i = 32;
  do {
    copy16(d + i, s + i);
    copy16(d + i + 16, s + i + 16);
    i += 32;
  } while (i < length);
}

// Copies 8 bytes from a source `offset` bytes behind; afterwards the two
// pointers are at least 8 bytes apart and keep the pattern's period.
[[gnu::always_inline]] inline void copy8_overlapping(std::uint8_t** op, const std::uint8_t** ip, std::size_t offset) {
  static constexpr unsigned kStepUp[8] = {0, 1, 2, 1, 4, 4, 4, 4};
  static constexpr int kStepBack[8] = {8, 8, 8, 7, 8, 9, 10, 11};
  if (offset < 8) {
    (*op)[0] = (*ip)[0];
    (*op)[1] = (*ip)[1];
    (*op)[2] = (*ip)[2];
    (*op)[3] = (*ip)[3];
    *ip += kStepUp[offset];
    std::memcpy(*op + 4, *ip, 4);
    *ip -= kStepBack[offset];
  } else {
    std::memcpy(*op, *ip, 8);
  }
  *ip += 8;
  *op += 8;
}

// Copies a match whose source lies `offset` bytes behind `op`, fast path.
[[gnu::always_inline]] inline void copy_match_fast(std::uint8_t* op, const std::uint8_t* match, std::size_t offset,
                                                   std::size_t length) {
  if (offset >= 16) {
    wide_copy(op, match, length);
    return;
  }
  std::uint8_t* const end = op + length;
  copy8_overlapping(&op, &match, offset);
  if (length <= 8) {
    return;
  }
  if (op - match < 16) {
    do {
      std::memcpy(op, match, 8);
      op += 8;
      match += 8;
    } while (op < end);
  } else {
    wide_copy(op, match, static_cast<std::size_t>(end - op));
  }
}

// Where matches may reach besides the current segment, and the output's
// end: read only on the rare paths, so the loop keeps one pointer to them.
struct History {
  const std::uint8_t* segment_start;
  const std::uint8_t* virtual_base;
  const std::uint8_t* previous_segment_end;
  std::uint8_t* oend;
  // Where the frame's output began, as an address in the current segment's
  // terms, and its window: once the frame has produced more than the window,
  // no match reaches further back than the window (a dictionary included).
  // Outside a frame the window is unbounded.
  std::uintptr_t frame_base;
  std::uint64_t window;
  // How far the previous segment may be read: its end, or further when
  // readable memory follows it (the streaming window buffer's).
  const std::uint8_t* previous_readable_end;

  // A match at `here` of distance `offset` that the window rules out.
  bool beyond_window(std::uintptr_t here, std::size_t offset) const {
    return offset > window && here - frame_base > window;
  }
};

// The careful path's outcome: bytes written or an error, and where the
// literals continue.
struct Executed {
  std::size_t result;
  const std::uint8_t* lit;
};

// Executes one sequence near the output's end (or `limit`, when not null)
// or the literals' end, copying no byte past either. The arguments are plain
// values, so that the loop's own copies stay in registers.
[[gnu::noinline]] Executed exec_sequence(std::uint8_t* op, std::uint8_t* const limit, std::size_t lit_length,
                                         std::size_t match_length, std::size_t offset, const std::uint8_t* lit,
                                         const std::uint8_t* const lit_limit, const History* hp) {
  const History& h = *hp;
  std::uint8_t* const oend = limit != nullptr ? limit : h.oend;
  const std::size_t total = lit_length + match_length;
  const bool fast = lit_length <= static_cast<std::size_t>(lit_limit - lit) &&
                    static_cast<std::size_t>(oend - op) >= kWideMargin &&
                    total <= static_cast<std::size_t>(oend - op) - kWideMargin;
  if (!fast) {
    if (total > static_cast<std::size_t>(oend - op)) {
      return {BRISK_ERR(dst_size_too_small), lit};
    }
    if (lit_length > static_cast<std::size_t>(lit_limit - lit)) {
      return {BRISK_ERR(data_corruption), lit};
    }
    std::memmove(op, lit, lit_length);
  } else {
    wide_copy(op, lit, lit_length);
  }
  lit += lit_length;
  op += lit_length;
  std::size_t length = match_length;
  const auto here = reinterpret_cast<std::uintptr_t>(op);
  if (h.beyond_window(here, offset)) {
    return {BRISK_ERR(data_corruption), lit};
  }
  const std::uintptr_t in_segment = here - reinterpret_cast<std::uintptr_t>(h.segment_start);
  if (offset > in_segment) {
    // The match starts in the previous segment (a dictionary or earlier,
    // non-contiguous output).
    if (offset > here - reinterpret_cast<std::uintptr_t>(h.virtual_base)) {
      return {BRISK_ERR(data_corruption), lit};
    }
    const std::size_t before = offset - in_segment;
    const std::uint8_t* match = h.previous_segment_end - before;
    if (before >= length) {
      std::memmove(op, match, length);
      return {total, lit};
    }
    std::memmove(op, match, before);
    op += before;
    length -= before;
  }
  const std::uint8_t* match = op - offset;
  if (fast) {
    copy_match_fast(op, match, offset, length);
  } else if (offset >= length) {
    std::memmove(op, match, length);
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      op[i] = match[i];
    }
  }
  return {total, lit};
}

// Copies the `n` bytes of a match that lie in the previous segment, 32 at a
// time when memory that may be read follows them (`readable_end`) and the
// two ranges lie apart; the writes may then run up to 31 bytes past op + n,
// within the wide-copy margin the caller checked, and what follows the
// match overwrites them. Otherwise exactly.
[[gnu::always_inline]] inline void copy_from_previous(std::uint8_t* op, const std::uint8_t* match, std::size_t n,
                                                      const std::uint8_t* readable_end) {
  const auto d = reinterpret_cast<std::uintptr_t>(op);
  const auto s = reinterpret_cast<std::uintptr_t>(match);
  const auto end = reinterpret_cast<std::uintptr_t>(readable_end);
  if (end - s >= n + 31 && (s >= d + n + 32 || d >= s + n + 32)) [[likely]] {
    wide_copy(op, match, n);
  } else {
    std::memmove(op, match, n);
  }
}

// A match the loop's quick test didn't clear: one that may reach past the
// window, or that starts before the current segment (the part in the
// previous segment is moved, the rest continues from the segment's start).
// Result: 0, or data_corruption for a distance beyond the window or the
// history.
[[gnu::noinline]] std::size_t copy_match_across(std::uint8_t* op, std::size_t offset, std::size_t length,
                                                const History* hp) {
  const History& h = *hp;
  const auto here = reinterpret_cast<std::uintptr_t>(op);
  if (h.beyond_window(here, offset)) {
    return BRISK_ERR(data_corruption);
  }
  const std::uintptr_t in_segment = here - reinterpret_cast<std::uintptr_t>(h.segment_start);
  if (offset <= in_segment) {
    // The wide-copy margin holds: the caller checked the whole sequence.
    copy_match_fast(op, op - offset, offset, length);
    return 0;
  }
  if (offset > here - reinterpret_cast<std::uintptr_t>(h.virtual_base)) {
    return BRISK_ERR(data_corruption);
  }
  const std::size_t before = offset - in_segment;
  const std::uint8_t* match = h.previous_segment_end - before;
  copy_from_previous(op, match, std::min(before, length), h.previous_readable_end);
  if (before >= length) {
    return 0;
  }
  op += before;
  length -= before;
  // The wide-copy margin still holds: the caller checked the whole sequence.
  copy_match_fast(op, op - offset, offset, length);
  return 0;
}

// The reader's usual refill is a plain step back; only the last 8 bytes of
// the stream need the careful one.
inline void seq_reload(BitReader* r) {
  // Between two refills a sequence reads at most 56 bits (the extra bits
  // and state bits its tables allow), so a reader away from its stream's
  // start has used at most 64. A reader that ran past the start sits on a
  // word of zeros whose limit lies beyond it, and takes the careful refill.
  if (r->read_pos >= r->reload_limit) {
    r->read_pos -= r->bits_used >> 3;
    r->bits_used &= 7;
    r->bit_window = load64(r->read_pos);
  } else {
    bit_reload(r);
  }
}

// The sequence bit stream: three FSE states, the repeat offsets and the
// backward reader, decoding one sequence per call. Each state is kept as
// its cell's address: the register that holds it is the one the cell is
// loaded through.
struct SequenceStream {
  BitReader br;
  const SeqCell* ll_state;
  const SeqCell* of_state;
  const SeqCell* ml_state;
  std::size_t rep0, rep1, rep2;

  std::size_t open(const BRISK_Decompressor* ctx, const std::uint8_t* src, std::size_t src_size) {
    if (is_error(bit_reader_init(&br, src, src_size))) {
      return BRISK_ERR(data_corruption);
    }
    std::size_t state;
    init_state(&state, &br, ctx->ll_table_ref);
    ll_state = &ctx->ll_table_ref->cells[state];
    init_state(&state, &br, ctx->of_table_ref);
    of_state = &ctx->of_table_ref->cells[state];
    init_state(&state, &br, ctx->ml_table_ref);
    ml_state = &ctx->ml_table_ref->cells[state];
    rep0 = ctx->entropy.rep[0];
    rep1 = ctx->entropy.rep[1];
    rep2 = ctx->entropy.rep[2];
    return 0;
  }

  // The stream must be read exactly; the repeat offsets go back to the context.
  std::size_t close(BRISK_Decompressor* ctx) {
    bit_reload(&br);
    if (!bit_finished(&br)) {
      return BRISK_ERR(data_corruption);
    }
    ctx->entropy.rep[0] = static_cast<std::uint32_t>(rep0);
    ctx->entropy.rep[1] = static_cast<std::uint32_t>(rep1);
    ctx->entropy.rep[2] = static_cast<std::uint32_t>(rep2);
    return 0;
  }

  // The state after `state` that read `bits`: a cell of the same table,
  // reached from the current one. The cell and its delta are known long
  // before the bits, so the step is taken in that order and only the last
  // addition waits for the bits (the empty asm keeps the compiler from
  // folding the two back together).
  [[gnu::always_inline]] static const SeqCell* step(const SeqCell* state, std::uint64_t bits) {
    const SeqCell* base = state + state->next_delta;
    asm("" : "+r"(base));
    return base + bits;
  }

  // With kRefillOnce the block's tables allow no sequence more bits than
  // a refilled window holds (see refill_once), and the mid-sequence refill
  // is left out.
  template <bool kRefillOnce = false>
  [[gnu::always_inline]] Sequence next(bool last) {
    // Each field is loaded by itself, straight into a register of its own
    // width: no word to keep and take apart.
    const SeqCell& llc = *ll_state;
    const SeqCell& ofc = *of_state;
    const SeqCell& mlc = *ml_state;
    const unsigned of_bits = ofc.extra_bits;
    const unsigned ml_bits = mlc.extra_bits;
    const unsigned ll_bits = llc.extra_bits;
    const std::uint32_t ll_base = llc.base_value;
    std::size_t offset;
    if (of_bits > 1) {
      offset = ofc.base_value + bit_read_fast_in_stream(&br, of_bits);
      rep2 = rep1;
      rep1 = rep0;
      rep0 = offset;
    } else {
      const unsigned ll0 = ll_base == 0 ? 1 : 0;
      if (of_bits == 0) {
        offset = ll0 ? rep1 : rep0;
        rep1 = ll0 ? rep0 : rep1;
        rep0 = offset;
      } else {
        const std::size_t i = ofc.base_value + ll0 + bit_read_fast_in_stream(&br, 1);
        std::size_t value = i == 3 ? rep0 - 1 : i == 1 ? rep1 : rep2;
        if (value == 0) {
          value = ~std::size_t{0};  // never a valid distance: the executor refuses it
        }
        if (i != 1) {
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = value;
        offset = value;
      }
    }
    const std::size_t match_length = mlc.base_value + bit_read_in_stream(&br, ml_bits);
    // The literal length's extra bits and the state bits (at most 26) must
    // still be in the window.
    if (!kRefillOnce && br.bits_used + ll_bits > 64 - 26) {
      seq_reload(&br);
    }
    const std::size_t lit_length = ll_base + bit_read_in_stream(&br, ll_bits);
    if (!last) {
      // The three state updates (literal length, match length, offset, in
      // that order) in one read of at most 26 bits.
      const unsigned lb = llc.bit_count;
      const unsigned mb = mlc.bit_count;
      const unsigned ob = ofc.bit_count;
      const std::uint64_t v = bit_read_in_stream(&br, lb + mb + ob);
      ll_state = step(ll_state, v >> (mb + ob));
      ml_state = step(ml_state, (v >> ob) & ((std::uint64_t{1} << mb) - 1));
      of_state = step(of_state, v & ((std::uint64_t{1} << ob) - 1));
      seq_reload(&br);
    }
    return Sequence{lit_length, match_length, offset};
  }
};

// Where the decoded sequences are written and their literals read from.
struct Output {
  std::uint8_t* op;
  // Sequences that end this far before the output's end take the wide
  // copies, which may write up to kWideMargin bytes past what they copy.
  std::uint8_t* oend_w;
  const std::uint8_t* lit;
  const std::uint8_t* lit_end;
  // Matches no further back than this take the quick copy: the segment's
  // start, or later when the window could end nearer.
  const std::uint8_t* quick_start;
  const History* h;

  // Result: 0 or an error. With kSplit the literals lie ahead of the
  // output in the destination: the sequence may not end past its own
  // literals' end (the output never overwrites literals not yet read), and
  // takes the wide copies only when it ends a margin before it.
  template <bool kSplit = false>
  [[gnu::always_inline]] std::size_t exec(const Sequence& seq) {
    const std::size_t total = seq.lit_length + seq.match_length;
    std::uint8_t* limit_w = oend_w;
    // Null for the output's end, which only the careful path reads.
    std::uint8_t* limit = nullptr;
    if constexpr (kSplit) {
      // op never passes lit here: each sequence ends at or before its
      // literals' end.
      limit = op + (lit + seq.lit_length - op);
      limit_w = limit - kWideMargin;
    }
    // The tests compare where the literals and the output would end, which
    // are the next positions: neither sum wraps (both buffers end more
    // than a block's reach below the top of the address space).
    const std::uintptr_t lit_next = reinterpret_cast<std::uintptr_t>(lit) + seq.lit_length;
    const std::uintptr_t op_next = reinterpret_cast<std::uintptr_t>(op) + total;
    if (lit_next <= reinterpret_cast<std::uintptr_t>(lit_end) &&
        op_next <= reinterpret_cast<std::uintptr_t>(limit_w)) {
      wide_copy(op, lit, seq.lit_length);
      std::uint8_t* const match_op = op + seq.lit_length;
      if (seq.offset > static_cast<std::size_t>(match_op - quick_start)) {
        BRISK_TRY(copy_match_across(match_op, seq.offset, seq.match_length, h));
      } else {
        copy_match_fast(match_op, match_op - seq.offset, seq.offset, seq.match_length);
      }
      op += total;
      lit += seq.lit_length;
      return 0;
    }
    const Executed e = exec_sequence(op, limit, seq.lit_length, seq.match_length, seq.offset, lit, lit_end, h);
    BRISK_TRY(e.result);
    op += e.result;
    lit = e.lit;
    return 0;
  }
};

// Each sequence is executed as soon as it is decoded. The loop works on
// copies, which the compiler keeps in registers. The last sequence, which
// reads no state update, runs after the loop: the loop tests no more than
// its count. `nb_seq` is at least 1.
template <bool kRefillOnce>
[[gnu::always_inline]] inline std::size_t sequences_loop(SequenceStream& stream, Output& output, int nb_seq) {
  SequenceStream s = stream;
  Output out = output;
  for (int n = nb_seq - 1; n != 0; --n) {
    BRISK_TRY(out.exec(s.next<kRefillOnce>(false)));
  }
  BRISK_TRY(out.exec(s.next<kRefillOnce>(true)));
  stream = s;
  output = out;
  return 0;
}

// Split literals: the sequences read the destination's part first, under
// the split rules; the first one reaching past it takes what is left there
// and continues in the context's buffer, and the rest run as usual. A
// block whose sequences never leave the destination's part is still split
// afterwards: its last literals are moved from both parts.
[[gnu::always_inline]] inline std::size_t split_sequences_loop(SequenceStream& stream, Output& output, int nb_seq,
                                                               const std::uint8_t* extra) {
  SequenceStream s = stream;
  Output out = output;
  int n = nb_seq;
  for (; n > 0; --n) {
    Sequence seq = s.next(n == 1);
    const auto in_part = static_cast<std::size_t>(out.lit_end - out.lit);
    if (seq.lit_length > in_part) {
      if (in_part > static_cast<std::size_t>(out.h->oend - out.op)) {
        return BRISK_ERR(dst_size_too_small);
      }
      std::memmove(out.op, out.lit, in_part);
      out.op += in_part;
      seq.lit_length -= in_part;
      out.lit = extra;
      out.lit_end = extra + kLiteralExtraSize;
      BRISK_TRY(out.exec(seq));
      --n;
      break;
    }
    BRISK_TRY(out.exec<true>(seq));
  }
  for (; n > 0; --n) {
    BRISK_TRY(out.exec(s.next(n == 1)));
  }
  stream = s;
  output = out;
  return 0;
}

template <bool kRefillOnce>
[[gnu::noinline]] std::size_t BRISK_decompressSequences(SequenceStream& stream, Output& output, int nb_seq) {
  return sequences_loop<kRefillOnce>(stream, output, nb_seq);
}

[[gnu::noinline]] std::size_t BRISK_decompressSequencesSplitLitBuffer(SequenceStream& stream, Output& output,
                                                                     int nb_seq, const std::uint8_t* extra) {
  return split_sequences_loop(stream, output, nb_seq, extra);
}

#if defined(__x86_64__)
// The same loop built for BMI2, whose shifts by a variable count are single
// instructions; the bit reader shifts several times per sequence.
template <bool kRefillOnce>
[[gnu::noinline, gnu::target("bmi2")]] std::size_t BRISK_decompressSequences_bmi2(SequenceStream& stream,
                                                                                  Output& output, int nb_seq) {
  return sequences_loop<kRefillOnce>(stream, output, nb_seq);
}

[[gnu::noinline, gnu::target("bmi2")]] std::size_t BRISK_decompressSequencesSplitLitBuffer_bmi2(
    SequenceStream& stream, Output& output, int nb_seq, const std::uint8_t* extra) {
  return split_sequences_loop(stream, output, nb_seq, extra);
}
#endif

// The far-match loop's lookahead: the sequences decoded and not yet
// executed, one array per field. Each field is stored and loaded by itself:
// a sequence stored as a record and copied whole would be loaded in wider
// pieces than it was stored in, which waits for the stores to complete.
template <int kAhead>
struct SequenceRing {
  std::size_t lit_length[kAhead];
  std::size_t match_length[kAhead];
  std::size_t offset[kAhead];

  void put(int i, const Sequence& seq) {
    lit_length[i % kAhead] = seq.lit_length;
    match_length[i % kAhead] = seq.match_length;
    offset[i % kAhead] = seq.offset;
  }
  Sequence get(int i) const { return Sequence{lit_length[i % kAhead], match_length[i % kAhead], offset[i % kAhead]}; }
};

// Far matches: sequences are decoded eight ahead of their execution and the
// history they will copy from is prefetched meanwhile. Built twice, as the
// plain loop is.
[[gnu::always_inline]] inline std::size_t long_sequences_loop(SequenceStream& stream, Output& output, int nb_seq,
                                                              BRISK_Decompressor* ctx) {
  SequenceStream s = stream;
  Output out = output;
  constexpr int kAhead = 8;
  SequenceRing<kAhead> ring;
  // Positions relative to the segment's start, as addresses: prefetching an
  // address outside the history is harmless.
  const History& h = *out.h;
  std::uintptr_t pos = reinterpret_cast<std::uintptr_t>(out.op) - reinterpret_cast<std::uintptr_t>(h.segment_start);
  const auto prefetch = [&](const Sequence& seq) {
    pos += seq.lit_length;
    const std::uintptr_t at =
        seq.offset > pos
            ? reinterpret_cast<std::uintptr_t>(h.previous_segment_end) - (seq.offset - pos)
            : reinterpret_cast<std::uintptr_t>(h.segment_start) + (pos - seq.offset);
    __builtin_prefetch(reinterpret_cast<const void*>(at), 0, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 64), 0, 3);
    pos += seq.match_length;
  };
  const int ahead = std::min(nb_seq, kAhead);
  int i = 0;
  for (; i < ahead; ++i) {
    const Sequence seq = s.next(i == nb_seq - 1);
    ring.put(i, seq);
    prefetch(seq);
  }
  for (; i < nb_seq; ++i) {
    const Sequence seq = s.next(i == nb_seq - 1);
    BRISK_TRY(out.exec(ring.get(i)));
    ring.put(i, seq);
    prefetch(seq);
  }
  BRISK_TRY(s.close(ctx));
  for (int j = nb_seq - ahead; j < nb_seq; ++j) {
    BRISK_TRY(out.exec(ring.get(j)));
  }
  output = out;
  return 0;
}

[[gnu::noinline]] std::size_t BRISK_decompressSequencesLong(SequenceStream& stream, Output& output, int nb_seq,
                                                           BRISK_Decompressor* ctx) {
  return long_sequences_loop(stream, output, nb_seq, ctx);
}

#if defined(__x86_64__)
[[gnu::noinline, gnu::target("bmi2")]] std::size_t BRISK_decompressSequencesLong_bmi2(SequenceStream& stream,
                                                                                      Output& output, int nb_seq,
                                                                                      BRISK_Decompressor* ctx) {
  return long_sequences_loop(stream, output, nb_seq, ctx);
}
#endif

// Whether one refill per sequence suffices: a refill leaves at most 7 bits
// of the window read, so a sequence whose fields and state bits total at
// most 57 bits needs no other. (A reader near its stream's start holds all
// the bits left in its window, and one past the start reads zeros.)
bool refill_once(const BRISK_Decompressor* ctx) {
  return ctx->ll_table_ref->max_bits + ctx->of_table_ref->max_bits + ctx->ml_table_ref->max_bits <= 57;
}

// The plain sequence loop in the build for this processor.
template <bool kRefillOnce>
std::size_t run_sequences(const BRISK_Decompressor* ctx, SequenceStream& s, Output& out, int nb_seq) {
#if defined(__x86_64__)
  if (ctx->use_bmi2) return BRISK_decompressSequences_bmi2<kRefillOnce>(s, out, nb_seq);
#endif
  return BRISK_decompressSequences<kRefillOnce>(s, out, nb_seq);
}

// Whether `p` lies more than a block's reach (1 MiB) below the top of the
// address space, so that no block's lengths added to it can wrap.
bool below_address_top(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) <= ~std::uintptr_t{0} - (std::uintptr_t{1} << 20);
}

// The end of what may be read from the previous segment: past its end
// when it lies in the streaming window buffer, which the input buffer
// follows; else its end (a dictionary's or the caller's memory).
const std::uint8_t* previous_readable_end(const BRISK_Decompressor* ctx) {
  const std::uint8_t* const end = ctx->previous_segment_end;
  const std::uint8_t* const buffer = ctx->out_buffer;
  if (buffer != nullptr && end != nullptr && ctx->in_buffer == buffer + ctx->out_buffer_size &&
      std::less_equal<>{}(buffer, end) && std::less_equal<>{}(end, ctx->in_buffer)) {
    return ctx->in_buffer + ctx->in_buffer_size;
  }
  return end;
}

std::size_t decode_sequences(BRISK_Decompressor* ctx, std::uint8_t* dst, std::size_t capacity,
                             const std::uint8_t* src, std::size_t src_size, int nb_seq, bool prefetching) {
  const std::uint64_t window = ctx->in_frame ? ctx->frame_header.window_size : ~std::uint64_t{0};
  const History h{ctx->segment_start,
                  ctx->virtual_base,
                  ctx->previous_segment_end,
                  dst + capacity,
                  reinterpret_cast<std::uintptr_t>(dst) - static_cast<std::uintptr_t>(ctx->decoded_size),
                  window,
                  previous_readable_end(ctx)};
  Output out;
  out.op = dst;
  out.oend_w = capacity >= kWideMargin ? h.oend - kWideMargin : dst;
  const bool split = ctx->literal_location == LiteralPlacement::split;
  const std::uint8_t* const extra = ctx->literal_extra_buffer;
  out.lit = ctx->literal_ptr;
  out.lit_end = split ? ctx->literal_buffer_end : ctx->literal_ptr + ctx->literal_count;
  // The loop's tests add a sequence's lengths to the literal and output
  // positions: like the destination (checked by the caller), the literals
  // end more than a block's reach below the top of the address space, so
  // that no sum wraps.
  if (!below_address_top(out.lit_end) || !below_address_top(extra + kLiteralExtraSize)) {
    return BRISK_ERR(src_size_wrong);
  }
  // No match in this block reaches past the window as long as it stays
  // within the window of the block's end: later starts send the rest to the
  // careful copy, which checks the window.
  out.quick_start = h.segment_start;
  const std::size_t room = std::min(capacity, block_limit(ctx));
  if (window < room + static_cast<std::uint64_t>(dst - h.segment_start)) {
    out.quick_start = dst - static_cast<std::size_t>(window - room);
  }
  out.h = &h;
  if (nb_seq > 0) {
    ctx->sequence_entropy_ready = 1;
    SequenceStream s;
    BRISK_TRY(s.open(ctx, src, src_size));
    if (split) {
      // Split blocks are not prefetched: the choice only affects speed.
#if defined(__x86_64__)
      BRISK_TRY(ctx->use_bmi2 ? BRISK_decompressSequencesSplitLitBuffer_bmi2(s, out, nb_seq, extra)
                              : BRISK_decompressSequencesSplitLitBuffer(s, out, nb_seq, extra));
#else
      BRISK_TRY(BRISK_decompressSequencesSplitLitBuffer(s, out, nb_seq, extra));
#endif
      BRISK_TRY(s.close(ctx));
    } else if (prefetching) {
#if defined(__x86_64__)
      BRISK_TRY(ctx->use_bmi2 ? BRISK_decompressSequencesLong_bmi2(s, out, nb_seq, ctx)
                              : BRISK_decompressSequencesLong(s, out, nb_seq, ctx));
#else
      BRISK_TRY(BRISK_decompressSequencesLong(s, out, nb_seq, ctx));
#endif
    } else {
      BRISK_TRY(refill_once(ctx) ? run_sequences<true>(ctx, s, out, nb_seq)
                                 : run_sequences<false>(ctx, s, out, nb_seq));
      BRISK_TRY(s.close(ctx));
    }
  }
  if (split && out.lit_end == ctx->literal_buffer_end) {
    // Still in the destination's part: what is left there goes first.
    const auto left = static_cast<std::size_t>(out.lit_end - out.lit);
    if (left > static_cast<std::size_t>(h.oend - out.op)) {
      return BRISK_ERR(dst_size_too_small);
    }
    std::memmove(out.op, out.lit, left);
    out.op += left;
    out.lit = extra;
    out.lit_end = extra + kLiteralExtraSize;
  }
  ctx->literal_location = LiteralPlacement::outside_destination;
  const std::size_t last = static_cast<std::size_t>(out.lit_end - out.lit);
  if (last > static_cast<std::size_t>(h.oend - out.op)) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (out.op != nullptr && last > 0) {
    std::memmove(out.op, out.lit, last);
    out.op += last;
  }
  return static_cast<std::size_t>(out.op - dst);
}

}  // namespace

OffsetInfo BRISK_getOffsetInfo(const SeqTable* offsets, int nb_seq) {
  OffsetInfo info{0, 0};
  if (nb_seq == 0) {
    return info;
  }
  const std::uint32_t cells = std::uint32_t{1} << offsets->table_log;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t extra = offsets->cells[i].extra_bits;
    info.max_extra_bits = std::max(info.max_extra_bits, extra);
    info.long_offset_share += extra > 22 ? 1 : 0;
  }
  info.long_offset_share <<= 8 - offsets->table_log;
  return info;
}

std::size_t BRISK_getcBlockSize(const void* src, std::size_t src_size, BlockHeaderInfo* info) {
  if (src_size < 3) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::uint32_t h = load24(src);
  info->last_block = h & 1;
  info->block_type = (h >> 1) & 3;
  info->regenerated_size = h >> 3;
  if (info->block_type == 1) {
    return 1;
  }
  if (info->block_type == 3) {
    return BRISK_ERR(data_corruption);
  }
  return info->regenerated_size;
}

std::size_t BRISK_decompressBlock_internal(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                           const void* src, std::size_t src_size, int streaming) {
  const std::size_t limit = block_limit(ctx);
  if (src_size > limit) {
    return BRISK_ERR(src_size_wrong);
  }
  const auto* ip = static_cast<const std::uint8_t*>(src);
  const std::size_t lit_used = decode_literals(ctx, ip, src_size, dst, capacity, streaming);
  BRISK_TRY(lit_used);
  ip += lit_used;
  src_size -= lit_used;
  // How far back matches may reach: from the end of this block's room to the
  // start of the history.
  const std::uintptr_t reach = reinterpret_cast<std::uintptr_t>(dst) + std::min(capacity, limit) -
                               reinterpret_cast<std::uintptr_t>(ctx->virtual_base);
  bool prefetching = ctx->decomp_dict_cold != 0;
  int nb_seq = 0;
  const std::size_t header = decode_seq_headers(ctx, &nb_seq, ip, src_size);
  BRISK_TRY(header);
  ip += header;
  src_size -= header;
  if (nb_seq > 0) {
    if (dst == nullptr || capacity == 0 || !below_address_top(dst)) {
      return BRISK_ERR(dst_size_too_small);
    }
  }
  if (!prefetching && reach > (std::uintptr_t{1} << 24) && nb_seq > 8) {
    prefetching = BRISK_getOffsetInfo(ctx->of_table_ref, nb_seq).long_offset_share >= 7;
  }
  ctx->decomp_dict_cold = 0;
  // A block never regenerates more than the block limit: output beyond it
  // is corruption even when the destination has room.
  const std::size_t room = dst == nullptr ? 0 : std::min(capacity, limit);
  const std::size_t r =
      decode_sequences(ctx, static_cast<std::uint8_t*>(dst), room, ip, src_size, nb_seq, prefetching);
  if (is_error(r) && r == BRISK_ERR(dst_size_too_small) && capacity > limit) {
    return BRISK_ERR(data_corruption);
  }
  return r;
}

}  // namespace brisk::detail
