// The decompression context: lifecycle, parameters, one-shot decoding of
// one or more frames, and the buffer-less step machine.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "decode/context.h"

namespace brisk {

using namespace detail;

namespace detail {

// The result may be null under either allocator, so callers check it. Memory from here must go
// back through hooks_free with the same hooks, because malloc and a caller's allocator cannot free
// each other's blocks.
void* hooks_alloc(const AllocatorHooks& hooks, std::size_t size) {
  if (hooks.allocate != nullptr) {
    return hooks.allocate(hooks.opaque, size);
  }
  return std::malloc(size);
}

// Null is filtered out first, so a caller's free hook is not invoked for memory that was never
// allocated.
void hooks_free(const AllocatorHooks& hooks, void* p) {
  if (p == nullptr) {
    return;
  }
  if (hooks.free != nullptr) {
    hooks.free(hooks.opaque, p);
  } else {
    std::free(p);
  }
}

// Turns the current output segment into the previous one and opens a new one at start.
// virtual_base is placed so that start lies as far above it as the old segment was long. With an
// old segment at 1000..1300 and a new start of 5000, span is 300, virtual_base 4700 and
// previous_segment_end 1300, so a back-reference landing in 4700..5000 stands for the old segment.
void start_segment(BRISK_Decompressor* ctx, const std::uint8_t* start) {
  ctx->previous_segment_end = ctx->history_end;
  // Must be computed before segment_start and history_end are overwritten below. Integer
  // arithmetic is used because the segments may be unrelated buffers, or null right after
  // begin_frame, where span comes out as 0.
  const auto span =
      reinterpret_cast<std::uintptr_t>(ctx->history_end) - reinterpret_cast<std::uintptr_t>(ctx->segment_start);
  ctx->virtual_base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(start) - span);
  ctx->segment_start = start;
  ctx->history_end = start;
}

// Output that starts where history ended extends the current segment; anything else opens a new
// one. Callers run this before writing and move history_end after it, or the next contiguous write
// would look like a jump. Zero capacity changes nothing, since no output can follow.
void check_continuity(BRISK_Decompressor* ctx, const void* dst, std::size_t capacity) {
  const auto* d = static_cast<const std::uint8_t*>(dst);
  if (d != ctx->history_end && capacity != 0) {
    start_segment(ctx, d);
  }
}

void drop_dictionary(BRISK_Decompressor* ctx) {
  // One in a static context's workspace is the context's memory.
  if (!ctx->local_in_workspace) {
    BRISK_freeDecompDict(ctx->local_decomp_dict);
  }
  ctx->local_in_workspace = 0;
  // Both pointers go together: the active one could otherwise still designate the copy just freed.
  ctx->local_decomp_dict = nullptr;
  ctx->active_decomp_dict = nullptr;
  ctx->dict_use = DictUse::none;
}

// Reading the dictionary uses it up when dict_use is once. That call returns it and sets none, and
// the call after that finds none and drops it. The memory is therefore released one call late,
// because the caller of the first call still decodes with the returned pointer.
const DecompDict* get_decomp_dict(BRISK_Decompressor* ctx) {
  switch (ctx->dict_use) {
    case DictUse::none:
      drop_dictionary(ctx);
      return nullptr;
    case DictUse::once:
      ctx->dict_use = DictUse::none;
      return ctx->active_decomp_dict;
    default:
      return ctx->active_decomp_dict;
  }
}

// Zeroing next_input_size and clearing the owner makes BRISK_decompressContinue refuse further
// steps with wrong_stage. The parameters and the dictionary kept for later frames are left alone.
void end_frame(BRISK_Decompressor* ctx) {
  ctx->frame.owner = FrameOwner::none;
  ctx->frame.dict_taken = 0;
  ctx->frame.dict = nullptr;
  ctx->next_input_size = 0;
  ctx->stage = DecodeStage::awaiting_header_prefix;
}

// Goes further than end_frame: the streaming state is put back to idle too, including a recorded
// stream failure, so a new decode can start from any point.
void end_session(BRISK_Decompressor* ctx) {
  end_frame(ctx);
  ctx->frame.stream_failed = 0;
  ctx->stream_stage = StreamStage::idle;
  ctx->no_progress_count = 0;
}

// Space between the end of the record and either the end of the workspace or the dictionary placed
// inside it. If that dictionary starts 40000 bytes after the record, the result is 40000. It has
// meaning just for a static context, since a static_size of 0 would make the subtraction wrap.
std::size_t static_stream_space(const BRISK_Decompressor* ctx) {
  std::size_t space = ctx->static_size - sizeof(BRISK_Decompressor);
  if (ctx->local_in_workspace) {
    space = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(ctx->local_decomp_dict) -
                                     (reinterpret_cast<const std::uint8_t*>(ctx) + sizeof(BRISK_Decompressor)));
  }
  return space;
}

}  // namespace detail

namespace detail {

// Picks the DecompDict of exactly the frame's id from the context's set.
// It serves that frame alone: the dictionary the caller gave for the
// frames to come (its own copy, a prefix, a reference) stays as it is.
const DecompDict* select_from_set(const BRISK_Decompressor* ctx, const FrameHeader& header) {
  // Null means "no choice from the set", and the caller then keeps its own dictionary. A frame
  // with id 0 names no dictionary, so there is nothing to look up. The set is also passed over
  // while the context has no active dictionary.
  if (!ctx->multiple_decomp_dicts || ctx->decomp_dict_set == nullptr || ctx->active_decomp_dict == nullptr ||
      header.frame_type != FrameKind::standard || header.dict_id == 0) {
    return nullptr;
  }
  return dict_set_lookup(ctx->decomp_dict_set, header.dict_id);
}

// Expects the complete header in size bytes: a positive result from the parser means more input is
// needed and counts as an error here. It relies on begin_frame having run, since the frame's id is
// compared with ctx->dict_id.
std::size_t decode_frame_header(BRISK_Decompressor* ctx, const void* src, std::size_t size) {
  const std::size_t r = BRISK_getFrameHeader_advanced(&ctx->frame_header, src, size, ctx->frame_format);
  BRISK_TRY(r);
  if (r > 0) {
    return BRISK_ERR(src_size_wrong);
  }
  // The set was consulted before the dictionary was attached (one-shot and
  // streaming paths); here the attached dictionary must match the frame.
  if (ctx->frame_header.dict_id != 0 && ctx->frame_header.dict_id != ctx->dict_id) {
    return BRISK_ERR(dictionary_mismatch);
  }
  // Hashing takes place only if the frame carries a checksum and the caller has not turned
  // checking off. The frame's own flag is still consulted later, because the four stored bytes
  // have to be consumed in both cases.
  ctx->verify_checksum = ctx->frame_header.checksum_flag && !ctx->ignore_checksum;
  if (ctx->verify_checksum) {
    BRISK_XXH64_reset(&ctx->checksum_state, 0);
  }
  return 0;
}

}  // namespace detail

namespace {

void reset_parameters(BRISK_Decompressor* ctx) {
  ctx->frame_format = FrameFormat::standard;
  ctx->ignore_checksum = 0;
  // This is 134217729 bytes, one above a power of two. BRISK_Decompressor_getParameter reports the
  // highest set bit, so it reads back as 27.
  ctx->max_window_size = (std::size_t{1} << 27) + 1;
  ctx->out_buffer_mode = 0;
  ctx->multiple_decomp_dicts = 0;
  ctx->huffman_disable_flag = 0;
  ctx->max_block_size = 0;
}

// The zeroing wipes the whole record, so whatever must survive is written after it.
// BRISK_initStaticDecompressor stores static_size only once this has returned for that reason.
void init_context(BRISK_Decompressor* ctx, AllocatorHooks hooks) {
  // The record holds only plain data: zero it, then set what is not zero.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->allocator = hooks;
  ctx->dict_use = DictUse::none;
  ctx->stream_stage = StreamStage::idle;
  ctx->in_frame = 1;
  ctx->block_type = 3;
  ctx->entropy.huf_table[0] = kHufTableFreshDescriptor;
  // These four references point into the record itself. Copying its bytes elsewhere would leave
  // them aimed at the old place, which is why BRISK_copyDecompressor redirects them.
  ctx->ll_table_ref = &ctx->entropy.ll_table;
  ctx->of_table_ref = &ctx->entropy.of_table;
  ctx->ml_table_ref = &ctx->entropy.ml_table;
  ctx->huf_table_ref = ctx->entropy.huf_table;
  ctx->use_bmi2 = cpu_has_bmi2() ? 1 : 0;
  reset_parameters(ctx);
}

// Derives the full header length from the descriptor, the last byte of the prefix, so the whole
// prefix must be readable. For 0x41, the low bits give a 1-byte id, the top bits a 2-byte content
// size, and the clear bit 5 adds a window byte: prefix + 4. For 0x20 it is prefix + 1. The result
// is at least prefix + 1, so the step machine has at least one byte left to ask for after the
// prefix.
std::size_t header_size_from_prefix(const std::uint8_t* ip, FrameFormat format) {
  const std::size_t prefix = prefix_size(format);
  const std::uint8_t fhd = ip[prefix - 1];
  static constexpr std::size_t did[4] = {0, 1, 2, 4};
  static constexpr std::size_t fcs[4] = {0, 2, 4, 8};
  const bool single = (fhd >> 5) & 1;
  return prefix + (single ? 0 : 1) + did[fhd & 3] + fcs[fhd >> 6] + (single && (fhd >> 6) == 0 ? 1 : 0);
}

// Compares as integers because ordering pointers into different buffers has no defined result in
// C++. The end is exclusive, so an empty range contains nothing.
inline bool inside(const void* p, const void* begin, const void* end) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  return v >= reinterpret_cast<std::uintptr_t>(begin) && v < reinterpret_cast<std::uintptr_t>(end);
}

// The room from op to end. A null destination holds nothing, but the size
// the caller gave for it still decides between output too small for the
// block and a missing buffer, as in the buffer-less step.
inline std::size_t room(const std::uint8_t* op, const std::uint8_t* end, std::size_t capacity) {
  return op == nullptr ? capacity : static_cast<std::size_t>(end - op);
}

// Decodes one standard frame from *src (advanced past it) into dst.
std::size_t decode_frame(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const std::uint8_t** src,
                         std::size_t* remaining) {
  // Position and remaining length are worked on as local copies and written back only on success,
  // so a failed frame leaves the caller's cursor at the frame's start.
  const std::uint8_t* ip = *src;
  std::size_t rem = *remaining;
  // The shortest header, 6 or 2 bytes, plus one 3-byte block header: a frame needs at least 9
  // bytes in the standard format and 5 otherwise.
  const std::size_t smallest = (ctx->frame_format == FrameFormat::standard ? 6 : 2) + 3;
  if (rem < smallest) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::size_t header_size = header_size_from_prefix(ip, ctx->frame_format);
  // Repeats the test with the real header length, so that both the header parse and the first
  // block header stay within the input.
  if (rem < header_size + 3) {
    return BRISK_ERR(src_size_wrong);
  }
  BRISK_TRY(decode_frame_header(ctx, ip, header_size));
  ip += header_size;
  rem -= header_size;
  FrameHeader& fh = ctx->frame_header;
  // The caller's cap can lower the frame's own block limit but not raise it; 0 means no cap.
  if (ctx->max_block_size != 0) {
    fh.block_size_max = std::min<std::uint32_t>(fh.block_size_max, static_cast<std::uint32_t>(ctx->max_block_size));
  }
  auto* const ostart = static_cast<std::uint8_t*>(dst);
  std::uint8_t* op = ostart;
  std::uint8_t* const oend = dst == nullptr ? nullptr : ostart + capacity;
  for (;;) {
    BlockHeaderInfo bh;
    const std::size_t block = BRISK_getcBlockSize(ip, rem, &bh);
    BRISK_TRY(block);
    ip += 3;
    rem -= 3;
    // The body must lie wholly in the remaining input before any branch below reads from it.
    if (block > rem) {
      return BRISK_ERR(src_size_wrong);
    }
    // Decoding in place: output stops where this block's input begins.
    std::uint8_t* limit = oend;
    // If op is 100, the block's input starts at 400 and the buffer ends at 1000, the block may
    // write 300 bytes. Going further would overwrite input that has not been read yet.
    if (dst != nullptr && inside(ip, op, oend)) {
      limit = const_cast<std::uint8_t*>(ip);
    }
    std::size_t produced = 0;
    switch (bh.block_type) {
      case 2:
        // This loop tracks progress through op alone, so the count of bytes already produced is
        // refreshed before each compressed block is decoded.
        ctx->decoded_size = static_cast<std::uint64_t>(op - ostart);
        produced = BRISK_decompressBlock_internal(ctx, op, static_cast<std::size_t>(limit - op), ip, block, 0);
        break;
      case 0:
        if (block > fh.block_size_max) {
          return BRISK_ERR(data_corruption);
        }
        // Measured to the buffer's end rather than to limit. When decoding in place op is not past
        // ip, so copying block bytes cannot reach beyond this block's own input.
        if (block > room(op, oend, capacity)) {
          return BRISK_ERR(dst_size_too_small);
        }
        if (block > 0) {
          if (op == nullptr) {
            return BRISK_ERR(dst_buffer_null);
          }
          // Source and destination may overlap when decoding in place, which memcpy does not
          // allow.
          std::memmove(op, ip, block);
        }
        produced = block;
        break;
      default:
        // Both the one byte of content and what it regenerates must fit the
        // block limit (which is 0 in a frame declaring no content).
        if (bh.regenerated_size > fh.block_size_max || block > fh.block_size_max) {
          return BRISK_ERR(data_corruption);
        }
        if (bh.regenerated_size > room(op, limit, capacity)) {
          return BRISK_ERR(dst_size_too_small);
        }
        if (bh.regenerated_size > 0) {
          if (op == nullptr) {
            return BRISK_ERR(dst_buffer_null);
          }
          std::memset(op, ip[0], bh.regenerated_size);
        }
        produced = bh.regenerated_size;
        break;
    }
    // For a compressed block, produced may hold an error code. It has to be caught before the
    // value is used as a length below.
    BRISK_TRY(produced);
    // The checksum covers the regenerated bytes, so it is fed from op before op moves on.
    if (ctx->verify_checksum && produced > 0) {
      BRISK_XXH64_update(&ctx->checksum_state, op, produced);
    }
    if (produced > 0) {
      op += produced;
    }
    ip += block;
    rem -= block;
    if (bh.last_block) {
      break;
    }
  }
  const std::size_t total = static_cast<std::size_t>(op - ostart);
  // A frame that declares 1000 bytes but yields 999 is rejected; a frame that declares no size
  // skips the test.
  if (fh.frame_content_size != content_size_unknown && fh.frame_content_size != total) {
    return BRISK_ERR(data_corruption);
  }
  // Tests the frame's flag and not verify_checksum: with checking turned off, the four bytes must
  // still be present and stepped over, or the next frame would be read from the wrong place.
  if (fh.checksum_flag) {
    if (rem < 4) {
      return BRISK_ERR(checksum_mismatch);
    }
    if (!ctx->ignore_checksum &&
        static_cast<std::uint32_t>(BRISK_XXH64_digest(&ctx->checksum_state)) != load32(ip)) {
      return BRISK_ERR(checksum_mismatch);
    }
    ip += 4;
    rem -= 4;
  }
  *src = ip;
  *remaining = rem;
  return total;
}

}  // namespace

// Decodes frames back to back, joining their output at dst, and returns the total size. A non-null
// decomp_dict takes precedence over dict, which is then not looked at. Empty input gives 0, and a
// null src is accepted only with size 0.
std::size_t detail::decompress_multi_frame(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                           const void* src, std::size_t src_size, const void* dict,
                                           std::size_t dict_size, const DecompDict* decomp_dict) {
  const auto* ip = static_cast<const std::uint8_t*>(src);
  std::size_t rem = src == nullptr ? 0 : src_size;
  if (src == nullptr && src_size != 0) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::size_t prefix = prefix_size(ctx->frame_format);
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t total = 0;
  int frames = 0;
  while (rem >= prefix) {
    if (ctx->frame_format == FrameFormat::standard && rem >= 4 && is_skippable_magic(load32(ip))) {
      if (rem < 8) {
        return BRISK_ERR(src_size_wrong);
      }
      const std::uint32_t size = load32(ip + 4);
      // Adding the 8 header bytes to such a size would overflow 32 bits: 0xFFFFFFF8 + 8 is 2^32.
      // The largest accepted value, 0xFFFFFFF7, gives 0xFFFFFFFF, so the sums below fit even a
      // 32-bit size_t.
      if (size >= 0xFFFFFFF8u) {
        return BRISK_ERR(unsupported_frame_parameter);
      }
      if (8 + std::size_t{size} > rem) {
        return BRISK_ERR(src_size_wrong);
      }
      // A skippable frame yields no output and does not count in frames.
      ip += 8 + std::size_t{size};
      rem -= 8 + std::size_t{size};
      continue;
    }
    // With a set of DecompDicts, the frame's own id picks the dictionary
    // before it is attached, so content and tables match the id. The pick
    // serves this frame; the next one starts again from the call's own.
    const DecompDict* use = decomp_dict;
    if (use != nullptr) {
      FrameHeader peek;
      // A header that cannot be read here is not reported; decode_frame meets the same bytes and
      // returns the error.
      if (BRISK_getFrameHeader_advanced(&peek, ip, rem, ctx->frame_format) == 0) {
        if (const DecompDict* chosen = select_from_set(ctx, peek)) {
          use = chosen;
        }
      }
      begin_frame(ctx, use);
    } else {
      BRISK_TRY(begin_frame_using_dict(ctx, dict, dict_size));
    }
    // Has to follow the attach step. begin_frame clears the segment pointers, so running this
    // earlier would lose the segment opened at out.
    check_continuity(ctx, out, capacity);
    const std::size_t r = decode_frame(ctx, out, capacity, &ip, &rem);
    if (is_error(r)) {
      // Once a frame has been decoded, bytes that do not start another one are treated as a wrong
      // input length instead of an unknown format. The same bytes at the very start keep the
      // original error.
      if (r == BRISK_ERR(unknown_frame_descriptor) && frames > 0) {
        return BRISK_ERR(src_size_wrong);
      }
      return r;
    }
    if (r > 0) {
      out += r;
      capacity -= r;
    }
    total += r;
    ++frames;
  }
  // The loop stops when fewer bytes are left than a prefix takes. Leftovers such as 1 trailing
  // byte after a good frame make the whole call fail, although output has been written.
  if (rem != 0) {
    return BRISK_ERR(src_size_wrong);
  }
  return total;
}

// ---- lifecycle ---------------------------------------------------------------------

BRISK_Decompressor* BRISK_createDecompressor() { return BRISK_createDecompressor_advanced(AllocatorHooks{}); }

// The hooks used for this allocation are stored in the record, so BRISK_freeDecompressor can hand
// the memory back to the same allocator. Null is returned for invalid hooks as well as for failed
// allocation.
BRISK_Decompressor* BRISK_createDecompressor_advanced(AllocatorHooks hooks) {
  if (!hooks_valid(hooks)) {
    return nullptr;
  }
  void* memory = hooks_alloc(hooks, sizeof(BRISK_Decompressor));
  if (memory == nullptr) {
    return nullptr;
  }
  auto* ctx = static_cast<BRISK_Decompressor*>(memory);
  init_context(ctx, hooks);
  return ctx;
}

// Callers may place a context in any 8-byte aligned memory, so the record may
// not ask for more.
static_assert(alignof(BRISK_Decompressor) <= 8);

BRISK_Decompressor* BRISK_initStaticDecompressor(void* workspace, std::size_t size) {
  if (workspace == nullptr || (reinterpret_cast<std::uintptr_t>(workspace) & 7) != 0 ||
      size < sizeof(BRISK_Decompressor)) {
    return nullptr;
  }
  auto* ctx = static_cast<BRISK_Decompressor*>(workspace);
  init_context(ctx, AllocatorHooks{});
  // A non-zero static_size is what marks a context as static: freeing it is refused and so is
  // multiple_decomp_dicts. The size check above guarantees the value is not zero.
  ctx->static_size = size;
  return ctx;
}

// Null is accepted and does nothing. A static context is refused because its memory belongs to the
// caller.
std::size_t BRISK_freeDecompressor(BRISK_Decompressor* ctx) {
  if (ctx == nullptr) {
    return 0;
  }
  if (ctx->static_size != 0) {
    return BRISK_ERR(memory_allocation);
  }
  // Copied out first because the last call frees the record that holds the hooks. The record goes
  // last, since the calls before it still read pointers from it.
  const AllocatorHooks hooks = ctx->allocator;
  BRISK_freeDecompDict(ctx->local_decomp_dict);
  hooks_free(hooks, ctx->out_buffer);  // the streaming buffers' allocation
  dict_set_free(ctx);
  hooks_free(hooks, ctx);
  return 0;
}

void BRISK_copyDecompressor(BRISK_Decompressor* dst, const BRISK_Decompressor* src) {
  // What each context owns stays its own: the copy takes over neither the
  // source's dictionary nor its set, nor its allocator or static space.
  // The copy takes the source's frame state, which the caller may carry on
  // only when it is a frame the caller began and has not ended; the
  // dictionary given for the frames to come stays each context's own, as
  // does what the source's stream took for its frame. Whatever dst had
  // under way is over.
  end_session(dst);
  // These fields are saved because the block copy below overwrites them, and they are put back
  // straight after. Losing the owned pointers would leak dst's memory and make both contexts free
  // the same dictionary or set.
  DecompDict* const own_dict = dst->local_decomp_dict;
  const DecompDict* const own_active = dst->active_decomp_dict;
  const DictUse own_use = dst->dict_use;
  const int own_in_workspace = dst->local_in_workspace;
  DecompDictSet* const own_set = dst->decomp_dict_set;
  const AllocatorHooks own_hooks = dst->allocator;
  const std::size_t own_static = dst->static_size;
  const FrameRecord own_frame = dst->frame;
  // Copies every field declared before in_buffer, so the order of fields in the record matters
  // here. A new field that owns memory must either stand at or after in_buffer or join the fields
  // saved and restored around this call.
  std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), offsetof(BRISK_Decompressor, in_buffer));
  dst->local_decomp_dict = own_dict;
  dst->active_decomp_dict = own_active;
  dst->dict_use = own_use;
  dst->local_in_workspace = own_in_workspace;
  dst->decomp_dict_set = own_set;
  dst->allocator = own_hooks;
  dst->static_size = own_static;
  dst->frame = own_frame;
  if (own_static != 0) {
    dst->multiple_decomp_dicts = 0;  // refused on a static context
  }
  dst->stream_stage = StreamStage::idle;
  // A frame header fed in two steps is gathered here: a copy made between
  // them reads the first step's bytes from its own buffer.
  std::memcpy(dst->header_buffer, src->header_buffer, sizeof dst->header_buffer);
  // A source frame with no input left to ask for has ended, so it is not carried over. In that
  // case end_frame also clears the stage and input size that came with the block copy.
  if (src->frame.owner == FrameOwner::caller && src->next_input_size != 0) {
    dst->frame.owner = FrameOwner::caller;
  } else {
    end_frame(dst);
  }
  // References to the source's own tables designate the copy's tables.
  if (src->ll_table_ref == &src->entropy.ll_table) dst->ll_table_ref = &dst->entropy.ll_table;
  // A reference to some other table is kept as copied, so that table has to outlive the copy as
  // well. huf_table is an array and already yields its address.
  if (src->of_table_ref == &src->entropy.of_table) dst->of_table_ref = &dst->entropy.of_table;
  if (src->ml_table_ref == &src->entropy.ml_table) dst->ml_table_ref = &dst->entropy.ml_table;
  if (src->huf_table_ref == src->entropy.huf_table) dst->huf_table_ref = dst->entropy.huf_table;
}

std::size_t BRISK_sizeof_Decompressor(const BRISK_Decompressor* ctx) {
  if (ctx == nullptr) {
    return 0;
  }
  // Counts the context's own dictionary copy but not one it merely refers to through
  // active_decomp_dict.
  return sizeof *ctx + BRISK_sizeof_DecompDict(ctx->local_decomp_dict) + ctx->in_buffer_size + ctx->out_buffer_size;
}

// This is also the smallest workspace that BRISK_initStaticDecompressor accepts.
std::size_t BRISK_estimateDecompressorSize() { return sizeof(BRISK_Decompressor); }

// The scope works as two bits: 1 resets the session, 2 the parameters and dictionary, 3 both.
std::size_t BRISK_Decompressor_reset(BRISK_Decompressor* ctx, ResetScope scope) {
  const int s = static_cast<int>(scope);
  if (s < 1 || s > 3) {
    return BRISK_ERR(parameter_out_of_bound);
  }
  if (s & 1) {
    // The stream's frame is over; a frame the caller began goes on.
    if (ctx->frame.owner != FrameOwner::caller) {
      end_frame(ctx);
    }
    ctx->frame.dict_taken = 0;
    ctx->frame.dict = nullptr;
    ctx->frame.stream_failed = 0;
    ctx->stream_stage = StreamStage::idle;
    ctx->no_progress_count = 0;
    ctx->in_frame = 1;
  }
  if (s & 2) {
    // With scope 3 the session part has just made the stream idle, so this passes. With scope 2
    // alone in the middle of a stream it fails, and nothing has been changed.
    if (ctx->stream_stage != StreamStage::idle) {
      return BRISK_ERR(wrong_stage);
    }
    drop_dictionary(ctx);
    reset_parameters(ctx);
    // The set holds borrowed DecompDicts the caller may free after a reset.
    if (ctx->decomp_dict_set != nullptr) {
      dict_set_clear(ctx->decomp_dict_set);
    }
  }
  return 0;
}

// ---- parameters ----------------------------------------------------------------------

ParamBounds BRISK_dParam_getBounds(BRISK_dParam param) {
  // The first field is an error code, 0 for a known parameter. The setter relies on this to reject
  // unknown parameters before its own switch.
  switch (param) {
    case BRISK_dParam::window_log_max: return {0, 10, 31};
    case BRISK_dParam::frame_format:
    case BRISK_dParam::out_buffer_mode:
    case BRISK_dParam::ignore_checksum:
    case BRISK_dParam::multiple_decomp_dicts:
    case BRISK_dParam::huffman_disable_flag: return {0, 0, 1};
    case BRISK_dParam::max_block_size: return {0, 1024, 131072};
    default: return {BRISK_ERR(unsupported_parameter), 0, 0};
  }
}

std::size_t BRISK_Decompressor_setParameter(BRISK_Decompressor* ctx, BRISK_dParam param, int value) {
  if (ctx->stream_stage != StreamStage::idle) {
    return BRISK_ERR(wrong_stage);
  }
  const ParamBounds b = BRISK_dParam_getBounds(param);
  BRISK_TRY(b.error);
  // Negative values turn into very large unsigned ones: -1 becomes 4294967295 and fails the upper
  // bound.
  const auto v = static_cast<unsigned>(value);
  // For these two, 0 lies outside the published bounds but is accepted as a request for the
  // default: a window log of 27, or no block cap.
  const bool zero_allowed = param == BRISK_dParam::window_log_max || param == BRISK_dParam::max_block_size;
  if (!(zero_allowed && v == 0) && (v < static_cast<unsigned>(b.lower) || v > static_cast<unsigned>(b.upper))) {
    return BRISK_ERR(parameter_out_of_bound);
  }
  switch (param) {
    case BRISK_dParam::window_log_max: ctx->max_window_size = std::size_t{1} << (v == 0 ? 27 : v); break;
    case BRISK_dParam::frame_format: ctx->frame_format = static_cast<FrameFormat>(v); break;
    case BRISK_dParam::out_buffer_mode: ctx->out_buffer_mode = value; break;
    case BRISK_dParam::ignore_checksum: ctx->ignore_checksum = v; break;
    case BRISK_dParam::multiple_decomp_dicts:
      if (ctx->static_size != 0) {
        return BRISK_ERR(unsupported_parameter);
      }
      ctx->multiple_decomp_dicts = value;
      break;
    case BRISK_dParam::huffman_disable_flag: ctx->huffman_disable_flag = value; break;
    // Only max_block_size can arrive here, as the bounds lookup has already turned away unknown
    // parameters.
    default: ctx->max_block_size = value; break;
  }
  return 0;
}

std::size_t BRISK_Decompressor_getParameter(const BRISK_Decompressor* ctx, BRISK_dParam param, int* value) {
  switch (param) {
    // The limit is stored in bytes and reported as a logarithm rounded down. After
    // BRISK_Decompressor_setMaxWindowSize with 3000 this gives 11.
    case BRISK_dParam::window_log_max: *value = static_cast<int>(highbit64(ctx->max_window_size)); return 0;
    case BRISK_dParam::frame_format: *value = static_cast<int>(ctx->frame_format); return 0;
    case BRISK_dParam::out_buffer_mode: *value = ctx->out_buffer_mode; return 0;
    case BRISK_dParam::ignore_checksum: *value = static_cast<int>(ctx->ignore_checksum); return 0;
    case BRISK_dParam::multiple_decomp_dicts: *value = ctx->multiple_decomp_dicts; return 0;
    case BRISK_dParam::huffman_disable_flag: *value = ctx->huffman_disable_flag; return 0;
    case BRISK_dParam::max_block_size: *value = ctx->max_block_size; return 0;
    default: return BRISK_ERR(unsupported_parameter);
  }
}

std::size_t BRISK_Decompressor_setMaxWindowSize(BRISK_Decompressor* ctx, std::size_t max_window_size) {
  if (ctx->stream_stage != StreamStage::idle) {
    return BRISK_ERR(wrong_stage);
  }
  // Any byte count from 2^10 to 2^31 is accepted, not just powers of two; the range matches the
  // window log bounds of 10 to 31.
  if (max_window_size < 1024 || max_window_size > (std::size_t{1} << 31)) {
    return BRISK_ERR(parameter_out_of_bound);
  }
  ctx->max_window_size = max_window_size;
  return 0;
}

std::size_t BRISK_Decompressor_setFormat(BRISK_Decompressor* ctx, FrameFormat format) {
  return BRISK_Decompressor_setParameter(ctx, BRISK_dParam::frame_format, static_cast<int>(format));
}

// ---- one-shot ----------------------------------------------------------------------------

std::size_t BRISK_decompress(void* dst, std::size_t capacity, const void* src, std::size_t src_size) {
  BRISK_Decompressor* ctx = BRISK_createDecompressor();
  if (ctx == nullptr) {
    return BRISK_ERR(memory_allocation);
  }
  const std::size_t r = BRISK_decompressWithDecompressor(ctx, dst, capacity, src, src_size);
  BRISK_freeDecompressor(ctx);
  return r;
}

// A one-shot call ends whatever the context had under way, and its own
// frames are over when it returns, however it ends.
std::size_t BRISK_decompressWithDecompressor(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                             const void* src, std::size_t src_size) {
  end_session(ctx);
  // Fetching the dictionary consumes one meant for a single use, even if decoding then fails.
  const std::size_t r = decompress_multi_frame(ctx, dst, capacity, src, src_size, nullptr, 0, get_decomp_dict(ctx));
  end_frame(ctx);
  return r;
}

std::size_t BRISK_decompress_usingDict(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                       std::size_t src_size, const void* dict, std::size_t dict_size) {
  end_session(ctx);
  // The null DecompDict makes every frame attach dict afresh. The context's own dictionary is
  // neither used nor consumed.
  const std::size_t r = decompress_multi_frame(ctx, dst, capacity, src, src_size, dict, dict_size, nullptr);
  end_frame(ctx);
  return r;
}

std::size_t BRISK_decompress_usingDecompDict(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                             const void* src, std::size_t src_size,
                                             const DecompDict* decomp_dict) {
  end_session(ctx);
  const std::size_t r = decompress_multi_frame(ctx, dst, capacity, src, src_size, nullptr, 0, decomp_dict);
  end_frame(ctx);
  return r;
}

// ---- buffer-less -------------------------------------------------------------------------

std::size_t BRISK_decompressBegin(BRISK_Decompressor* ctx) {
  end_session(ctx);
  begin_frame(ctx, nullptr);
  // Set last because end_session clears the owner. This value is what lets
  // BRISK_decompressContinue, BRISK_decompressBlock and BRISK_insertBlock run.
  ctx->frame.owner = FrameOwner::caller;
  return 0;
}

// Resets what one frame could pass on to the next: segments, tables, repeat offsets, dictionary id
// and stage. The caller's parameters stay, and frame_format decides how many bytes are asked for
// first.
void detail::begin_frame(BRISK_Decompressor* ctx, const DecompDict* dd) {
  if (dd != nullptr) {
    const auto* end = static_cast<const std::uint8_t*>(dd->dict_content) + dd->dict_size;
    // Compares the dictionary's end with where the last previous segment ended, a hint that the
    // same dictionary was in use. It must run before previous_segment_end is cleared below.
    ctx->decomp_dict_cold = end != ctx->previous_segment_end ? 1 : 0;
  }
  ctx->next_input_size = prefix_size(ctx->frame_format);
  ctx->stage = DecodeStage::awaiting_header_prefix;
  ctx->decoded_size = 0;
  ctx->history_end = nullptr;
  ctx->segment_start = nullptr;
  ctx->virtual_base = nullptr;
  ctx->previous_segment_end = nullptr;
  ctx->entropy.huf_table[0] = kHufTableFreshDescriptor;
  ctx->literal_entropy_ready = 0;
  ctx->sequence_entropy_ready = 0;
  ctx->dict_id = 0;
  ctx->block_type = 3;
  ctx->in_frame = 1;
  ctx->entropy.rep[0] = 1;
  ctx->entropy.rep[1] = 4;
  ctx->entropy.rep[2] = 8;
  ctx->ll_table_ref = &ctx->entropy.ll_table;
  ctx->of_table_ref = &ctx->entropy.of_table;
  ctx->ml_table_ref = &ctx->entropy.ml_table;
  ctx->huf_table_ref = ctx->entropy.huf_table;
  // Comes last, since the resets above would otherwise overwrite what the dictionary installs.
  if (dd != nullptr) {
    BRISK_copyDecompDictParameters(ctx, dd);
  }
}

// Only a frame the caller began is the caller's to feed: any other wants
// nothing.
std::size_t BRISK_nextSrcSizeToDecompress(const BRISK_Decompressor* ctx) {
  return ctx->frame.owner == FrameOwner::caller ? ctx->next_input_size : 0;
}

InputType BRISK_nextInputType(const BRISK_Decompressor* ctx) {
  if (ctx->frame.owner != FrameOwner::caller) {
    return InputType::frame_header;
  }
  switch (ctx->stage) {
    case DecodeStage::awaiting_header_prefix:
    case DecodeStage::awaiting_header_rest: return InputType::frame_header;
    case DecodeStage::awaiting_block_header: return InputType::block_header;
    case DecodeStage::awaiting_block: return InputType::block;
    case DecodeStage::awaiting_last_block: return InputType::last_block;
    case DecodeStage::awaiting_checksum: return InputType::checksum;
    // Takes in both awaiting_skippable_header and skipping_frame.
    default: return InputType::skippable_frame;
  }
}

namespace {

// After the last block: the size check, then the checksum or the frame's end.
std::size_t finish_frame(BRISK_Decompressor* ctx) {
  const FrameHeader& fh = ctx->frame_header;
  if (fh.frame_content_size != content_size_unknown && fh.frame_content_size != ctx->decoded_size) {
    return BRISK_ERR(data_corruption);
  }
  if (fh.checksum_flag) {
    ctx->stage = DecodeStage::awaiting_checksum;
    ctx->next_input_size = 4;
  } else {
    ctx->stage = DecodeStage::awaiting_header_prefix;
    // Asking for 0 bytes is the sign that the frame is complete; BRISK_decompressContinue then
    // calls end_frame.
    ctx->next_input_size = 0;
  }
  return 0;
}

}  // namespace

namespace {

// The size a step must have: next_input_size, or for Raw_Block content
// anything from 1 to it.
std::size_t expected_step_size(const BRISK_Decompressor* ctx, std::size_t src_size) {
  const bool in_block = ctx->stage == DecodeStage::awaiting_block || ctx->stage == DecodeStage::awaiting_last_block;
  if (in_block && ctx->block_type == 0) {
    // With 500 raw bytes outstanding, a step of 200 is matched as it is, while 0 is answered with
    // 1 and 600 with 500, so the caller's comparison rejects both. The inner max keeps the upper
    // bound from falling below 1, as std::clamp requires ordered bounds.
    return std::clamp<std::size_t>(src_size, 1, std::max<std::size_t>(ctx->next_input_size, 1));
  }
  return ctx->next_input_size;
}

}  // namespace

// The caller's step: only on a frame the caller began that still wants
// input. A step of the wrong size changes nothing and may be tried again;
// any other failure ends the frame.
std::size_t BRISK_decompressContinue(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                     std::size_t src_size) {
  if (ctx->frame.owner != FrameOwner::caller || ctx->next_input_size == 0) {
    return BRISK_ERR(wrong_stage);
  }
  if (src_size != expected_step_size(ctx, src_size)) {
    return BRISK_ERR(src_size_wrong);
  }
  const std::size_t r = continue_step(ctx, dst, capacity, src, src_size);
  if (is_error(r) || ctx->next_input_size == 0) {
    end_frame(ctx);
  }
  return r;
}

// Each call consumes one piece of the frame, then sets the stage and next_input_size for the
// following one. A standard frame goes through prefix, rest of header, then 3-byte block headers
// alternating with bodies, and finally 4 checksum bytes if present. The result is the number of
// bytes written to dst, which is 0 for every step but a block body.
std::size_t detail::continue_step(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                  std::size_t src_size) {
  if (src_size != expected_step_size(ctx, src_size)) {
    return BRISK_ERR(src_size_wrong);
  }
  check_continuity(ctx, dst, capacity);
  const auto* in = static_cast<const std::uint8_t*>(src);
  switch (ctx->stage) {
    case DecodeStage::awaiting_header_prefix:
      if (ctx->frame_format == FrameFormat::standard && is_skippable_magic(load32(in))) {
        std::memcpy(ctx->header_buffer, in, src_size);
        // A skippable frame's header is 8 bytes, so this asks for whatever the prefix did not
        // cover.
        ctx->next_input_size = 8 - src_size;
        ctx->stage = DecodeStage::awaiting_skippable_header;
        return 0;
      }
      ctx->header_size = header_size_from_prefix(in, ctx->frame_format);
      std::memcpy(ctx->header_buffer, in, src_size);
      ctx->next_input_size = ctx->header_size - src_size;
      ctx->stage = DecodeStage::awaiting_header_rest;
      return 0;
    case DecodeStage::awaiting_header_rest:
      // The offset equals the prefix length, so the rest lands right behind it: for a 9-byte
      // header with 4 bytes outstanding, it is written at 5.
      std::memcpy(ctx->header_buffer + ctx->header_size - src_size, in, src_size);
      BRISK_TRY(decode_frame_header(ctx, ctx->header_buffer, ctx->header_size));
      ctx->next_input_size = 3;
      ctx->stage = DecodeStage::awaiting_block_header;
      return 0;
    case DecodeStage::awaiting_block_header: {
      BlockHeaderInfo bh;
      const std::size_t block = BRISK_getcBlockSize(in, 3, &bh);
      BRISK_TRY(block);
      if (block > ctx->frame_header.block_size_max) {
        return BRISK_ERR(data_corruption);
      }
      ctx->block_type = bh.block_type;
      ctx->rle_block_size = bh.regenerated_size;
      // An empty block gets no body step. Asking for 0 bytes would be taken as the end of the
      // frame, so the machine goes straight to the next header or to finish_frame.
      if (block > 0) {
        ctx->stage = bh.last_block ? DecodeStage::awaiting_last_block : DecodeStage::awaiting_block;
        ctx->next_input_size = block;
        return 0;
      }
      if (bh.last_block) {
        return finish_frame(ctx);
      }
      ctx->next_input_size = 3;
      return 0;
    }
    case DecodeStage::awaiting_block:
    case DecodeStage::awaiting_last_block: {
      std::size_t produced = 0;
      switch (ctx->block_type) {
        case 0:
          if (src_size > capacity) {
            return BRISK_ERR(dst_size_too_small);
          }
          if (dst == nullptr) {
            return BRISK_ERR(dst_buffer_null);
          }
          std::memmove(dst, in, src_size);
          produced = src_size;
          // Raw content may come in several pieces, so only what was given is subtracted; the
          // other block types are consumed whole.
          ctx->next_input_size -= src_size;
          break;
        case 1:
          if (ctx->rle_block_size > capacity) {
            return BRISK_ERR(dst_size_too_small);
          }
          if (ctx->rle_block_size > 0) {
            if (dst == nullptr) {
              return BRISK_ERR(dst_buffer_null);
            }
            std::memset(dst, in[0], ctx->rle_block_size);
          }
          produced = ctx->rle_block_size;
          ctx->next_input_size = 0;
          break;
        case 2:
          produced = BRISK_decompressBlock_internal(ctx, dst, capacity, in, src_size, 1);
          BRISK_TRY(produced);
          ctx->next_input_size = 0;
          break;
        default:
          return BRISK_ERR(data_corruption);
      }
      // For a run-length block the header step compared only its single stored byte with the
      // limit, so the regenerated size is checked here.
      if (produced > ctx->frame_header.block_size_max) {
        return BRISK_ERR(data_corruption);
      }
      ctx->decoded_size += produced;
      if (ctx->verify_checksum && produced > 0) {
        BRISK_XXH64_update(&ctx->checksum_state, dst, produced);
      }
      if (produced > 0) {
        // Lets the next step continue this segment if its dst follows directly on these bytes.
        ctx->history_end = static_cast<const std::uint8_t*>(dst) + produced;
      }
      // Part of a raw block is still to come, so the stage stays as it is.
      if (ctx->next_input_size > 0) {
        return produced;
      }
      if (ctx->stage == DecodeStage::awaiting_last_block) {
        BRISK_TRY(finish_frame(ctx));
      } else {
        ctx->stage = DecodeStage::awaiting_block_header;
        ctx->next_input_size = 3;
      }
      return produced;
    }
    case DecodeStage::awaiting_checksum:
      // The step takes the four bytes even when checking is turned off.
      if (ctx->verify_checksum &&
          static_cast<std::uint32_t>(BRISK_XXH64_digest(&ctx->checksum_state)) != load32(in)) {
        return BRISK_ERR(checksum_mismatch);
      }
      ctx->next_input_size = 0;
      ctx->stage = DecodeStage::awaiting_header_prefix;
      return 0;
    case DecodeStage::awaiting_skippable_header:
      std::memcpy(ctx->header_buffer + 8 - src_size, in, src_size);
      // The content length sits in the second four bytes of the gathered header. If it is 0,
      // BRISK_decompressContinue ends the frame at once. Otherwise the content must arrive in a
      // single step of exactly that size; its bytes are not read.
      ctx->next_input_size = load32(ctx->header_buffer + 4);
      ctx->stage = DecodeStage::skipping_frame;
      return 0;
    case DecodeStage::skipping_frame:
      ctx->next_input_size = 0;
      ctx->stage = DecodeStage::awaiting_header_prefix;
      return 0;
    default:
      return BRISK_ERR(generic);
  }
}

// Blocks the caller places itself belong to a frame it began; a failed
// block ends that frame.
std::size_t BRISK_decompressBlock(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                  std::size_t src_size) {
  if (ctx->frame.owner != FrameOwner::caller) {
    return BRISK_ERR(wrong_stage);
  }
  ctx->in_frame = 0;
  check_continuity(ctx, dst, capacity);
  const std::size_t r = BRISK_decompressBlock_internal(ctx, dst, capacity, src, src_size, 0);
  if (is_error(r)) {
    end_frame(ctx);
    return r;
  }
  // The next block may refer back to this output, so history has to include it before another
  // call.
  ctx->history_end = static_cast<const std::uint8_t*>(dst) + r;
  return r;
}

std::size_t BRISK_insertBlock(BRISK_Decompressor* ctx, const void* block_start, std::size_t block_size) {
  if (ctx->frame.owner != FrameOwner::caller) {
    return BRISK_ERR(wrong_stage);
  }
  // Adds a block the caller already holds in plain form to the history, so later blocks can refer
  // to it. The bytes are not copied, just pointed at, so they must stay in place and unchanged
  // while the frame goes on.
  check_continuity(ctx, block_start, block_size);
  ctx->history_end = static_cast<const std::uint8_t*>(block_start) + block_size;
  return block_size;
}

}  // namespace brisk
