// Streaming decompression over the buffer-less step machine.
#include <algorithm>

#include "decode/context.h"

namespace brisk {

using namespace detail;

namespace {

constexpr std::size_t kNoProgressLimit = 16;
constexpr std::size_t kOversizeFactor = 3;
constexpr std::size_t kOversizeDuration = 128;

std::size_t step_size(const BRISK_Decompressor* ctx, std::size_t available) {
  const bool raw = (ctx->stage == DecodeStage::awaiting_block || ctx->stage == DecodeStage::awaiting_last_block) &&
                   ctx->block_type == 0;
  if (!raw) {
    return ctx->next_input_size;
  }
  return std::clamp<std::size_t>(available, 1, ctx->next_input_size);
}

// The room to decode the frame's last block with straight into the
// caller's output at op, or 0 when it goes through the window buffer. No
// later block reads the last one as history, so it may land there when its
// whole output fits and it fails, if corrupt, as it would in the window
// buffer: a compressed block gets the same room (its own limit when the
// buffer has more, else the buffer's rest), raw and RLE content must fit
// both.
std::size_t direct_room(const BRISK_Decompressor* ctx, const std::uint8_t* src, std::size_t n,
                        const std::uint8_t* op, const std::uint8_t* oend) {
  if (ctx->stage != DecodeStage::awaiting_last_block || op == nullptr) {
    return 0;
  }
  const auto room = static_cast<std::size_t>(oend - op);
  const std::size_t buffered = ctx->out_buffer_size - ctx->out_start;
  const std::size_t limit = ctx->frame_header.block_size_max;
  std::size_t capacity = 0;
  switch (ctx->block_type) {
    case 0:
      capacity = n <= std::min(room, buffered) ? room : 0;
      break;
    case 1:
      capacity = ctx->rle_block_size <= std::min({room, buffered, limit}) ? room : 0;
      break;
    default:
      if (buffered > limit) {
        capacity = room > limit ? room : 0;
      } else {
        capacity = room >= buffered ? buffered : 0;
      }
      break;
  }
  // The caller's input may share memory with its output; such a block is
  // left to the window buffer.
  const auto in = reinterpret_cast<std::uintptr_t>(src);
  const auto out = reinterpret_cast<std::uintptr_t>(op);
  if (capacity != 0 && in < out + capacity && out < in + n) {
    return 0;
  }
  return capacity;
}

// Moves the history's end to `at`, where the next output goes, keeping all
// of the history reachable: an empty current segment moves there whole; a
// segment with nothing before it becomes the previous one. A segment that
// follows older history (a dictionary, or the window buffer's wrapped part)
// cannot: false.
bool continue_history_at(BRISK_Decompressor* ctx, std::uint8_t* at) {
  if (ctx->history_end == at) {
    return true;
  }
  if (ctx->history_end == ctx->segment_start) {
    const std::uintptr_t older =
        reinterpret_cast<std::uintptr_t>(ctx->segment_start) - reinterpret_cast<std::uintptr_t>(ctx->virtual_base);
    ctx->virtual_base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(at) - older);
    ctx->segment_start = at;
    ctx->history_end = at;
    return true;
  }
  if (ctx->virtual_base == ctx->segment_start) {
    start_segment(ctx, at);
    return true;
  }
  return false;
}

// Runs one step on `n` bytes at `src`; *op advances in stable output mode
// and when the frame's last block is decoded straight into the output.
std::size_t run_step(BRISK_Decompressor* ctx, const void* src, std::size_t n, std::uint8_t** op,
                     std::uint8_t* oend) {
  const bool skip = ctx->stage == DecodeStage::skipping_frame;
  if (ctx->out_buffer_mode == 0) {
    const std::size_t direct = direct_room(ctx, static_cast<const std::uint8_t*>(src), n, *op, oend);
    if (direct != 0 && continue_history_at(ctx, *op)) {
      const std::size_t r = BRISK_decompressContinue(ctx, *op, direct, src, n);
      BRISK_TRY(r);
      *op += r;
      ctx->stream_stage = StreamStage::reading_input;
      return 0;
    }
    std::uint8_t* at = ctx->out_buffer == nullptr ? nullptr : ctx->out_buffer + ctx->out_start;
    const std::size_t room = skip ? 0 : ctx->out_buffer_size - ctx->out_start;
    // What lands in the window buffer is added to the checksum as it is
    // copied out (see the flush), while it is still in cache from that
    // copy's loads, instead of in a pass of its own here. Every byte there
    // is copied out, in order, before the checksum is read.
    const std::uint32_t verify = ctx->verify_checksum;
    if (ctx->stage == DecodeStage::awaiting_block || ctx->stage == DecodeStage::awaiting_last_block) {
      ctx->verify_checksum = 0;
    }
    const std::size_t r = BRISK_decompressContinue(ctx, at, room, src, n);
    ctx->verify_checksum = verify;
    BRISK_TRY(r);
    if (r == 0 && !skip) {
      ctx->stream_stage = StreamStage::reading_input;
    } else {
      ctx->out_end = ctx->out_start + r;
      ctx->stream_stage = StreamStage::flushing_buffer;
    }
    return 0;
  }
  const std::size_t room = skip || *op == nullptr ? 0 : static_cast<std::size_t>(oend - *op);
  const std::size_t r = BRISK_decompressContinue(ctx, *op, room, src, n);
  BRISK_TRY(r);
  if (r > 0) {
    *op += r;
  }
  ctx->stream_stage = StreamStage::reading_input;
  return 0;
}

std::size_t needed_out(std::uint64_t window, std::size_t block, std::uint64_t content) {
  const std::uint64_t b = std::min<std::uint64_t>({window, block, BRISK_BLOCKSIZE_MAX});
  const std::uint64_t need = window + 2 * b + 64;
  return static_cast<std::size_t>(std::min<std::uint64_t>(content, need));
}

// Sizes (and if needed replaces) the streaming buffers for the frame.
std::size_t prepare_buffers(BRISK_Decompressor* ctx) {
  const FrameHeader& fh = ctx->frame_header;
  const std::size_t need_in = std::max<std::size_t>(fh.block_size_max, 4);
  const std::size_t need_out =
      ctx->out_buffer_mode == 1 ? 0 : needed_out(fh.window_size, fh.block_size_max, fh.frame_content_size);
  const std::size_t have = ctx->in_buffer_size + ctx->out_buffer_size;
  if (have >= kOversizeFactor * (need_in + need_out)) {
    ctx->oversized_count++;
  } else {
    ctx->oversized_count = 0;
  }
  if (ctx->in_buffer_size >= need_in && ctx->out_buffer_size >= need_out &&
      ctx->oversized_count < kOversizeDuration) {
    return 0;
  }
  const std::size_t total = need_in + need_out;
  // The window buffer comes first and the input buffer right after it, so
  // that a copy out of history that has wrapped to the window buffer's end
  // may read a little past it (see the decoder's previous_readable_end).
  // The window buffer's start is the allocation's.
  std::uint8_t* base;
  if (ctx->static_size != 0) {
    if (total > ctx->static_size - sizeof(BRISK_Decompressor)) {
      return BRISK_ERR(memory_allocation);
    }
    base = reinterpret_cast<std::uint8_t*>(ctx) + sizeof(BRISK_Decompressor);
  } else {
    hooks_free(ctx->allocator, ctx->out_buffer);
    ctx->in_buffer = nullptr;
    ctx->in_buffer_size = 0;
    ctx->out_buffer = nullptr;
    ctx->out_buffer_size = 0;
    base = static_cast<std::uint8_t*>(hooks_alloc(ctx->allocator, total));
    if (base == nullptr) {
      return BRISK_ERR(memory_allocation);
    }
  }
  ctx->out_buffer = base;
  ctx->out_buffer_size = need_out;
  ctx->in_buffer = base + need_out;
  ctx->in_buffer_size = need_in;
  return 0;
}

}  // namespace

BRISK_DecompStream* BRISK_createDecompStream() { return BRISK_createDecompressor(); }
BRISK_DecompStream* BRISK_createDecompStream_advanced(AllocatorHooks hooks) {
  return BRISK_createDecompressor_advanced(hooks);
}
BRISK_DecompStream* BRISK_initStaticDecompStream(void* workspace, std::size_t size) {
  return BRISK_initStaticDecompressor(workspace, size);
}
std::size_t BRISK_freeDecompStream(BRISK_DecompStream* ctx) { return BRISK_freeDecompressor(ctx); }
std::size_t BRISK_sizeof_DecompStream(const BRISK_DecompStream* ctx) { return BRISK_sizeof_Decompressor(ctx); }

std::size_t BRISK_resetDecompStream(BRISK_DecompStream* ctx) {
  BRISK_Decompressor_reset(ctx, ResetScope::session_only);
  return prefix_size(ctx->frame_format);
}

std::size_t BRISK_initDecompStream(BRISK_DecompStream* ctx) {
  BRISK_Decompressor_reset(ctx, ResetScope::session_only);
  BRISK_Decompressor_refDecompDict(ctx, nullptr);
  return prefix_size(ctx->frame_format);
}

std::size_t BRISK_initDecompStream_usingDict(BRISK_DecompStream* ctx, const void* dict, std::size_t dict_size) {
  BRISK_Decompressor_reset(ctx, ResetScope::session_only);
  BRISK_TRY(BRISK_Decompressor_loadDictionary(ctx, dict, dict_size));
  return prefix_size(ctx->frame_format);
}

std::size_t BRISK_initDecompStream_usingDecompDict(BRISK_DecompStream* ctx, const DecompDict* decomp_dict) {
  BRISK_Decompressor_reset(ctx, ResetScope::session_only);
  BRISK_TRY(BRISK_Decompressor_refDecompDict(ctx, decomp_dict));
  return prefix_size(ctx->frame_format);
}

std::size_t BRISK_DecompStreamInSize() { return BRISK_BLOCKSIZE_MAX + 3; }
std::size_t BRISK_DecompStreamOutSize() { return BRISK_BLOCKSIZE_MAX; }

std::size_t BRISK_decodingBufferSize_min(std::uint64_t window_size, std::uint64_t content_size) {
  const std::uint64_t block = std::min<std::uint64_t>(window_size, BRISK_BLOCKSIZE_MAX);
  return static_cast<std::size_t>(std::min<std::uint64_t>(content_size, window_size + 2 * block + 64));
}

std::size_t BRISK_estimateDecompStreamSize(std::size_t window_size) {
  return sizeof(BRISK_Decompressor) + std::min<std::size_t>(window_size, BRISK_BLOCKSIZE_MAX) +
         BRISK_decodingBufferSize_min(window_size, content_size_unknown);
}

std::size_t BRISK_estimateDecompStreamSize_fromFrame(const void* src, std::size_t src_size) {
  FrameHeader h;
  const std::size_t r = BRISK_getFrameHeader(&h, src, src_size);
  BRISK_TRY(r);
  if (r > 0) {
    return BRISK_ERR(src_size_wrong);
  }
  if (h.window_size > (std::uint64_t{1} << 31)) {
    return BRISK_ERR(frame_requires_too_much_memory);
  }
  return BRISK_estimateDecompStreamSize(static_cast<std::size_t>(h.window_size));
}

std::size_t BRISK_decompressStream(BRISK_DecompStream* ctx, OutBuffer* output, InBuffer* input) {
  if (input->pos > input->size) {
    return BRISK_ERR(src_size_wrong);
  }
  if (output->pos > output->size) {
    return BRISK_ERR(dst_size_too_small);
  }
  if (ctx->out_buffer_mode == 1 && ctx->stream_stage != StreamStage::idle) {
    const OutBuffer& e = ctx->expected_out_buffer;
    if (e.dst != output->dst || e.size != output->size || e.pos != output->pos) {
      return BRISK_ERR(dst_buffer_wrong);
    }
  }
  const auto* const src = static_cast<const std::uint8_t*>(input->src);
  const std::uint8_t* const istart = src == nullptr ? nullptr : src + input->pos;
  const std::uint8_t* const iend = src == nullptr ? nullptr : src + input->size;
  const std::uint8_t* ip = istart;
  auto* const dst = static_cast<std::uint8_t*>(output->dst);
  std::uint8_t* const ostart = dst == nullptr ? nullptr : dst + output->pos;
  std::uint8_t* const oend = dst == nullptr ? nullptr : dst + output->size;
  std::uint8_t* op = ostart;
  const bool standard = ctx->frame_format == FrameFormat::standard;

  bool more = true;
  while (more) {
    switch (ctx->stream_stage) {
      case StreamStage::idle:
        ctx->stream_stage = StreamStage::reading_header;
        ctx->header_loaded = 0;
        ctx->in_pos = 0;
        ctx->out_start = 0;
        ctx->out_end = 0;
        ctx->held_back_byte = 0;
        ctx->expected_out_buffer = *output;
        [[fallthrough]];
      case StreamStage::reading_header: {
        std::size_t h = BRISK_getFrameHeader_advanced(&ctx->frame_header, ctx->header_buffer, ctx->header_loaded,
                                                      ctx->frame_format);
        if (h == 0) {
          select_from_set(ctx, ctx->frame_header);
        }
        BRISK_TRY(h);
        if (h != 0) {
          const std::size_t want = h - ctx->header_loaded;
          const std::size_t have = static_cast<std::size_t>(iend - ip);
          if (have < want) {
            if (have > 0) {
              std::memcpy(ctx->header_buffer + ctx->header_loaded, ip, have);
              ctx->header_loaded += have;
            }
            input->pos = input->size;
            h = BRISK_getFrameHeader_advanced(&ctx->frame_header, ctx->header_buffer, ctx->header_loaded,
                                              ctx->frame_format);
            BRISK_TRY(h);
            const std::size_t least = standard ? 6 : 2;
            return std::max(least, h) - ctx->header_loaded + 3;
          }
          std::memcpy(ctx->header_buffer + ctx->header_loaded, ip, want);
          ctx->header_loaded += want;
          ip += want;
          break;
        }
        const FrameHeader& fh = ctx->frame_header;
        if (fh.frame_type == FrameKind::standard && fh.frame_content_size != content_size_unknown && op != nullptr &&
            static_cast<std::uint64_t>(oend - op) >= fh.frame_content_size) {
          // The whole frame arrived in this call: decode it straight into
          // the caller's output.
          const FrameSizeInfo info =
              BRISK_findFrameSizeInfo(istart, static_cast<std::size_t>(iend - istart), ctx->frame_format);
          if (!is_error(info.compressed_size) && info.compressed_size <= static_cast<std::size_t>(iend - istart)) {
            const std::size_t r = BRISK_decompress_usingDecompDict(ctx, op, static_cast<std::size_t>(oend - op),
                                                                   istart, info.compressed_size,
                                                                   get_decomp_dict(ctx));
            BRISK_TRY(r);
            ip = istart + info.compressed_size;
            op += r;
            ctx->next_input_size = 0;
            ctx->stream_stage = StreamStage::idle;
            more = false;
            break;
          }
        }
        const std::size_t room = op == nullptr ? 0 : static_cast<std::size_t>(oend - op);
        if (ctx->out_buffer_mode == 1 && fh.frame_type == FrameKind::standard &&
            fh.frame_content_size != content_size_unknown && fh.frame_content_size > room) {
          return BRISK_ERR(dst_size_too_small);
        }
        BRISK_decompressBegin_usingDecompDict(ctx, get_decomp_dict(ctx));
        if (standard && is_skippable_magic(load32(ctx->header_buffer))) {
          ctx->next_input_size = load32(ctx->header_buffer + 4);
          ctx->stage = DecodeStage::skipping_frame;
        } else {
          BRISK_TRY(decode_frame_header(ctx, ctx->header_buffer, ctx->header_loaded));
          ctx->next_input_size = 3;
          ctx->stage = DecodeStage::awaiting_block_header;
        }
        FrameHeader& f = ctx->frame_header;
        f.window_size = std::max<std::uint64_t>(f.window_size, 1024);
        if (f.window_size > ctx->max_window_size) {
          return BRISK_ERR(frame_requires_too_much_memory);
        }
        if (ctx->max_block_size != 0) {
          f.block_size_max = std::min<std::uint32_t>(f.block_size_max, static_cast<std::uint32_t>(ctx->max_block_size));
        }
        BRISK_TRY(prepare_buffers(ctx));
        ctx->stream_stage = StreamStage::reading_input;
        break;
      }
      case StreamStage::reading_input: {
        const std::size_t available = static_cast<std::size_t>(iend - ip);
        const std::size_t step = step_size(ctx, available);
        if (step == 0) {
          ctx->stream_stage = StreamStage::idle;
          more = false;
          break;
        }
        if (available >= step) {
          BRISK_TRY(run_step(ctx, ip, step, &op, oend));
          ip += step;
          break;
        }
        if (available == 0) {
          more = false;
          break;
        }
        ctx->stream_stage = StreamStage::buffering_input;
        break;
      }
      case StreamStage::buffering_input: {
        const std::size_t want = ctx->next_input_size - ctx->in_pos;
        const std::size_t available = static_cast<std::size_t>(iend - ip);
        std::size_t loaded;
        if (ctx->stage == DecodeStage::skipping_frame) {
          loaded = std::min(want, available);
        } else {
          if (want > ctx->in_buffer_size - ctx->in_pos) {
            return BRISK_ERR(data_corruption);
          }
          loaded = std::min(want, available);
          if (loaded > 0) {
            std::memcpy(ctx->in_buffer + ctx->in_pos, ip, loaded);
          }
        }
        ip += loaded;
        ctx->in_pos += loaded;
        if (loaded < want) {
          more = false;
          break;
        }
        ctx->in_pos = 0;
        BRISK_TRY(run_step(ctx, ctx->in_buffer, ctx->next_input_size, &op, oend));
        break;
      }
      case StreamStage::flushing_buffer: {
        const std::size_t pending = ctx->out_end - ctx->out_start;
        const std::size_t room = op == nullptr ? 0 : static_cast<std::size_t>(oend - op);
        const std::size_t n = std::min(pending, room);
        if (n > 0) {
          if (ctx->verify_checksum) {
            xxh64_update_copy(&ctx->checksum_state, op, ctx->out_buffer + ctx->out_start, n);
          } else {
            std::memcpy(op, ctx->out_buffer + ctx->out_start, n);
          }
          op += n;
        }
        ctx->out_start += n;
        if (n == pending) {
          ctx->stream_stage = StreamStage::reading_input;
          const FrameHeader& fh = ctx->frame_header;
          if (ctx->out_buffer_size < fh.frame_content_size &&
              ctx->out_start + fh.block_size_max > ctx->out_buffer_size) {
            ctx->out_start = 0;
            ctx->out_end = 0;
          }
          break;
        }
        more = false;
        break;
      }
      default:
        return BRISK_ERR(generic);
    }
  }

  input->pos = static_cast<std::size_t>(ip - src);
  output->pos = op == nullptr ? output->pos : static_cast<std::size_t>(op - dst);
  ctx->expected_out_buffer = *output;
  if (ip == istart && op == ostart) {
    ctx->no_progress_count++;
    if (static_cast<std::size_t>(ctx->no_progress_count) >= kNoProgressLimit) {
      if (oend == ostart) {
        return BRISK_ERR(no_progress_dst_full);
      }
      if (iend == istart) {
        return BRISK_ERR(no_progress_input_empty);
      }
    }
  } else {
    ctx->no_progress_count = 0;
  }
  if (ctx->next_input_size == 0) {
    if (ctx->out_start == ctx->out_end) {
      if (ctx->held_back_byte) {
        if (input->pos >= input->size) {
          ctx->stream_stage = StreamStage::reading_input;
          return 1;
        }
        input->pos++;
      }
      return 0;
    }
    if (!ctx->held_back_byte && input->pos > 0) {
      input->pos--;
      ctx->held_back_byte = 1;
    }
    return 1;
  }
  std::size_t hint = ctx->next_input_size - ctx->in_pos;
  if (ctx->stage == DecodeStage::awaiting_block) {
    hint += 3;
  }
  return hint;
}

std::size_t BRISK_decompressStream_simpleArgs(BRISK_DecompStream* ctx, void* dst, std::size_t dst_capacity,
                                              std::size_t* dst_pos, const void* src, std::size_t src_size,
                                              std::size_t* src_pos) {
  OutBuffer out{dst, dst_capacity, *dst_pos};
  InBuffer in{src, src_size, *src_pos};
  const std::size_t r = BRISK_decompressStream(ctx, &out, &in);
  *dst_pos = out.pos;
  *src_pos = in.pos;
  return r;
}

}  // namespace brisk
