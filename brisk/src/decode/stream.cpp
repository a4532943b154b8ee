// Streaming decompression over the buffer-less step machine: the stages of
// decode/stream_stages.h and the public streaming calls.
#include "decode/stream_stages.h"

#include <algorithm>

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
      const std::size_t r = continue_step(ctx, *op, direct, src, n);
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
    const std::size_t r = continue_step(ctx, at, room, src, n);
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
  const std::size_t r = continue_step(ctx, *op, room, src, n);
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
    if (total > static_stream_space(ctx)) {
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

// A stage's failure ends the call with its error.
#define BRISK_STAGE_TRY(expr)                       \
  do {                                              \
    const std::size_t brisk_stage_result_ = (expr); \
    if (is_error(brisk_stage_result_)) {            \
      return leave(brisk_stage_result_);            \
    }                                               \
  } while (0)

namespace detail {

namespace {

constexpr StageResult go_on{StageFlow::next, 0};
constexpr StageResult pause{StageFlow::pause, 0};
constexpr StageResult leave(std::size_t value) { return {StageFlow::leave, value}; }

std::size_t room_at(const std::uint8_t* p, const std::uint8_t* end) {
  return p == nullptr ? 0 : static_cast<std::size_t>(end - p);
}

// The whole frame is in the input and its output fits: decodes it in one
// go straight into the output. False when it is not whole after all (the
// streaming stages then take it), and when part of its header came with an
// earlier call: the frame's start is then not in this call's input.
bool try_whole_frame(BRISK_Decompressor* ctx, StreamCursor& io, std::size_t* error) {
  if (static_cast<std::size_t>(io.ip - io.istart) != ctx->header_loaded) {
    return false;
  }
  const FrameHeader& fh = ctx->frame_header;
  if (fh.frame_type != FrameKind::standard || fh.frame_content_size == content_size_unknown || io.op == nullptr ||
      static_cast<std::uint64_t>(io.oend - io.op) < fh.frame_content_size) {
    return false;
  }
  const auto in_size = static_cast<std::size_t>(io.iend - io.istart);
  const FrameSizeInfo info = BRISK_findFrameSizeInfo(io.istart, in_size, ctx->frame_format);
  if (is_error(info.compressed_size) || info.compressed_size > in_size) {
    return false;
  }
  const std::size_t r = decompress_multi_frame(ctx, io.op, static_cast<std::size_t>(io.oend - io.op), io.istart,
                                               info.compressed_size, nullptr, 0, ctx->frame.dict);
  *error = r;
  if (is_error(r)) {
    return true;
  }
  io.ip = io.istart + info.compressed_size;
  io.op += r;
  end_frame(ctx);
  ctx->stream_stage = StreamStage::idle;
  return true;
}

// The header is whole: starts the frame's decoding (or its skipping), checks
// the window against the limit and sizes the buffers.
std::size_t enter_frame(BRISK_Decompressor* ctx, const StreamCursor& io) {
  const FrameHeader& fh = ctx->frame_header;
  if (ctx->out_buffer_mode == 1 && fh.frame_type == FrameKind::standard &&
      fh.frame_content_size != content_size_unknown && fh.frame_content_size > room_at(io.op, io.oend)) {
    return BRISK_ERR(dst_size_too_small);
  }
  const bool skippable =
      ctx->frame_format == FrameFormat::standard && is_skippable_magic(load32(ctx->header_buffer));
  // A skippable frame decodes no content: what the caller gave for the
  // next frame waits for the one after it.
  begin_frame(ctx, skippable ? nullptr : ctx->frame.dict);
  ctx->frame.owner = FrameOwner::stream;
  if (skippable) {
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
  return 0;
}

}  // namespace

void meet_frame_start(BRISK_Decompressor* ctx, bool refused) {
  if (ctx->frame.dict_taken) {
    return;
  }
  if (!refused && (ctx->header_loaded == 0 || (ctx->frame_format == FrameFormat::standard &&
                                                (ctx->header_buffer[0] & 0xF0) == (BRISK_MAGIC_SKIPPABLE_START & 0xF0)))) {
    return;
  }
  ctx->frame.dict = get_decomp_dict(ctx);
  ctx->frame.dict_taken = 1;
}

void fail_stream(BRISK_Decompressor* ctx) {
  meet_frame_start(ctx, true);
  end_frame(ctx);
  ctx->frame.stream_failed = 1;
}

StreamCursor stream_cursor(InBuffer* input, OutBuffer* output) {
  const auto* const src = static_cast<const std::uint8_t*>(input->src);
  auto* const dst = static_cast<std::uint8_t*>(output->dst);
  StreamCursor io{};
  io.input = input;
  io.output = output;
  io.istart = src == nullptr ? nullptr : src + input->pos;
  io.iend = src == nullptr ? nullptr : src + input->size;
  io.ip = io.istart;
  io.ostart = dst == nullptr ? nullptr : dst + output->pos;
  io.oend = dst == nullptr ? nullptr : dst + output->size;
  io.op = io.ostart;
  return io;
}

StageResult stream_start_frame(BRISK_Decompressor* ctx, StreamCursor& io) {
  // A frame the caller began with the buffer-less calls is over.
  end_frame(ctx);
  ctx->stream_stage = StreamStage::reading_header;
  ctx->header_loaded = 0;
  ctx->in_pos = 0;
  ctx->out_start = 0;
  ctx->out_end = 0;
  ctx->held_back_byte = 0;
  ctx->expected_out_buffer = *io.output;
  return go_on;
}

StageResult stream_read_header(BRISK_Decompressor* ctx, StreamCursor& io) {
  std::size_t h =
      BRISK_getFrameHeader_advanced(&ctx->frame_header, ctx->header_buffer, ctx->header_loaded, ctx->frame_format);
  if (h == 0) {
    if (const DecompDict* chosen = select_from_set(ctx, ctx->frame_header)) {
      ctx->frame.dict = chosen;
    }
  }
  BRISK_STAGE_TRY(h);
  if (h != 0) {
    // h is the header's size so far as its first bytes tell.
    const std::size_t want = h - ctx->header_loaded;
    const auto have = static_cast<std::size_t>(io.iend - io.ip);
    if (have >= want) {
      std::memcpy(ctx->header_buffer + ctx->header_loaded, io.ip, want);
      ctx->header_loaded += want;
      io.ip += want;
      meet_frame_start(ctx, false);
      return go_on;
    }
    if (have > 0) {
      std::memcpy(ctx->header_buffer + ctx->header_loaded, io.ip, have);
      ctx->header_loaded += have;
      meet_frame_start(ctx, false);
    }
    io.input->pos = io.input->size;
    h = BRISK_getFrameHeader_advanced(&ctx->frame_header, ctx->header_buffer, ctx->header_loaded,
                                      ctx->frame_format);
    BRISK_STAGE_TRY(h);
    const std::size_t least = ctx->frame_format == FrameFormat::standard ? 6 : 2;
    return leave(std::max(least, h) - ctx->header_loaded + 3);
  }
  std::size_t whole = 0;
  if (try_whole_frame(ctx, io, &whole)) {
    BRISK_STAGE_TRY(whole);
    return pause;
  }
  BRISK_STAGE_TRY(enter_frame(ctx, io));
  return go_on;
}

StageResult stream_read_input(BRISK_Decompressor* ctx, StreamCursor& io) {
  const auto available = static_cast<std::size_t>(io.iend - io.ip);
  const std::size_t step = step_size(ctx, available);
  if (step == 0) {
    end_frame(ctx);
    ctx->stream_stage = StreamStage::idle;
    return pause;
  }
  if (available >= step) {
    BRISK_STAGE_TRY(run_step(ctx, io.ip, step, &io.op, io.oend));
    io.ip += step;
    return go_on;
  }
  if (available == 0) {
    return pause;
  }
  ctx->stream_stage = StreamStage::buffering_input;
  return go_on;
}

StageResult stream_buffer_input(BRISK_Decompressor* ctx, StreamCursor& io) {
  const std::size_t want = ctx->next_input_size - ctx->in_pos;
  const auto available = static_cast<std::size_t>(io.iend - io.ip);
  const std::size_t loaded = std::min(want, available);
  // A skipped frame's bytes are only counted.
  if (ctx->stage != DecodeStage::skipping_frame) {
    if (want > ctx->in_buffer_size - ctx->in_pos) {
      return leave(BRISK_ERR(data_corruption));
    }
    if (loaded > 0) {
      std::memcpy(ctx->in_buffer + ctx->in_pos, io.ip, loaded);
    }
  }
  io.ip += loaded;
  ctx->in_pos += loaded;
  if (loaded < want) {
    return pause;
  }
  ctx->in_pos = 0;
  BRISK_STAGE_TRY(run_step(ctx, ctx->in_buffer, ctx->next_input_size, &io.op, io.oend));
  return go_on;
}

StageResult stream_flush_buffer(BRISK_Decompressor* ctx, StreamCursor& io) {
  const std::size_t pending = ctx->out_end - ctx->out_start;
  const std::size_t n = std::min(pending, room_at(io.op, io.oend));
  if (n > 0) {
    if (ctx->verify_checksum) {
      xxh64_update_copy(&ctx->checksum_state, io.op, ctx->out_buffer + ctx->out_start, n);
    } else {
      std::memcpy(io.op, ctx->out_buffer + ctx->out_start, n);
    }
    io.op += n;
  }
  ctx->out_start += n;
  if (n < pending) {
    return pause;
  }
  ctx->stream_stage = StreamStage::reading_input;
  // Wraps to the window buffer's start when the next block might not fit
  // past this point (a buffer that holds the whole frame never wraps).
  const FrameHeader& fh = ctx->frame_header;
  if (ctx->out_buffer_size < fh.frame_content_size && ctx->out_start + fh.block_size_max > ctx->out_buffer_size) {
    ctx->out_start = 0;
    ctx->out_end = 0;
  }
  return go_on;
}

std::size_t stream_report(BRISK_Decompressor* ctx, StreamCursor& io) {
  InBuffer* const input = io.input;
  OutBuffer* const output = io.output;
  input->pos = static_cast<std::size_t>(io.ip - static_cast<const std::uint8_t*>(input->src));
  if (io.op != nullptr) {
    output->pos = static_cast<std::size_t>(io.op - static_cast<std::uint8_t*>(output->dst));
  }
  ctx->expected_out_buffer = *output;
  if (io.ip == io.istart && io.op == io.ostart) {
    ctx->no_progress_count++;
    if (static_cast<std::size_t>(ctx->no_progress_count) >= kNoProgressLimit) {
      if (io.oend == io.ostart) {
        return BRISK_ERR(no_progress_dst_full);
      }
      if (io.iend == io.istart) {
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

}  // namespace detail

#undef BRISK_STAGE_TRY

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

// The stages are folded into the driver (flatten), as one body, so that a
// call costs no more than when they were written inline.
[[gnu::flatten]] std::size_t BRISK_decompressStream(BRISK_DecompStream* ctx, OutBuffer* output, InBuffer* input) {
  // A stream that failed inside its frame waits for its session reset.
  if (ctx->frame.stream_failed) {
    return BRISK_ERR(wrong_stage);
  }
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
  StreamCursor io = stream_cursor(input, output);
  for (;;) {
    StageResult r;
    switch (ctx->stream_stage) {
      case StreamStage::idle:
        r = stream_start_frame(ctx, io);
        break;
      case StreamStage::reading_header:
        r = stream_read_header(ctx, io);
        break;
      case StreamStage::reading_input:
        r = stream_read_input(ctx, io);
        break;
      case StreamStage::buffering_input:
        r = stream_buffer_input(ctx, io);
        break;
      case StreamStage::flushing_buffer:
        r = stream_flush_buffer(ctx, io);
        break;
      default:
        return BRISK_ERR(generic);
    }
    if (r.flow == StageFlow::pause) {
      return stream_report(ctx, io);
    }
    if (r.flow == StageFlow::leave) {
      if (is_error(r.value)) {
        fail_stream(ctx);
      }
      return r.value;
    }
  }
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
