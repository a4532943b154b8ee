// Context lifecycle, the arena sizing of each frame, the window, and the
// frame and block pipeline: headers, the raw / RLE / compressed choice of
// every block, and the epilogue.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "compress/block_header.h"
#include "compress/context.h"
#include "compress/parallel.h"
#include "compress/params.h"
#include "compress/window.h"
#include "match/row.h"

namespace brisk {

using detail::kUnknownSize;

namespace detail {

static_assert(kCountScratchBytes <= kTmpWorkspaceSize, "the scratch area holds the statistics pass's pair counts");

namespace {

// Leaves 16 MiB of index space (16u << 20 is 16,777,216) below kOverflowLimit.
// resetCompressor_internal restarts the indices of a frame that would begin above this mark, so
// that it does not have to be rebased soon after it starts.
constexpr std::uint32_t kIndexResetLimit = kOverflowLimit - (16u << 20);
constexpr std::size_t kIndexResetDictSize = 0x253FFFFF;
constexpr std::size_t kMaxFrameHeaderSize = 18;

// Spreads the bits of `v` with two rotations, two multiplications and right shifts. `n` enters
// between the multiplications, so the two calls in resetCompressor_internal, with 8 and 4, mix
// their inputs differently. With equal arguments the result is the same on each run.
std::uint64_t salt_mix(std::uint64_t v, std::uint64_t n) {
  constexpr std::uint64_t kPrime = 0x9FB21C651E98DF25ull;
  v ^= std::rotr(v, 49) ^ std::rotr(v, 24);
  v *= kPrime;
  v ^= (v >> 35) + n;
  v *= kPrime;
  return v ^ (v >> 28);
}

// Allocates a fresh arena of `needed` bytes with the fixed objects.
std::size_t replace_arena(BRISK_Compressor* ctx, std::size_t needed) {
  workspace_free(&ctx->workspace, ctx->allocator);
  // Cleared before the allocation is tried: if it fails, the next resetCompressor_internal still
  // sees 0 and restarts the indices instead of trusting tables of the arena just freed.
  ctx->initialized = 0;
  BRISK_TRY(workspace_create(&ctx->workspace, needed, ctx->allocator));
  ctx->prev_block = static_cast<BlockState*>(workspace_reserve_object(&ctx->workspace, sizeof(BlockState)));
  ctx->next_block = static_cast<BlockState*>(workspace_reserve_object(&ctx->workspace, sizeof(BlockState)));
  ctx->tmp_workspace = workspace_reserve_object(&ctx->workspace, kTmpWorkspaceSize);
  ctx->tmp_workspace_size = kTmpWorkspaceSize;
  // One test covers the three reservations above. The pointers are nulled together on failure, and
  // BRISK_invalidateRepCodes relies on a null prev_block to know that there is no block state.
  if (ctx->workspace.alloc_failed) {
    ctx->prev_block = ctx->next_block = nullptr;
    ctx->tmp_workspace = nullptr;
    return BRISK_ERR(memory_allocation);
  }
  return 0;
}

std::size_t build_seq_store_deferring(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size,
                                      bool defer);

// Returns what frame_chunk needs to choose the block type: 0 for raw, 1 for a run, more for the
// size of the compressed content, or an error code. While sequences are being collected a
// successful call gives 0, so the frame written meanwhile consists of raw blocks.
std::size_t compress_block_internal(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                    const std::uint8_t* src, std::size_t size, bool frame_mode) {
  const bool collecting = ctx->seq_collector.active != 0;
  // A block of 1 to 6 bytes is not searched and returns 0, which makes frame_chunk store it raw.
  // The caller's matches must still be advanced past these bytes, or those of the next block would
  // be applied at the wrong position.
  if (size < 7) {
    RawSeqStore& ext = ctx->extern_seq_store;
    if (ext.pos < ext.size) {
      // Not searched: the caller's matches over these bytes are skipped.
      if (ctx->applied_params.cparams.strategy >= static_cast<std::uint32_t>(Strategy::treeOpt)) {
        BRISK_longMatch_skipRawSeqStoreBytes(&ext, size);
      } else {
        BRISK_longMatch_skipSequences(&ext, size, ctx->applied_params.cparams.min_match);
      }
    }
    if (!collecting) return 0;
    // Too small to search: exported as literals only.
    SeqStore* seqs = &ctx->seq_store;
    seq_store_reset(seqs);
    // Moves the end pointer without copying bytes into the literal buffer, so the store has the
    // right literal length but its content is not set here.
    seqs->lit_end = seqs->lit_start + size;
    BRISK_TRY(copy_block_sequences(ctx, seqs, ctx->prev_block->repeat_offsets));
    return 0;
  }
  // Deferral is off while collecting, because copy_block_sequences reads the store directly and
  // entropy_block, which would fetch literals left in the source, is not reached on that path.
  BRISK_TRY(build_seq_store_deferring(ctx, src, size, !collecting));
  SeqStore* seqs = &ctx->seq_store;
  if (collecting) {
    BRISK_TRY(copy_block_sequences(ctx, seqs, ctx->prev_block->repeat_offsets));
    // entropy_block normally makes this swap after a compressed block. It is skipped here, so the
    // swap is made by hand to let the next block start from the repeat offsets this one ended
    // with.
    std::swap(ctx->prev_block, ctx->next_block);
    return 0;
  }
  return entropy_block(ctx, dst, capacity, src, size, frame_mode);
}

}  // namespace

// Collects the sequences of a block of 7 bytes or more, trailing literals
// included, with next_block's repeat offsets following them.
std::size_t build_seq_store(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size) {
  return build_seq_store_deferring(ctx, src, size, false);
}

namespace {

// As build_seq_store; with `defer`, a block in which nothing matched keeps
// its literals in the source (the store is left empty) and entropy_block
// copies them only when it codes the block, so incompressible input is not
// copied twice.
std::size_t build_seq_store_deferring(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size,
                                      bool defer) {
  const CompressionParams& c = ctx->applied_params.cparams;
  MatchState* ms = &ctx->match_state;
  SeqStore* seqs = &ctx->seq_store;
  seq_store_reset(seqs);
  {
    // Bounds the gap between next_to_update and the block's start once it exceeds 384. With
    // next_to_update 1000 and cur 2000, min(192, 616) gives 1808, so 808 positions are skipped.
    // With cur 1400 it is min(192, 16), giving 1384. A gap of 384 or less is left alone.
    const auto cur = static_cast<std::uint32_t>(src - ms->window.base);
    if (cur > ms->next_to_update + 384) ms->next_to_update = cur - std::min(192u, cur - ms->next_to_update - 384);
  }
  // An attached dictionary lies directly below the prefix only while the
  // input stays contiguous.
  if (ms->attached_dict != nullptr && ms->loaded_dict_end != ms->window.dict_limit) {
    ms->attached_dict = nullptr;
    ms->loaded_dict_end = 0;
  }
  // Read after the detaching above, since the mode is derived from the match state and selects the
  // block compressor below.
  const DictSearchMode mode = dict_search_mode(ms);
  // Set again for each block because prev_block and next_block trade places after a compressed
  // block; a pointer kept from earlier could name the wrong state.
  ms->opt.entropy_hints = &ctx->prev_block->entropy;
  ms->opt.literal_compression = ctx->applied_params.literal_compression_mode;
  // The match finders update next_block's copy, and prev_block keeps the offsets from before the
  // block. If the block ends up raw or as a run there is no swap, and the next block starts again
  // from the untouched values.
  std::copy(ctx->prev_block->repeat_offsets, ctx->prev_block->repeat_offsets + 3, ctx->next_block->repeat_offsets);
  std::size_t trailing = 0;
  bool produced = false;
  RawSeqStore& ext = ctx->extern_seq_store;
  // Matches supplied from outside replace the search for long matches. They cannot be combined
  // with a sequence producer, which would deliver a competing parse of the same bytes.
  if (ext.pos < ext.size) {
    if (seq_producer_of(ctx->applied_params) != nullptr) return BRISK_ERR(unsupported_parameter_combination);
    trailing = BRISK_longMatch_blockCompress(&ext, ms, seqs, ctx->next_block->repeat_offsets,
                                             ctx->applied_params.row_match_finder, src, size, true);
    BRISK_TRY(trailing);
    // `trailing` counts the bytes after the last match. They belong to no sequence and are
    // appended to the literals. This path ignores `defer`: even when nothing matched, the literals
    // are in the store on return.
    std::memcpy(seqs->lit_end, src + size - trailing, trailing);
    seqs->lit_end += trailing;
    return 0;
  }
  if (seq_producer_of(ctx->applied_params) != nullptr) {
    // The producer hands over a whole parse, leaving no stretches for the long matches to be
    // merged into, so the combination is refused.
    if (ctx->ldm_params.enable == 1) return BRISK_ERR(unsupported_parameter_combination);
    const std::size_t r = collect_from_producer(ctx, src, size);
    // Falls back just for the producer's own failure code, and just if the parameters allow it.
    // Other errors, or a failure without fallback, end the call through BRISK_TRY.
    if (r == BRISK_ERR(sequence_producer_failed) && ctx->applied_params.seq_producer_fallback) {
      // The failed producer may have left part of a parse behind. The store and next_block's
      // repeat offsets both go back to their state at the block's start before the regular search
      // runs.
      seq_store_reset(seqs);  // the block compressor below takes over
      std::copy(ctx->prev_block->repeat_offsets, ctx->prev_block->repeat_offsets + 3,
                ctx->next_block->repeat_offsets);
    } else {
      BRISK_TRY(r);
      produced = true;
    }
  }
  if (produced) {
    // The producer's parse already holds the trailing literals.
  } else if (ctx->ldm_params.enable == 1) {
    // The long matches of the block first; the regular compressor fills
    // the stretches between them.
    RawSeqStore ldm{ctx->ldm_sequences, 0, 0, 0, ctx->max_nb_ldm_sequences};
    BRISK_TRY(BRISK_longMatch_generateSequences(&ctx->ldm_state, &ldm, ctx->ldm_params, src, size));
    trailing = BRISK_longMatch_blockCompress(&ldm, ms, seqs, ctx->next_block->repeat_offsets,
                                             ctx->applied_params.row_match_finder, src, size);
    BRISK_TRY(trailing);
  } else {
    // The compressor depends on the strategy, on whether rows are used and on where a dictionary
    // lies. It returns the number of bytes left after its last match, the same meaning `trailing`
    // has on the other paths.
    const BlockCompressorFn fn =
        BRISK_selectBlockCompressor(c.strategy, ctx->applied_params.row_match_finder, mode);
    trailing = fn(ms, seqs, ctx->next_block->repeat_offsets, src, size);
  }
  // The copy is skipped in one case: deferral is on, no sequence was stored and the whole block is
  // trailing literals. The store then has neither sequences nor literals, which entropy_block
  // takes as the sign to read them from the source. A producer's parse is left as it is.
  if (!produced && !(defer && trailing == size && seqs->seq_end == seqs->seq_start)) {
    std::memcpy(seqs->lit_end, src + size - trailing, trailing);
    seqs->lit_end += trailing;
  }
  return 0;
}

}  // namespace

// The block of the SeqStore: 0 to store it raw, 1 for a run (its byte
// written), else the size of the Compressed_Block's content.
std::size_t entropy_block(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src,
                          std::size_t size, bool frame_mode) {
  const CompressionParams& c = ctx->applied_params.cparams;
  SeqStore* seqs = &ctx->seq_store;
  // Part of the early way out below. With literals not to be compressed and no match found,
  // nothing could shrink the block, so the entropy stage is skipped.
  const bool literals_off = literals_compression_disabled(ctx->applied_params.literal_compression_mode, c.strategy,
                                                          c.target_length);
  if (seqs->seq_end == seqs->seq_start && (literals_off || HUFFMAN_samplesLookFlat(src, size))) {
    // Nothing matched and the literals stay raw: the block is stored as it
    // is (or as a run).
    if (frame_mode && !ctx->frame.is_first_block && is_rle(src, size)) {
      // frame_chunk passes op + 3 as dst, so this byte lands right behind the 3-byte block header.
      // The first block of a frame is excluded from becoming a run.
      dst[0] = src[0];
      return 1;
    }
    return 0;
  }
  // A block that reaches this point has at least 7 bytes, so a store without sequences and without
  // literals can only mean that the copy was put off. The entropy coder reads the store, not the
  // source, and needs the bytes there now.
  if (seqs->seq_end == seqs->seq_start && seqs->lit_end == seqs->lit_start) {
    // Literals left in the source by build_seq_store_deferring.
    std::memcpy(seqs->lit_end, src, size);
    seqs->lit_end += size;
  }
#ifndef NDEBUG
  // Long matches handed to a multithreaded job may reach history before
  // the job's prefix, which this context does not hold: not replayed here.
  if (!ctx->extern_seq_store.own_matches) {
    // A copy, so that replaying the sequences cannot disturb the repeat offsets kept in
    // prev_block.
    std::uint32_t rep[3] = {ctx->prev_block->repeat_offsets[0], ctx->prev_block->repeat_offsets[1],
                            ctx->prev_block->repeat_offsets[2]};
    const MatchWindow& w = ctx->match_state.window;
    // Describes the two stretches of history a match may reach: the prefix from dict_limit on,
    // addressed through base, and an older segment from low_limit to dict_limit, addressed through
    // dict_base. With an attached dictionary the second stretch is the dictionary's own content.
    HistoryView history{w.base + w.dict_limit, w.dict_base + w.low_limit, w.dict_base + w.dict_limit};
    if (const MatchState* d = ctx->match_state.attached_dict; d != nullptr) {
      history.ext_start = d->window.base + d->window.dict_limit;
      history.ext_end = d->window.next_src;
    }
    // While a loaded dictionary is kept, the whole block lies within the
    // window of the frame's start, and matches may reach anywhere into it.
    const std::size_t window =
        ctx->match_state.loaded_dict_end != 0 ? ~std::size_t{0} : std::size_t{1} << c.window_log;
    const char* fault = validate_seq_store(seqs, src, size, history, window, rep);
    if (fault[0] != '\0') std::abort();
  }
#endif
  // Codes the sequences and literals with prev_block's entropy tables as the starting point and
  // writes the tables it ends with to next_block. Those count for later blocks only if the swap
  // below is made.
  std::size_t r = BRISK_entropyCompressSeqStore_internal(dst, capacity, seqs, &ctx->prev_block->entropy,
                                                         &ctx->next_block->entropy, c,
                                                         ctx->applied_params.literal_compression_mode, count_scratch(ctx));
  // Too little room for the coded form is no failure if the block fits as it is: 0 asks for a raw
  // block. frame_chunk passes room - 3 as capacity, so size <= capacity is the same condition as
  // its later test block + 3 > room, inverted.
  if (r == BRISK_ERR(dst_size_too_small) && size <= capacity) r = 0;
  BRISK_TRY(r);
  // A compressed form must save more than min_gain, or the block is stored raw. Were the gain 17
  // for a block of 1000 bytes, a result of 983 would be dropped and 982 kept.
  if (r != 0 && r >= size - min_gain(size, c.strategy)) r = 0;
  // Limits the scan for a run to blocks that shrank below 25 bytes or gave 0, which a run of one
  // byte value can be expected to do. The check comes after the tests above, so a run also
  // replaces a block already marked raw.
  if (frame_mode && !ctx->frame.is_first_block && r < 25 && is_rle(src, size)) {
    dst[0] = src[0];
    r = 1;
  }
  // Just a compressed block hands its tables and repeat offsets on. Raw and run blocks carry none
  // of that to the decoder, so prev_block must stay as it was or the two sides would disagree on
  // later blocks.
  if (r > 1) std::swap(ctx->prev_block, ctx->next_block);
  // Done after the swap, so it changes the state the next block starts from, and done for raw and
  // run blocks too. A table marked valid is thus accepted without a check for one block at most.
  if (ctx->prev_block->entropy.offset_repeat == RepeatMode::valid) {
    ctx->prev_block->entropy.offset_repeat = RepeatMode::check;
  }
  return r;
}

namespace {

// Cuts the piece into blocks, writes each with its header and returns the bytes written.
// `last_piece` marks the final block as the frame's last. An error in the middle leaves earlier
// blocks in dst and their input in the history, so the call cannot simply be repeated.
std::size_t frame_chunk(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src,
                        std::size_t size, bool last_piece) {
  std::uint8_t* op = dst;
  const std::uint8_t* ip = src;
  std::size_t remaining = size;
  // The checksum covers the plain input, taken once for the whole piece before it is cut, so
  // neither the block types nor the splitting affect it.
  if (ctx->applied_params.fparams.checksum_flag) BRISK_XXH64_update(&ctx->frame.checksum_state, src, size);
  // Signed because the output can be larger than the input: each raw block costs 3 extra bytes.
  // Starts from the totals of earlier calls and is kept up to date per block below.
  std::int64_t savings = static_cast<std::int64_t>(ctx->frame.consumed_src_size) -
                         static_cast<std::int64_t>(ctx->frame.produced_compressed_size);
  const std::uint32_t strategy = ctx->applied_params.cparams.strategy;
  while (remaining > 0) {
    std::size_t block = std::min(remaining, ctx->frame.block_size_max);
    // An extra block costs another 3-byte header, so early splitting waits until at least 3 bytes
    // have been saved. A frame starts with savings of 0, so its first block is not split here, and
    // input that does not compress is not inflated by more headers.
    if (remaining >= BRISK_BLOCKSIZE_MAX && ctx->frame.block_size_max >= BRISK_BLOCKSIZE_MAX && savings >= 3) {
      static constexpr int kSplitLevelByStrategy[10] = {0, 0, 1, 2, 2, 3, 3, 4, 4, 4};
      const int setting = ctx->applied_params.pre_block_splitter_level;
      // Setting 0 takes the level from the table, 1 turns the splitter off, and higher values name
      // the level plus 2. Strategy 5 with setting 0 gives level 3, and so does setting 5. The min
      // with 9 keeps the table index in range.
      if (setting != 1) {
        const int level = setting == 0 ? kSplitLevelByStrategy[std::min(strategy, 9u)] : setting - 2;
        block = BRISK_splitBlock(ip, BRISK_BLOCKSIZE_MAX, level, ctx->tmp_workspace, ctx->tmp_workspace_size);
      }
    }
    // Judged after the splitter has shortened the block; otherwise a block cut from the end of the
    // input would carry the last flag with data still to come.
    const bool last = last_piece && block == remaining;
    const auto room = static_cast<std::size_t>(dst + capacity - op);
    // Room for the 3-byte header and a little content. It also keeps room - 3, passed on as a
    // capacity below, from wrapping round to a huge unsigned value.
    if (room < 6) return BRISK_ERR(dst_size_too_small);
    // Must come before positions are turned into 32-bit indices below, since the correction may
    // move the window's base and everything counted from it.
    overflow_correct_if_needed(&ctx->match_state, &ctx->workspace, ip, ip + block);
    {
      // A dictionary that any part of the block could outrun is dropped.
      MatchState* ms = &ctx->match_state;
      // Index just past the block's end. With window_log 17 and loaded_dict_end 1000 the
      // dictionary is kept up to index 132,072; a block ending beyond that drops it. Clearing
      // loaded_dict_end then also makes build_seq_store_deferring detach an attached dictionary,
      // as the value no longer equals dict_limit.
      const auto e = static_cast<std::uint32_t>(ip + block - ms->window.base);
      if (ms->loaded_dict_end != 0 && (e > ms->loaded_dict_end + (1u << ms->params.window_log) ||
                                       ms->loaded_dict_end != ms->window.dict_limit)) {
        ms->loaded_dict_end = 0;
      }
    }
    // Run after the dictionary decision above, because loaded_dict_end tells whether older history
    // still has to stay in reach.
    enforce_max_distance(&ctx->match_state, ip);
    // The window's lower limit may just have risen. Positions below it are no longer usable
    // history, so table updates must not resume from there.
    if (ctx->match_state.next_to_update < ctx->match_state.window.low_limit) {
      ctx->match_state.next_to_update = ctx->match_state.window.low_limit;
    }
    const BRISK_Compressor_params& ap = ctx->applied_params;
    // Both helpers may turn one block into several and write the block headers themselves, so they
    // get op and the full room. Blocks under 7 bytes and blocks being collected take the plain
    // path. A target size takes precedence over the splitter.
    const bool several = ctx->seq_collector.active == 0 && block >= 7 &&
                         (ap.target_cblock_size != 0 || ap.post_block_splitter == AutoSwitch::enable);
    // The content goes 3 bytes further on, because the header in front of it depends on the type
    // and size known only afterwards. The 0 given for `several` is a placeholder; that case is
    // tested before r is interpreted.
    const std::size_t r = several ? 0 : compress_block_internal(ctx, op + 3, room - 3, ip, block, true);
    BRISK_TRY(r);
    std::size_t written = 0;
    if (several) {
      written = ap.target_cblock_size != 0 ? compress_block_targeted(ctx, op, room, ip, block, last)
                                           : compress_block_split(ctx, op, room, ip, block, last);
      BRISK_TRY(written);
    } else if (r == 0) {
      if (block + 3 > room) return BRISK_ERR(dst_size_too_small);
      write_block_header(op, BlockType::raw, last, block);
      std::memcpy(op + 3, ip, block);
      written = block + 3;
    } else if (r == 1) {
      // The header of a run carries the length to be regenerated, not a stored size. The repeated
      // byte is already at op + 3, so the block takes 4 bytes, whatever its length.
      write_block_header(op, BlockType::rle, last, block);
      written = 4;
    } else {
      // Here the header carries the compressed size r, where the raw and run headers carry the
      // size of the input.
      write_block_header(op, BlockType::compressed, last, r);
      written = r + 3;
    }
    savings += static_cast<std::int64_t>(block) - static_cast<std::int64_t>(written);
    ip += block;
    remaining -= block;
    op += written;
    // Cleared after each kind of block, raw ones included. From the second block on, entropy_block
    // may choose a run.
    ctx->frame.is_first_block = 0;
  }
  // `ending` records that a block with the last flag is out, and compressEnd_internal then adds no
  // empty block. Empty input never reaches this function from compressContinue_internal, so such a
  // call leaves the stage as it was.
  if (last_piece && op > dst) ctx->frame.stage = ContextStage::ending;
  return static_cast<std::size_t>(op - dst);
}

std::size_t write_frame_header(std::uint8_t* dst, std::size_t capacity, const BRISK_Compressor_params& p,
                               std::uint64_t pledged, std::uint32_t dict_id) {
  // Asks for the longest possible header, 4 + 1 + 1 + 4 + 8 = 18 bytes, before anything is
  // written, even if this one would be shorter. The writes below therefore need no checks, and a
  // refusal leaves dst untouched.
  if (capacity < kMaxFrameHeaderSize) return BRISK_ERR(dst_size_too_small);
  // Counts the thresholds passed to get the field's width code: 0 for no ID, 1 for one byte, 2 for
  // two, 3 for four. An ID of 300 gives 2 and is stored as 0x2C 0x01.
  const std::uint32_t dict_code =
      p.fparams.no_dict_id_flag ? 0 : (dict_id > 0) + (dict_id >= 256) + (dict_id >= 65536);
  const bool checksum = p.fparams.checksum_flag != 0;
  // A window that covers the whole content lets the decoder use the content size as its window,
  // and the window byte is left out. This needs the size in the header, hence the
  // content_size_flag condition.
  const bool single = p.fparams.content_size_flag && (std::uint64_t{1} << p.cparams.window_log) >= pledged;
  // Width code of the content size: 0 for one byte or none, 1 for two bytes, 2 for four, 3 for
  // eight. The two-byte form stores the size minus 256, so it reaches from 256 to 65,791, which is
  // why the next threshold is 65,792 and not 65,536.
  const std::uint32_t fcs_code =
      p.fparams.content_size_flag ? (pledged >= 256) + (pledged >= 65792) + (pledged >= 0xFFFFFFFFull) : 0;
  std::size_t pos = 0;
  if (p.frame_format == FrameFormat::standard) {
    store32(dst, BRISK_MAGIC);
    pos = 4;
  }
  // Packs the descriptor byte: dictionary code in bits 0 and 1, checksum in bit 2, single segment
  // in bit 5, size code in bits 6 and 7.
  dst[pos++] = static_cast<std::uint8_t>(dict_code | (checksum ? 4u : 0u) | (single ? 32u : 0u) | (fcs_code << 6));
  // The exponent above 10 goes into the upper five bits, and the lower three stay 0 for an exact
  // power of two. A window_log of 17 gives 7 << 3 = 56.
  if (!single) dst[pos++] = static_cast<std::uint8_t>((p.cparams.window_log - 10) << 3);
  switch (dict_code) {
    case 1: dst[pos++] = static_cast<std::uint8_t>(dict_id); break;
    case 2:
      dst[pos++] = static_cast<std::uint8_t>(dict_id);
      dst[pos++] = static_cast<std::uint8_t>(dict_id >> 8);
      break;
    case 3: store32(dst + pos, dict_id); pos += 4; break;
    default: break;
  }
  switch (fcs_code) {
    // Code 0 has two meanings, told apart by the single-segment bit: with it one size byte
    // follows, without it no size is stored at all.
    case 0:
      if (single) dst[pos++] = static_cast<std::uint8_t>(pledged);
      break;
    case 1: {
      // A pledge of 1000 is written as 744, that is 0xE8 0x02, and the decoder adds the 256 back.
      const auto v = static_cast<std::uint32_t>(pledged - 256);
      dst[pos++] = static_cast<std::uint8_t>(v);
      dst[pos++] = static_cast<std::uint8_t>(v >> 8);
      break;
    }
    case 2: store32(dst + pos, static_cast<std::uint32_t>(pledged)); pos += 4; break;
    default: std::memcpy(dst + pos, &pledged, 8); pos += 8;
  }
  return pos;
}

}  // namespace

// Prepares the context for a new frame: derives the buffer sizes, keeps or replaces the arena,
// then carves tables, aligned arrays and byte buffers from it. The stage becomes frame_begun at
// the very end, so after an error the context holds no open frame. The tables' content is whatever
// `tables` asks for.
std::size_t resetCompressor_internal(BRISK_Compressor* ctx, const BRISK_Compressor_params& params,
                                     std::uint64_t pledged_size, bool buffered, std::size_t loaded_dict_size,
                                     TablePolicy tables) {
  // Works on the context's own copy, since content_size_flag may be changed next. An unknown size
  // cannot be written into a header, so the flag is dropped for it.
  ctx->applied_params = params;
  BRISK_Compressor_params& p = ctx->applied_params;
  const CompressionParams& c = p.cparams;
  if (pledged_size == kUnknownSize) p.fparams.content_size_flag = 0;
  // No window larger than the input is needed, and at least 1 keeps the sizes below from being 0
  // for empty input. With window_log 20, a pledge of 1000 and no max_block_size, both window and
  // block become 1000.
  const std::uint64_t window =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(std::uint64_t{1} << c.window_log, pledged_size));
  const std::size_t block =
      static_cast<std::size_t>(std::min<std::uint64_t>(p.max_block_size ? p.max_block_size : 131072, window));
  const bool producer = seq_producer_of(p) != nullptr;
  // Each sequence covers at least 3 or 4 bytes of input, which bounds how many a block can hold:
  // 250 for a block of 1000 with matches of 4 or more, 333 with matches of 3. The store's arrays
  // are sized by this.
  const std::size_t max_seq = block / (c.min_match == 3 || producer ? 3 : 4);
  const std::size_t ext_seq_capacity = producer ? block / 3 + block / 1024 + 2 : 0;
  const bool buffer_in = buffered && p.in_buffer_mode == BufferPolicy::buffered;
  const bool buffer_out = buffered && p.out_buffer_mode == BufferPolicy::buffered;
  // The buffered input needs the window kept as history plus one block being filled. Without
  // buffering, or when the caller's memory is used directly, the size is 0.
  const std::size_t in_size = buffer_in ? static_cast<std::size_t>(window) + block : 0;
  const std::size_t out_size = buffer_out ? BRISK_compressBound(block) + 1 : 0;

  // The estimate must account for each reservation made further down. Adding a reservation there
  // without counting it here makes the arena too small, and the frame fails with
  // memory_allocation.
  EstimateInput est{};
  est.cparams = c;
  est.is_static = ctx->static_size != 0;
  const bool rows = uses_row_matcher(c.strategy, p.row_match_finder);
  est.use_row_matcher = rows;
  est.in_buffer_size = in_size;
  est.out_buffer_size = out_size;
  est.pledged_size = pledged_size;
  est.max_block_size = p.max_block_size;
  est.ldm_bytes = long_match_workspace_bytes(p, c, block);
  est.has_seq_producer = producer;
  const std::size_t needed = estimate_compressor_size(est);

  // Whatever frame the context held is over; until this one is laid out,
  // there is none.
  frame_finished(ctx);
  // A dictionary reaching into the index space above the overflow limit
  // starts it afresh.
  bool index_reset = ctx->initialized == 0 || loaded_dict_size > kIndexResetDictSize;
  Workspace* ws = &ctx->workspace;
  // Counts frames for the shrinking rule below. An arena in caller memory is not counted, as it
  // cannot be exchanged for a smaller one.
  if (!ws->is_static) ++ws->oversized_duration;
  const bool too_small = ws->workspace_start == nullptr || workspace_size(ws) < needed;
  // An arena is given up as too large only if both hold: at least three times the needed bytes are
  // free, and the counter has passed 128. For a need of 1 MiB that means 3 MiB or more free.
  const bool wasteful = workspace_free_space(ws) >= 3 * needed && ws->oversized_duration > 128;
  if (too_small || wasteful) {
    // Memory supplied by the caller cannot grow, so a frame that needs more than it holds is
    // refused before the arena is touched.
    if (ws->is_static) return BRISK_ERR(memory_allocation);
    BRISK_TRY(replace_arena(ctx, needed));
    index_reset = true;
  }
  // The indices run on from frame to frame so that old tables need not be wiped. They are
  // restarted here once they come within 16 MiB of the overflow limit.
  if (!index_reset && static_cast<std::uint64_t>(ctx->match_state.window.next_src - ctx->match_state.window.base) >
                          kIndexResetLimit) {
    index_reset = true;  // a frame starting this close to the rebasing point starts afresh
  }
  // Releases the previous frame's reservations. The fixed objects stay in place, as prev_block is
  // used on the next line.
  workspace_clear(ws);
  block_state_reset(ctx->prev_block);

  MatchState* ms = &ctx->match_state;
  // Once the indices restart, entries left by earlier frames could look like positions of the new
  // one. Marking the tables dirty makes sure they are cleaned before use.
  if (index_reset) {
    window_init(&ms->window);
    workspace_mark_tables_dirty(ws);
  }
  window_clear(&ms->window);
  ms->next_to_update = ms->window.dict_limit;
  ms->loaded_dict_end = 0;
  ms->attached_dict = nullptr;
  ms->force_non_contiguous = 0;
  ms->hash_log3 = 0;
  workspace_clear_tables(ws);
  ms->hash_table = static_cast<std::uint32_t*>(workspace_reserve_table(ws, std::size_t{4} << c.hash_log));
  // The fast strategy and the row matcher work without chains, so the pointer is null and no
  // memory is set aside. copy_match_tables tests for this null.
  ms->chain_table = c.strategy == static_cast<std::uint32_t>(Strategy::fast) || rows
                        ? nullptr
                        : static_cast<std::uint32_t*>(workspace_reserve_table(ws, std::size_t{4} << c.chain_log));
  ms->hash_table3 = nullptr;
  if (c.min_match == 3) {
    // The table for 3-byte matches is never larger than the window and is capped at 2^17 entries:
    // window_log 20 gives 131,072 entries, or 512 KiB.
    ms->hash_log3 = std::min(17u, c.window_log);
    ms->hash_table3 = static_cast<std::uint32_t*>(workspace_reserve_table(ws, std::size_t{4} << ms->hash_log3));
  }
  if (ws->alloc_failed) return BRISK_ERR(memory_allocation);
  // Callers that fill the tables themselves pass leave_dirty and save the clearing; copy_into does
  // so, since copy_match_tables writes each table in full.
  if (tables == TablePolicy::make_clean) workspace_clean_tables(ws);
  ms->opt = OptimalState{};
  ms->ldm_seq_store = nullptr;
  // Just the strategies from treeOpt on keep symbol statistics and a list of candidate paths. For
  // the others these pointers stay null from the reset above.
  if (c.strategy >= static_cast<std::uint32_t>(Strategy::treeOpt)) {
    OptimalState& o = ms->opt;
    o.literal_freqs = static_cast<std::uint32_t*>(workspace_reserve_aligned(ws, 256 * 4));
    o.lit_length_freqs = static_cast<std::uint32_t*>(workspace_reserve_aligned(ws, 36 * 4));
    o.match_length_freqs = static_cast<std::uint32_t*>(workspace_reserve_aligned(ws, 53 * 4));
    o.offset_code_freqs = static_cast<std::uint32_t*>(workspace_reserve_aligned(ws, 32 * 4));
    o.candidate_list =
        static_cast<MatchCandidate*>(workspace_reserve_aligned(ws, kOptNodes * sizeof(MatchCandidate)));
    o.path = static_cast<PathNode*>(workspace_reserve_aligned(ws, kOptNodes * sizeof(PathNode)));
    if (ws->alloc_failed) return BRISK_ERR(memory_allocation);
  }
  ms->lazy_skipping = 0;
  ms->tag_table = nullptr;
  if (rows) {
    // The tags are zeroed once per arena; a new salt makes the tags of
    // earlier frames stale instead.
    ms->tag_table = static_cast<std::uint8_t*>(workspace_reserve_aligned_init_once(ws, std::size_t{1} << c.hash_log));
    if (ws->alloc_failed) return BRISK_ERR(memory_allocation);
    // Both the old salt and the entropy value feed the new salt, so each frame using rows gets a
    // different one without the tag memory being cleared.
    ms->hash_salt = salt_mix(ms->hash_salt, 8) ^ salt_mix(ms->hash_salt_entropy, 4);
    // The number of rows is the number of table entries divided by the entries per row: a hash_log
    // of 17 with rows of 16 leaves 13 bits, or 8192 rows.
    ms->row_hash_log = c.hash_log - row_log_of(c.search_log);
  }
  ms->params = c;
  ms->prefetch_comp_dict_tables = params.prefetch_comp_dict_tables == AutoSwitch::enable ? 1 : 0;

  SeqStore* s = &ctx->seq_store;
  s->max_nb_seq = max_seq;
  s->seq_start = static_cast<StoredSequence*>(workspace_reserve_aligned(ws, max_seq * sizeof(StoredSequence)));
  // The limit stays at the block size, although the literal buffer reserved below has 32 bytes
  // more.
  s->max_nb_lit = block;
  long_match_params_of(p, c, &ctx->ldm_params);
  ctx->ldm_sequences = nullptr;
  ctx->max_nb_ldm_sequences = 0;
  if (ctx->ldm_params.enable == 1) {
    const LongMatcherParams& lp = ctx->ldm_params;
    LongMatcherState& ls = ctx->ldm_state;
    // Entries take 8 bytes each. The table is zeroed for each frame because the long matcher's
    // window restarts with window_init below, which would make old entries look current.
    const std::size_t table_bytes = std::size_t{8} << lp.hash_log;
    ls.hash_table = static_cast<LongMatchEntry*>(workspace_reserve_aligned(ws, table_bytes));
    // Reservations are not checked one by one from here on. A failed one gives null, so code that
    // writes to the memory at once tests for it, and the common check of alloc_failed comes last.
    if (ls.hash_table != nullptr) std::memset(static_cast<void*>(ls.hash_table), 0, table_bytes);
    ctx->max_nb_ldm_sequences = BRISK_longMatch_getMaxNbSeq(lp, block);
    ctx->ldm_sequences =
        static_cast<PlainSequence*>(workspace_reserve_aligned(ws, ctx->max_nb_ldm_sequences * sizeof(PlainSequence)));
    window_init(&ls.window);
    ls.loaded_dict_end = 0;
  }
  // Drops matches a caller had lent for an earlier frame, so that they cannot be applied to this
  // one.
  ctx->extern_seq_store = RawSeqStore{nullptr, 0, 0, 0, 0};
  ctx->ext_seq_capacity = ext_seq_capacity;
  ctx->ext_seq_buffer =
      static_cast<SequenceRecord*>(workspace_reserve_aligned(ws, ext_seq_capacity * sizeof(SequenceRecord)));
  s->lit_start = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, block + 32));
  carve_stream_buffers(&ctx->stream, ws, in_size, out_size);
  ctx->buffered_policy = buffered ? 1 : 0;
  if (ctx->ldm_params.enable == 1) {
    // One fill-position byte per bucket. A hash_log of 20 with a bucket_size_log of 3 gives 2^17
    // buckets, so 128 KiB.
    const std::size_t buckets = std::size_t{1} << (ctx->ldm_params.hash_log - ctx->ldm_params.bucket_size_log);
    ctx->ldm_state.bucket_offsets = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, buckets));
    if (ctx->ldm_state.bucket_offsets != nullptr) std::memset(ctx->ldm_state.bucket_offsets, 0, buckets);
  }
  // One byte per possible sequence for each of the three code arrays, matching max_nb_seq.
  s->ll_code = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, max_seq));
  s->ml_code = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, max_seq));
  s->of_code = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, max_seq));
  if (ws->alloc_failed) {
    // Nothing carved after the tables may be used.
    s->seq_start = nullptr;
    s->lit_start = nullptr;
    drop_stream_buffers(&ctx->stream);
    ctx->ldm_params.enable = 0;
    ctx->ldm_sequences = nullptr;
    ctx->ext_seq_buffer = nullptr;
    ctx->ext_seq_capacity = 0;
    return BRISK_ERR(memory_allocation);
  }
  seq_store_reset(s);

  ctx->frame.block_size_max = block;
  // Stored plus one so that 0 can stand for "no size pledged", which switches off the size checks
  // at the end of compressContinue_internal and compressEnd_internal. A pledge of 0 bytes is
  // stored as 1 and is still enforced.
  ctx->frame.pledged_src_size_plus_one = pledged_size + 1;
  ctx->frame.consumed_src_size = 0;
  ctx->frame.produced_compressed_size = 0;
  if (ctx->applied_params.fparams.checksum_flag) BRISK_XXH64_reset(&ctx->frame.checksum_state, 0);
  ctx->frame.is_first_block = 1;
  // The frame starts without a dictionary. Whoever supplies one must set these after the reset, as
  // copy_into does.
  ctx->dict_id = 0;
  ctx->dict_content_size = 0;
  ctx->initialized = 1;
  ctx->frame.stage = ContextStage::frame_begun;
  ctx->frame.owner = FrameOwner::library;  // until a buffer-less begin hands it on
  return 0;
}

std::size_t compressBegin_internal(BRISK_Compressor* ctx, const BRISK_Compressor_params& params,
                                   std::uint64_t pledged_size, bool buffered, std::size_t loaded_dict_size,
                                   TablePolicy tables) {
  // Checked before the reset, so parameters out of range are refused while the context is still
  // unchanged.
  BRISK_TRY(BRISK_checkCParams(params.cparams));
  return resetCompressor_internal(ctx, params, pledged_size, buffered, loaded_dict_size, tables);
}

// Takes over the tables, window and dictionary reach of `from`. The context must already have been
// reset with its final parameters, which give the sizes of the destination tables. With
// `drop_tags`, entries lose their low kTagBits bits, leaving the plain index.
void copy_match_tables(BRISK_Compressor* ctx, const MatchState& from, bool drop_tags) {
  MatchState& to = ctx->match_state;
  // A table `from` lacks, or the part of the context's table beyond
  // `from`'s, is zeroed.
  auto copy_table = [drop_tags](std::uint32_t* dst, std::size_t dst_entries, const std::uint32_t* src,
                                std::size_t src_entries) {
    if (dst == nullptr) return;
    // Copies what both tables have room for. For a destination of 2^17 entries and a source of
    // 2^15, 32,768 entries are copied and the other 98,304 zeroed.
    const std::size_t n = src == nullptr ? 0 : std::min(dst_entries, src_entries);
    if (drop_tags) {
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] >> kTagBits;
    } else if (n != 0) {
      std::memcpy(dst, src, n * 4);
    }
    if (n < dst_entries) std::memset(dst + n, 0, (dst_entries - n) * 4);
  };
  // The tables count as dirty while being rewritten and as clean once each entry is either copied
  // or zeroed, so a later frame does not clear them needlessly.
  workspace_mark_tables_dirty(&ctx->workspace);
  copy_table(to.hash_table, std::size_t{1} << to.params.hash_log, from.hash_table,
             std::size_t{1} << from.params.hash_log);
  copy_table(to.chain_table, std::size_t{1} << to.params.chain_log, from.chain_table,
             std::size_t{1} << from.params.chain_log);
  copy_table(to.hash_table3, std::size_t{1} << to.hash_log3, from.hash_table3, std::size_t{1} << from.hash_log3);
  workspace_mark_tables_clean(&ctx->workspace);
  // The row tags are not tables: a copy that does not bring its own keeps
  // the context's, whose salt has just changed.
  if (to.tag_table != nullptr && from.tag_table != nullptr && to.params.hash_log == from.params.hash_log) {
    std::memcpy(to.tag_table, from.tag_table, std::size_t{1} << from.params.hash_log);
    // Tags are made with the salt, so the copied tags are of use only together with the salt they
    // were made with.
    to.hash_salt = from.hash_salt;
  }
  // The indices in the tables mean nothing without the window they were counted in. The window's
  // pointers are shared, not the bytes behind them: the history of `from` must stay readable while
  // this context uses it.
  to.window = from.window;
  to.next_to_update = from.next_to_update;
  to.loaded_dict_end = from.loaded_dict_end;
}

// Shared core of the one-shot and buffer-less calls. In frame mode it writes the frame header on
// the first call and then whole blocks with headers. Otherwise it gives the bare content of a
// single block, with 0 meaning that the block did not compress.
std::size_t compressContinue_internal(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                      std::size_t size, bool frame_mode, bool last) {
  auto* op = static_cast<std::uint8_t*>(dst);
  const auto* ip = static_cast<const std::uint8_t*>(src);
  if (ctx->frame.stage == ContextStage::created) return BRISK_ERR(wrong_stage);
  std::size_t header = 0;
  if (frame_mode && ctx->frame.stage == ContextStage::frame_begun) {
    // Subtracting 1 undoes the stored form of the pledge. The stage moves on only after the header
    // was written, so a call refused for lack of room can be repeated with a larger buffer.
    header = write_frame_header(op, capacity, ctx->applied_params, ctx->frame.pledged_src_size_plus_one - 1,
                                ctx->dict_id);
    BRISK_TRY(header);
    op += header;
    capacity -= header;
    ctx->frame.stage = ContextStage::ongoing;
  }
  if (size == 0) return header;
  MatchState* ms = &ctx->match_state;
  // False means the input does not continue the previous piece in memory. A new prefix has then
  // begun, and table updates must start at its first index and not in the older segment.
  if (!window_update(&ms->window, ip, size, ms->force_non_contiguous != 0)) {
    ms->force_non_contiguous = 0;
    ms->next_to_update = ms->window.dict_limit;
  }
  // The long matcher has indices of its own, so its window is moved along separately with the same
  // piece.
  if (ctx->ldm_params.enable == 1) window_update(&ctx->ldm_state.window, ip, size, false);
  std::size_t written = 0;
  if (frame_mode) {
    written = frame_chunk(ctx, op, capacity, ip, size, last);
    BRISK_TRY(written);
  } else {
    // frame_chunk makes this correction block by block; a bare block does not pass through it and
    // needs its own.
    overflow_correct_if_needed(&ctx->match_state, &ctx->workspace, ip, ip + size);
    written = compress_block_internal(ctx, op, capacity, ip, size, false);
    BRISK_TRY(written);
  }
  ctx->frame.consumed_src_size += size;
  ctx->frame.produced_compressed_size += written + header;
  const FrameProgress& f = ctx->frame;
  // Catches input beyond the pledge. With 10 pledged the stored value is 11, so 10 consumed bytes
  // pass and 11 give 12 > 11. The output is already written by then, and the frame can no longer
  // be completed.
  if (f.pledged_src_size_plus_one != 0 && f.consumed_src_size + 1 > f.pledged_src_size_plus_one) {
    return BRISK_ERR(src_size_wrong);
  }
  return written + header;
}

// Compresses the remaining input as the last piece, then closes the frame with an empty block if
// needed and with the checksum if asked for. The total size is compared with the pledge at the
// very end.
std::size_t compressEnd_internal(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                 std::size_t size) {
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  const std::size_t body = compressContinue_internal(ctx, dst, capacity, src, size, true, true);
  BRISK_TRY(body);
  std::uint8_t* op = ostart + body;
  capacity -= body;
  if (ctx->frame.stage == ContextStage::created) return BRISK_ERR(wrong_stage);
  if (ctx->frame.stage == ContextStage::frame_begun) {
    const std::size_t h = write_frame_header(op, capacity, ctx->applied_params, 0, 0);
    BRISK_TRY(h);
    op += h;
    capacity -= h;
    ctx->frame.stage = ContextStage::ongoing;
  }
  // Anything but `ending` means that no block carried the last flag, as happens when the final
  // call has no input. An empty last block then tells the decoder where the frame ends.
  if (ctx->frame.stage != ContextStage::ending) {
    if (capacity < 3) return BRISK_ERR(dst_size_too_small);
    write_empty_last_block(op);
    op += 3;
    capacity -= 3;
  }
  if (ctx->applied_params.fparams.checksum_flag) {
    if (capacity < 4) return BRISK_ERR(dst_size_too_small);
    // Stores the low 32 bits of the 64-bit digest.
    store32(op, static_cast<std::uint32_t>(BRISK_XXH64_digest(&ctx->frame.checksum_state)));
    op += 4;
  }
  frame_finished(ctx);
  const std::size_t total = static_cast<std::size_t>(op - ostart);
  // The body was counted by compressContinue_internal, so just the epilogue is added. Closing the
  // frame above leaves these counts alone, and BRISK_getFrameProgression can still report them.
  ctx->frame.produced_compressed_size += total - body;
  FrameProgress& f = ctx->frame;
  // Here the sizes must be equal, so input that falls short of the pledge is caught too: the
  // header has already announced the pledged size.
  if (f.pledged_src_size_plus_one != 0 && f.pledged_src_size_plus_one != f.consumed_src_size + 1) {
    return BRISK_ERR(src_size_wrong);
  }
  return total;
}

std::size_t write_frame_header_internal(std::uint8_t* dst, std::size_t capacity, const BRISK_Compressor_params& p,
                                        std::uint64_t pledged, std::uint32_t dict_id) {
  return write_frame_header(dst, capacity, p, pledged, dict_id);
}

// The reset comes first, so leftovers of an earlier stream do not reach the new frame. The full
// size is known, hence the `end` directive.
std::size_t begin_whole_frame(BRISK_Compressor* ctx, std::size_t size) {
  session_reset(ctx);
  // Frames of the sequence interface run on this thread.
  return init_stream(ctx, StreamDirective::end, size, true);
}

// Starts from `base` and replaces what the level decides. The switches are put back to automatic
// and then resolved against the new parameters, so settings in `base` for them have no effect
// here. Fields not named keep the value from `base`.
BRISK_Compressor_params level_params_internal(int level, std::uint64_t size, std::size_t dict_size,
                                              const BRISK_Compressor_params& base) {
  BRISK_Compressor_params p = base;
  p.cparams = getCParams_internal(level, size, dict_size, ParamDerivationMode::no_attach_dict);
  // Content size on, no checksum, and the dictionary ID not suppressed, whatever `base` asked for.
  p.fparams = FrameParams{1, 0, 0};
  p.compression_level = level == 0 ? kDefaultCLevel : level;
  p.row_match_finder = AutoSwitch::automatic;
  p.post_block_splitter = AutoSwitch::automatic;
  p.enable_long_distance_matching = AutoSwitch::automatic;
  p.external_repcode_search = AutoSwitch::automatic;
  p.max_block_size = 0;
  resolve_switches(&p, p.cparams);
  return p;
}


void frame_header_written(BRISK_Compressor* ctx) { ctx->frame.stage = ContextStage::ongoing; }
void frame_block_written(BRISK_Compressor* ctx) { ctx->frame.is_first_block = 0; }
// Closes the frame whoever owns it. Afterwards compressContinue_internal answers wrong_stage until
// a new reset opens a frame; buffers and counts are not touched.
void frame_finished(BRISK_Compressor* ctx) {
  ctx->frame.stage = ContextStage::created;
  ctx->frame.owner = FrameOwner::none;
}
// Passes the result through, so one-shot calls can close their frame on success and on failure
// with a single return.
std::size_t end_library_frame(BRISK_Compressor* ctx, std::size_t r) {
  frame_finished(ctx);
  return r;
}
// resetCompressor_internal opens each frame as the library's. Ownership goes to the caller only if
// the whole begin succeeded; a failed one leaves no frame open.
std::size_t caller_frame_begun(BRISK_Compressor* ctx, std::size_t r) {
  if (is_error(r)) {
    frame_finished(ctx);
  } else {
    ctx->frame.owner = FrameOwner::caller;
  }
  return r;
}
// The owner alone is not enough: the stage must also show a frame that has been begun and not
// ended.
bool caller_frame_open(const BRISK_Compressor* ctx) {
  return ctx->frame.owner == FrameOwner::caller && ctx->frame.stage != ContextStage::created;
}
void frame_add_to_checksum(BRISK_Compressor* ctx, const void* src, std::size_t size) {
  if (ctx->applied_params.fparams.checksum_flag) BRISK_XXH64_update(&ctx->frame.checksum_state, src, size);
}
void frame_pledge(BRISK_Compressor* ctx, std::uint64_t total) { ctx->frame.pledged_src_size_plus_one = total + 1; }
void frame_restart_counts(BRISK_Compressor* ctx) {
  ctx->frame.consumed_src_size = 0;
  ctx->frame.produced_compressed_size = 0;
}
void frame_count(BRISK_Compressor* ctx, std::size_t consumed, std::size_t produced) {
  ctx->frame.consumed_src_size += consumed;
  ctx->frame.produced_compressed_size += produced;
}

void session_reset(BRISK_Compressor* ctx) {
  // A frame of worker jobs given up is over too: its jobs still running
  // end first, so that nothing it borrowed (a prefix) is read after this.
  mt_drain(ctx->mt_ctx);
  ctx->stream_stage = StreamStage::awaiting_frame;
  new_stream_session(&ctx->stream);
  // A frame the caller began with the buffer-less calls survives a session reset.
  // begin_outside_stream is the stronger form that ends it as well.
  if (ctx->frame.owner == FrameOwner::library) frame_finished(ctx);
}

// For calls that take over the context for a frame of their own: it drops the stream session, then
// closes the frame even if the caller owned it.
void begin_outside_stream(BRISK_Compressor* ctx) {
  session_reset(ctx);
  frame_finished(ctx);
}

}  // namespace detail

using namespace detail;

namespace {

BRISK_Compressor* create_with(AllocatorHooks hooks) {
  // Either both hooks are given or neither; memory from one allocator could otherwise end up with
  // a different release function.
  if ((hooks.allocate == nullptr) != (hooks.free == nullptr)) return nullptr;
  void* m = hooks_alloc(hooks, sizeof(BRISK_Compressor));
  if (m == nullptr) return nullptr;
  std::memset(m, 0, sizeof(BRISK_Compressor));
  auto* ctx = static_cast<BRISK_Compressor*>(m);
  ctx->allocator = hooks;
  BRISK_CompressorParams_reset(&ctx->caller_params);
  // Set after the parameter reset, so that the hooks are also found in the parameters, where
  // BRISK_Compressor_reset looks for them.
  ctx->caller_params.allocator = hooks;
  session_reset(ctx);
  return ctx;
}

BRISK_Compressor_params level_params(int level, std::uint64_t size, const BRISK_Compressor_params& base) {
  return level_params_internal(level, size, 0, base);
}

// A set of explicit parameters: no level, switches resolved from them.
BRISK_Compressor_params explicit_params(const FullParams& full, const BRISK_Compressor_params& base) {
  BRISK_Compressor_params p = base;
  p.cparams = full.cparams;
  p.fparams = full.fparams;
  p.compression_level = 0;
  resolve_switches(&p, p.cparams);
  return p;
}

}  // namespace

BRISK_Compressor* BRISK_createCompressor() { return create_with(AllocatorHooks{nullptr, nullptr, nullptr}); }
BRISK_Compressor* BRISK_createCompressor_advanced(AllocatorHooks hooks) { return create_with(hooks); }

BRISK_Compressor* BRISK_initStaticCompressor(void* workspace, std::size_t size) {
  // The memory must be 8-byte aligned and larger than the context record, which is itself placed
  // at its start. Whether a given frame fits is decided later, in resetCompressor_internal.
  if (workspace == nullptr || (reinterpret_cast<std::uintptr_t>(workspace) & 7) != 0 ||
      size <= sizeof(BRISK_Compressor)) {
    return nullptr;
  }
  // The arena is described by a local object at first, as the context that will hold it has to be
  // carved from it. It is copied in after all fixed objects are reserved; an earlier copy would
  // not know of the later ones.
  Workspace ws;
  workspace_init(&ws, workspace, size, true);
  auto* ctx = static_cast<BRISK_Compressor*>(workspace_reserve_object(&ws, sizeof(BRISK_Compressor)));
  if (ctx == nullptr) return nullptr;
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->prev_block = static_cast<BlockState*>(workspace_reserve_object(&ws, sizeof(BlockState)));
  ctx->next_block = static_cast<BlockState*>(workspace_reserve_object(&ws, sizeof(BlockState)));
  ctx->tmp_workspace = workspace_reserve_object(&ws, kTmpWorkspaceSize);
  if (ws.alloc_failed) return nullptr;
  ctx->tmp_workspace_size = kTmpWorkspaceSize;
  ctx->workspace = ws;
  // A non-zero static_size marks a context in caller memory. It makes BRISK_freeCompressor refuse,
  // keeps workers off and changes how BRISK_sizeof_Compressor counts.
  ctx->static_size = size;
  BRISK_CompressorParams_reset(&ctx->caller_params);
  session_reset(ctx);
  return ctx;
}

std::size_t BRISK_freeCompressor(BRISK_Compressor* ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->static_size != 0) return BRISK_ERR(memory_allocation);
  BRISK_clearAllDicts(ctx);
  mt_free(ctx->mt_ctx);
  // Copied out first because the hooks live in the record that the last call releases.
  const AllocatorHooks hooks = ctx->allocator;
  workspace_free(&ctx->workspace, hooks);
  hooks_free(hooks, ctx);
  return 0;
}

std::size_t BRISK_sizeof_Compressor(const BRISK_Compressor* ctx) {
  if (ctx == nullptr) return 0;
  // In a static context the record lies inside the arena and is already part of its size, so it is
  // not added a second time.
  return (ctx->static_size != 0 ? 0 : sizeof(BRISK_Compressor)) + workspace_size(&ctx->workspace) +
         mt_sizeof(ctx->mt_ctx);
}

std::size_t BRISK_Compressor_reset(BRISK_Compressor* ctx, ResetScope scope) {
  if (ctx == nullptr) return BRISK_ERR(generic);
  // The scope is a bit set: 1 for the session, 2 for the parameters, 3 for both. With 3 the
  // session is reset first, which puts the stream back to awaiting a frame, so the stage check for
  // the parameters passes.
  const int s = static_cast<int>(scope);
  if (s < 1 || s > 3) return BRISK_ERR(parameter_out_of_bound);
  if (s & 1) session_reset(ctx);
  if (s & 2) {
    if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
    BRISK_clearAllDicts(ctx);
    // The reset wipes all parameters, but the hooks belong to the context for its whole life and
    // are put back.
    const AllocatorHooks hooks = ctx->caller_params.allocator;
    BRISK_CompressorParams_reset(&ctx->caller_params);
    ctx->caller_params.allocator = hooks;
  }
  return 0;
}

std::size_t BRISK_Compressor_setPledgedSrcSize(BRISK_Compressor* ctx, std::uint64_t size) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  ctx->stream.pledge_plus_one = size + 1;
  return 0;
}

std::size_t BRISK_Compressor_setParameter(BRISK_Compressor* ctx, BRISK_cParameter param, int value) {
  using P = BRISK_cParameter;
  // Once a streamed frame has begun, just the listed search parameters may change. They are
  // flagged through cparams_changed; the rest would contradict what the frame was set up with and
  // are refused.
  if (ctx->stream_stage != StreamStage::awaiting_frame) {
    switch (param) {
      case P::compression_level:
      case P::hash_log:
      case P::chain_log:
      case P::search_log:
      case P::min_match:
      case P::target_length:
      case P::strategy:
      case P::pre_block_splitter_level:
        ctx->cparams_changed = 1;
        break;
      default: return BRISK_ERR(wrong_stage);
    }
  }
  if (param == P::nb_workers && value != 0 && ctx->static_size != 0) return BRISK_ERR(unsupported_parameter);
  return BRISK_CompressorParams_setParameter(&ctx->caller_params, param, value);
}

std::size_t BRISK_Compressor_getParameter(const BRISK_Compressor* ctx, BRISK_cParameter param, int* value) {
  return BRISK_CompressorParams_getParameter(&ctx->caller_params, param, value);
}

std::size_t BRISK_Compressor_setParametersUsingCompressorParams(BRISK_Compressor* ctx,
                                                                const BRISK_Compressor_params* params) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  // Replacing the whole set is also refused while a prepared dictionary is referenced.
  if (ctx->dict_slot.comp_dict != nullptr) return BRISK_ERR(wrong_stage);
  // What the setter refuses one value at a time, the whole set cannot bring
  // in: a context in caller memory runs no workers (their memory would come
  // from outside the caller's, with nothing to give it back to).
  if (params->nb_workers != 0 && ctx->static_size != 0) return BRISK_ERR(unsupported_parameter);
  ctx->caller_params = *params;
  return 0;
}

std::size_t BRISK_Compressor_setCParams(BRISK_Compressor* ctx, CompressionParams cparams) {
  BRISK_TRY(BRISK_checkCParams(cparams));
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  ctx->caller_params.cparams = cparams;
  return 0;
}

std::size_t BRISK_Compressor_setFParams(BRISK_Compressor* ctx, FrameParams f) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  // Turns each flag into 0 or 1, so a caller's 7 is stored as 1.
  ctx->caller_params.fparams =
      FrameParams{f.content_size_flag != 0 ? 1u : 0u, f.checksum_flag != 0 ? 1u : 0u, f.no_dict_id_flag != 0 ? 1u : 0u};
  return 0;
}

std::size_t BRISK_Compressor_setParams(BRISK_Compressor* ctx, FullParams params) {
  // The compression parameters are checked first. Both setters then face the same stage check, so
  // either the whole set is taken or nothing changes.
  BRISK_TRY(BRISK_checkCParams(params.cparams));
  BRISK_TRY(BRISK_Compressor_setFParams(ctx, params.fparams));
  return BRISK_Compressor_setCParams(ctx, params.cparams);
}

namespace {

std::size_t copy_into(BRISK_Compressor* dst, const BRISK_Compressor* src, std::uint64_t pledged_size) {
  // A size of 0 stands for "unknown" in this call, so a copy cannot pledge an empty frame.
  const std::uint64_t pledged = pledged_size == 0 ? kUnknownSize : pledged_size;
  // dst keeps its own hooks: its record, its arena, its dictionary copy and
  // its workers were allocated with them and go back to them. The copy
  // carries state, not memory: what it takes is copied into dst's arena.
  BRISK_Compressor_params p = dst->caller_params;
  const BRISK_Compressor_params& a = src->applied_params;
  p.cparams = a.cparams;
  p.row_match_finder = a.row_match_finder;
  p.post_block_splitter = a.post_block_splitter;
  p.enable_long_distance_matching = a.enable_long_distance_matching;
  p.ldm_hash_log = a.ldm_hash_log;
  p.ldm_bucket_size_log = a.ldm_bucket_size_log;
  p.ldm_min_match = a.ldm_min_match;
  p.ldm_hash_rate_log = a.ldm_hash_rate_log;
  p.max_block_size = a.max_block_size;
  p.literal_compression_mode = a.literal_compression_mode;
  p.fparams = FrameParams{pledged != kUnknownSize ? 1u : 0u, 0, 0};
  // Tables are left dirty because copy_match_tables overwrites them next. The reset must come
  // first, as it sets up the arrays being filled and clears the dictionary fields assigned
  // afterwards.
  BRISK_TRY(resetCompressor_internal(dst, p, pledged, src->buffered_policy != 0, 0, TablePolicy::leave_dirty));
  copy_match_tables(dst, src->match_state, false);
  // Just the pointer is taken over, so the attached dictionary must stay alive for the frame of
  // dst too.
  dst->match_state.attached_dict = src->match_state.attached_dict;
  dst->dict_id = src->dict_id;
  dst->dict_content_size = src->dict_content_size;
  *dst->prev_block = *src->prev_block;
  return 0;
}

}  // namespace

std::size_t BRISK_copyCompressor(BRISK_Compressor* dst, const BRISK_Compressor* src, std::uint64_t pledged_size) {
  // Only a frame the caller began, with no block yet: a frame the library
  // began inside a call of its own is that call's.
  if (src->frame.stage != ContextStage::frame_begun || src->frame.owner != FrameOwner::caller) {
    return BRISK_ERR(wrong_stage);
  }
  begin_outside_stream(dst);
  return caller_frame_begun(dst, copy_into(dst, src, pledged_size));
}

namespace {
// Workers count only while a streamed frame is under way. Outside one, applied_params may still
// describe an earlier frame, so the stage is tested as well.
bool mt_frame(const BRISK_Compressor* ctx) {
  return ctx->mt_ctx != nullptr && ctx->stream_stage != StreamStage::awaiting_frame &&
         ctx->applied_params.nb_workers > 0;
}
}  // namespace

std::size_t BRISK_toFlushNow(BRISK_Compressor* ctx) { return mt_frame(ctx) ? mt_to_flush_now(ctx->mt_ctx) : 0; }

void BRISK_invalidateRepCodes(BRISK_Compressor* ctx) {
  // Before the first frame there may be no arena and hence no block state to change.
  if (ctx->prev_block == nullptr) return;
  for (std::uint32_t& r : ctx->prev_block->repeat_offsets) r = 0;
}

FrameProgression BRISK_getFrameProgression(const BRISK_Compressor* ctx) {
  if (mt_frame(ctx)) return mt_progression(ctx->mt_ctx);
  FrameProgression f{};
  const StreamBuffers& b = ctx->stream;
  // Input already taken into the stream's buffer but not yet compressed. It counts as ingested and
  // not as consumed.
  const std::size_t waiting = b.in_buffer != nullptr ? b.in_fill_pos - b.in_block_start : 0;
  f.ingested = ctx->frame.consumed_src_size + waiting;
  f.consumed = ctx->frame.consumed_src_size;
  f.produced = ctx->frame.produced_compressed_size;
  f.flushed = ctx->frame.produced_compressed_size;
  return f;
}

std::size_t BRISK_compressWithCompressor(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                         std::size_t size, int level) {
  begin_outside_stream(ctx);
  ctx->simple_api_params = level_params(level, size, ctx->caller_params);
  // The exact size is passed as the pledge, so the window and arena fit the input and the header
  // can state the size. If the begin fails, its error is returned and nothing is written to dst.
  std::size_t r = compressBegin_internal(ctx, ctx->simple_api_params, size, false);
  if (!is_error(r)) r = compressEnd_internal(ctx, dst, capacity, src, size);
  return end_library_frame(ctx, r);
}

std::size_t BRISK_compress(void* dst, std::size_t capacity, const void* src, std::size_t size, int level) {
  BRISK_Compressor* ctx = BRISK_createCompressor();
  if (ctx == nullptr) return BRISK_ERR(memory_allocation);
  const std::size_t r = BRISK_compressWithCompressor(ctx, dst, capacity, src, size, level);
  BRISK_freeCompressor(ctx);  // the record and its arena both go
  return r;
}

std::size_t BRISK_compress_advanced(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                    std::size_t size, FullParams params) {
  // Comes before the parameter check, so a refused call still ends any frame that was open.
  begin_outside_stream(ctx);
  BRISK_TRY(BRISK_checkCParams(params.cparams));
  ctx->simple_api_params = explicit_params(params, ctx->caller_params);
  std::size_t r = compressBegin_internal(ctx, ctx->simple_api_params, size, false);
  if (!is_error(r)) r = compressEnd_internal(ctx, dst, capacity, src, size);
  return end_library_frame(ctx, r);
}

std::size_t BRISK_compressBegin(BRISK_Compressor* ctx, int level) {
  begin_outside_stream(ctx);
  // The total is not known at this point, so the frame header will carry no content size.
  BRISK_Compressor_params p = level_params(level, kUnknownSize, ctx->caller_params);
  return caller_frame_begun(ctx, compressBegin_internal(ctx, p, kUnknownSize, false));
}

std::size_t BRISK_compressBegin_advanced(BRISK_Compressor* ctx, FullParams params, std::uint64_t pledged_size) {
  begin_outside_stream(ctx);
  BRISK_TRY(BRISK_checkCParams(params.cparams));
  return caller_frame_begun(
      ctx, compressBegin_internal(ctx, explicit_params(params, ctx->caller_params), pledged_size, false));
}

namespace {

// Where the caller's frame was before a buffer-less call.
struct CallerFramePoint {
  ContextStage stage;
  const std::uint8_t* next_src;
};

// The stage changes when the header goes out, and next_src moves when a piece enters the window.
// Comparing the two afterwards shows whether a failed call changed the frame.
CallerFramePoint caller_frame_point(const BRISK_Compressor* ctx) {
  return {ctx->frame.stage, ctx->match_state.window.next_src};
}

// A buffer-less call that failed after its piece or the frame's header went
// in leaves a frame nothing can complete: what it wrote is lost, and the
// history holds input the caller may free now. The frame is over. A
// refusal that changed nothing (no room for the header, or for an
// epilogue with no input) leaves the frame to be tried again.
std::size_t caller_frame_result(BRISK_Compressor* ctx, const CallerFramePoint& before, std::size_t r) {
  if (is_error(r) && (ctx->frame.stage != before.stage || ctx->match_state.window.next_src != before.next_src)) {
    frame_finished(ctx);
  }
  return r;
}

}  // namespace

// The buffer-less calls carry on only a frame the caller began: one that a
// one-shot, streamed or sequence call began is over, or that call's alone.
std::size_t BRISK_compressContinue(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                   std::size_t size) {
  if (!caller_frame_open(ctx)) return BRISK_ERR(wrong_stage);
  const CallerFramePoint before = caller_frame_point(ctx);
  return caller_frame_result(ctx, before, compressContinue_internal(ctx, dst, capacity, src, size, true, false));
}

std::size_t BRISK_compressEnd(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                              std::size_t size) {
  if (!caller_frame_open(ctx)) return BRISK_ERR(wrong_stage);
  const CallerFramePoint before = caller_frame_point(ctx);
  return caller_frame_result(ctx, before, compressEnd_internal(ctx, dst, capacity, src, size));
}

std::size_t BRISK_getBlockSize(const BRISK_Compressor* ctx) {
  const std::size_t max_block = ctx->applied_params.max_block_size ? ctx->applied_params.max_block_size : 131072;
  // The limit follows the applied parameters: a window_log of 15 gives 32,768 bytes even if
  // max_block_size is unset.
  return std::min(max_block, std::size_t{1} << ctx->applied_params.cparams.window_log);
}

std::size_t BRISK_compressBlock(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                std::size_t size) {
  if (!caller_frame_open(ctx)) return BRISK_ERR(wrong_stage);
  if (size > BRISK_getBlockSize(ctx)) return BRISK_ERR(src_size_wrong);
  const CallerFramePoint before = caller_frame_point(ctx);
  // With frame_mode false neither the frame header nor a block header is written, and a run is not
  // reported. A result of 0 means the block did not compress, and the caller has to keep the
  // original bytes itself.
  return caller_frame_result(ctx, before, compressContinue_internal(ctx, dst, capacity, src, size, false, false));
}

std::size_t BRISK_writeSkippableFrame(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                      std::uint32_t variant) {
  // The 8 bytes are the magic number, whose low part carries the variant from 0 to 15, and the
  // 32-bit content size. A payload of 10 bytes makes a frame of 18.
  if (capacity < size + 8) return BRISK_ERR(dst_size_too_small);
  if (size > 0xFFFFFFFFull) return BRISK_ERR(src_size_wrong);
  if (variant > 15) return BRISK_ERR(parameter_out_of_bound);
  auto* out = static_cast<std::uint8_t*>(dst);
  store32(out, BRISK_MAGIC_SKIPPABLE_START + variant);
  store32(out + 4, static_cast<std::uint32_t>(size));
  if (size != 0) std::memcpy(out + 8, src, size);
  return size + 8;
}

std::size_t BRISK_writeLastEmptyBlock(void* dst, std::size_t capacity) {
  if (capacity < 3) return BRISK_ERR(dst_size_too_small);
  auto* out = static_cast<std::uint8_t*>(dst);
  // A 3-byte block header stored low byte first: bit 0 is the last flag, and the zero bits above
  // it give the raw type and a size of 0.
  out[0] = 1;
  out[1] = 0;
  out[2] = 0;
  return 3;
}

}  // namespace brisk
