// Streaming compression: the frame starts lazily at the first call, input
// is gathered into whole blocks (or taken in place when the caller keeps it
// stable), and output goes straight to the caller whenever a block's bound
// fits there.
#include <algorithm>
#include <thread>

#include "compress/context.h"
#include "compress/parallel.h"
#include "compress/params.h"

namespace brisk {

using namespace detail;

namespace {

// The test against this is inclusive: a pledge of exactly 524288 bytes stays single-threaded, and
// 524289 keeps its workers.
constexpr std::uint64_t kMtMinSize = 524288;

}  // namespace

namespace detail {

// Returns 0 once the context is ready for input, or an error. The total is the input visible to
// this call, deferred bytes included, and counts just for an end directive, where it becomes the
// pledge. The steps depend on each other: dictionary facts feed the parameter derivation, the
// derived parameters decide between worker jobs and the single-threaded path, and loading_input is
// assigned after all setup that can fail.
std::size_t init_stream(BRISK_Compressor* ctx, StreamDirective directive, std::size_t total, bool single_thread) {
  // This is the frame's start, before anything can refuse it: whatever
  // frame the context held is over, and a prefix serves this frame only,
  // also when its start is refused. A loaded dictionary serves every
  // frame, from its prepared form when the context can hold one.
  frame_finished(ctx);
  const FrameDict raw = take_frame_dict(ctx);
  // A frame begun by an end call knows its size; one the caller pledged
  // must be that size, as it must when the frame ends later.
  if (directive == StreamDirective::end && ctx->stream.pledge_plus_one != 0 &&
      ctx->stream.pledge_plus_one != std::uint64_t{total} + 1) {
    return BRISK_ERR(src_size_wrong);
  }
  // Works on a copy, so that the level, worker count and derived parameters settled for this frame
  // do not leak into caller_params, from which the next frame starts again.
  BRISK_Compressor_params p = ctx->caller_params;
  if (single_thread) p.nb_workers = 0;
  const BRISK_CompDict* comp_dict = nullptr;
  BRISK_TRY(stream_comp_dict(ctx, &comp_dict));
  const void* dict = raw.dict;
  std::size_t dict_size = raw.size;
  const DictKind dict_kind = raw.kind;
  CompDictFacts facts{};
  if (comp_dict != nullptr) {
    facts = comp_dict_facts(comp_dict);
    // Clearing the raw pointer keeps the insert_dictionary branch below from running for a
    // prepared dictionary. The size stays, because parameter derivation and dict_content_size
    // still need it.
    dict = nullptr;
    dict_size = facts.content_size;
    // A prepared dictionary the caller made for a level carries it.
    if (comp_dict != ctx->dict_slot.local_comp_dict) p.compression_level = facts.level;
  }
  // Stored plus one so that zero can mean "no pledge". An end call with 100 bytes stores 101 and
  // the next line gets 100 back; with no pledge, 0 - 1 wraps to the largest 64-bit value, which
  // the size test further down treats as a big frame.
  if (directive == StreamDirective::end) ctx->stream.pledge_plus_one = std::uint64_t{total} + 1;
  const std::uint64_t pledged = ctx->stream.pledge_plus_one - 1;
  // A frame that will search a prepared dictionary in place sizes its own
  // tables for its own input only.
  const bool attaches = comp_dict != nullptr && comp_dict_attaches(facts.strategy, facts.indexed, pledged,
                                                                   p.dict_attach_policy, p.force_max_window != 0);
  p.cparams = getCParamsFromCompressorParams(
      p, pledged, dict_size, attaches ? ParamDerivationMode::attach_dict : ParamDerivationMode::no_attach_dict);
  // Has to follow the derivation above, since the switches are settled from the final cparams.
  resolve_switches(&p, p.cparams);
  // Tested before small frames lose their workers, so the combination of workers and a sequence
  // producer is refused whatever the frame's size.
  if (p.nb_workers > 0 && seq_producer_of(p) != nullptr) return BRISK_ERR(unsupported_parameter_combination);
  // Small frames are not worth cutting into jobs; an unknown size is.
  if (pledged <= kMtMinSize) p.nb_workers = 0;
  if (p.nb_workers > 0) {
    // The worker context is kept in the compressor and reused by later frames;
    // BRISK_Compressor_refThreadPool drops it when the pool changes.
    if (ctx->mt_ctx == nullptr) {
      ctx->mt_ctx = mt_create(p.nb_workers, ctx->allocator, ctx->thread_pool);
      if (ctx->mt_ctx == nullptr) return BRISK_ERR(memory_allocation);
    }
    BRISK_TRY(mt_init(ctx->mt_ctx, p, pledged, dict, dict_size, dict_kind, comp_dict));
    // This path returns before the single-threaded begin calls, so it records the parameters
    // itself. multithreaded() and the stable-buffer checks read them from applied_params on each
    // later call.
    ctx->applied_params = p;
    // The jobs see only their own sections: the frame's total is checked
    // against its pledge here, as the input arrives.
    frame_pledge(ctx, pledged);
    ctx->dict_id = comp_dict != nullptr ? facts.dict_id : 0;
    ctx->dict_content_size = dict_size;
    frame_restart_counts(ctx);
    ctx->stream.out_content_size = 0;
    ctx->stream.out_flushed_size = 0;
    ctx->stream_stage = StreamStage::loading_input;
    ctx->stream.frame_ended = 0;
    return 0;
  }
  if (comp_dict != nullptr) {
    BRISK_TRY(begin_with_comp_dict(ctx, comp_dict, p, pledged, true));
  } else {
    // The last argument is the size of a raw dictionary still to be inserted below, or 0 when
    // there is none.
    BRISK_TRY(compressBegin_internal(ctx, p, pledged, true, dict != nullptr ? dict_size : 0));
  }
  if (comp_dict == nullptr && dict != nullptr) {
    const std::size_t id = insert_dictionary(ctx, dict, dict_size, dict_kind);
    // The result is either an error code or the dictionary's id in one size_t, so it is tested
    // before being narrowed to 32 bits.
    BRISK_TRY(id);
    ctx->dict_id = static_cast<std::uint32_t>(id);
    ctx->dict_content_size = dict_size;
  }
  ctx->stream.in_block_start = 0;
  ctx->stream.in_fill_pos = 0;
  if (p.in_buffer_mode == BufferPolicy::buffered) {
    // When the pledge equals one full block, the target is one byte beyond it. With both at 1000
    // the target is 1001, so continue calls that deliver all 1000 bytes still wait, and the end
    // call then compresses them as the last block. With a target of 1000 they would go out as an
    // ordinary block, and the end would need a further, empty one.
    ctx->stream.in_fill_target = ctx->frame.block_size_max + (ctx->frame.block_size_max == pledged ? 1 : 0);
  } else {
    // Stable input is read in place and does not pass through in_buffer, so the fill position
    // stays 0 for the whole frame.
    ctx->stream.in_fill_target = 0;
  }
  ctx->stream.out_content_size = 0;
  ctx->stream.out_flushed_size = 0;
  ctx->stream_stage = StreamStage::loading_input;
  ctx->stream.frame_ended = 0;
  return 0;
}

}  // namespace detail

namespace {

// Notes what the next call must present. For input that is the whole buffer descriptor, which
// BRISK_flushStream and BRISK_endStream also reuse as their input; for output it is just the room
// left.
void record_expectations(BRISK_Compressor* ctx, const OutBuffer* output, const InBuffer* input) {
  if (ctx->applied_params.in_buffer_mode == BufferPolicy::stable) ctx->stream.expected_in_buffer = *input;
  if (ctx->applied_params.out_buffer_mode == BufferPolicy::stable) {
    ctx->stream.expected_out_space = output->size - output->pos;
  }
}

// Compares the input's src and pos but not its size, so a caller may extend a stable buffer
// between calls. Nothing is modified here, and BRISK_streamCompressStep returns the error without
// marking the stream failed, so the call can be repeated with the right buffers.
std::size_t check_expectations(const BRISK_Compressor* ctx, const OutBuffer* output, const InBuffer* input) {
  if (ctx->applied_params.in_buffer_mode == BufferPolicy::stable &&
      (input->src != ctx->stream.expected_in_buffer.src || input->pos != ctx->stream.expected_in_buffer.pos)) {
    return BRISK_ERR(stability_condition_not_respected);
  }
  if (ctx->applied_params.out_buffer_mode == BufferPolicy::stable &&
      output->size - output->pos != ctx->stream.expected_out_space) {
    return BRISK_ERR(stability_condition_not_respected);
  }
  return 0;
}

// Runs the single-threaded frame until the directive is served or input or output stops it,
// keeping its place in stream_stage between calls. The value returned is an input size hint, or 0
// for an ended frame; BRISK_streamCompressStep uses it just to detect errors and reports the
// unflushed output instead.
std::size_t stage_machine(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input, StreamDirective directive) {
  const bool stable_in = ctx->applied_params.in_buffer_mode == BufferPolicy::stable;
  const bool stable_out = ctx->applied_params.out_buffer_mode == BufferPolicy::stable;
  if (stable_in) {
    // Deferred bytes were already reported as consumed, so pos steps back over them to compress
    // them now. With pos at 1000 and 300 pending, reading resumes at 700.
    input->pos -= ctx->stream.stable_in_pending;
    ctx->stream.stable_in_pending = 0;
  }
  // Null buffers are legal here, as BRISK_flushStream passes one; the pointers then all stay null,
  // which makes the remaining sizes and the final positions 0.
  const auto* const istart = static_cast<const std::uint8_t*>(input->src);
  const std::uint8_t* const iend = istart != nullptr ? istart + input->size : istart;
  const std::uint8_t* ip = istart != nullptr ? istart + input->pos : istart;
  auto* const ostart = static_cast<std::uint8_t*>(output->dst);
  std::uint8_t* const oend = ostart != nullptr ? ostart + output->size : ostart;
  std::uint8_t* op = ostart != nullptr ? ostart + output->pos : ostart;
  auto remaining_in = [&] { return static_cast<std::size_t>(iend - ip); };
  auto room = [&] { return static_cast<std::size_t>(oend - op); };
  std::size_t result = 0;
  bool more = true;
  while (more) {
    switch (ctx->stream_stage) {
      case StreamStage::awaiting_frame: return BRISK_ERR(init_missing);
      case StreamStage::loading_input: {
        // Shortcut for an end call with nothing gathered in in_buffer: all the remaining input is
        // compressed in one go, straight to the output. A stable output takes this path whatever
        // its room, because it is not staged through out_buffer.
        if (directive == StreamDirective::end && ctx->stream.in_fill_pos == 0 &&
            (room() >= BRISK_compressBound(remaining_in()) || stable_out)) {
          const std::size_t r = compressEnd_internal(ctx, op, room(), ip, remaining_in());
          BRISK_TRY(r);
          ip = iend;
          op += r;
          // Set before session_reset and read again after the loop, where it makes the function
          // return 0.
          ctx->stream.frame_ended = 1;
          session_reset(ctx);
          more = false;
          break;
        }
        std::size_t block = 0;
        if (!stable_in) {
          const std::size_t load = std::min(ctx->stream.in_fill_target - ctx->stream.in_fill_pos, remaining_in());
          // The zero test matters because ip may be null, and memcpy must not be given a null
          // pointer even for zero bytes.
          if (load != 0) std::memcpy(ctx->stream.in_buffer + ctx->stream.in_fill_pos, ip, load);
          ctx->stream.in_fill_pos += load;
          ip += load;
          if (directive == StreamDirective::continue_frame && ctx->stream.in_fill_pos < ctx->stream.in_fill_target) {
            more = false;
            break;
          }
          // Equal positions mean that nothing was gathered since the last block, so a flush does
          // not emit an empty one. An end call goes on instead, because the frame still needs its
          // last block, even one of zero bytes.
          if (directive == StreamDirective::flush && ctx->stream.in_fill_pos == ctx->stream.in_block_start) {
            more = false;
            break;
          }
          block = ctx->stream.in_fill_pos - ctx->stream.in_block_start;
        } else {
          // Less than a block of stable input is not copied anywhere. It is reported as consumed
          // and remembered in stable_in_pending, and the next call steps back over it. The caller
          // therefore has to keep those bytes unchanged.
          if (directive == StreamDirective::continue_frame && remaining_in() < ctx->frame.block_size_max) {
            ctx->stream.stable_in_pending = remaining_in();
            ip = iend;
            more = false;
            break;
          }
          if (directive == StreamDirective::flush && remaining_in() == 0) {
            more = false;
            break;
          }
          block = std::min(remaining_in(), ctx->frame.block_size_max);
        }
        // Decided anew for each block: if the worst-case size fits, the block is written to the
        // caller directly, otherwise it goes through out_buffer and is handed out in pieces.
        const bool direct = room() >= BRISK_compressBound(block) || stable_out;
        std::uint8_t* const target = direct ? op : ctx->stream.out_buffer;
        const std::size_t target_room = direct ? room() : ctx->stream.out_buffer_capacity;
        // An end call can bring more input than one block holds. The block closes the frame only
        // if it takes all that is left: for buffered input, when loading has reached iend; for
        // stable input, when the block covers the remainder.
        const bool last = directive == StreamDirective::end && (stable_in ? block == remaining_in() : ip == iend);
        const std::uint8_t* const src = stable_in ? ip : ctx->stream.in_buffer + ctx->stream.in_block_start;
        std::size_t r = 0;
        if (last) {
          r = compressEnd_internal(ctx, target, target_room, src, block);
        } else {
          r = compressContinue_internal(ctx, target, target_room, src, block, true, false);
        }
        if (stable_in) ip += block;
        BRISK_TRY(r);
        ctx->stream.frame_ended = last ? 1 : 0;
        if (!stable_in) {
          // The next block is gathered right behind this one, and filling restarts at the front
          // when a full block would not fit there, so no block is split. With blocks of 1000 and a
          // capacity of 2500, the fill starts at 0, then 1000, then 0 again, since 3000 exceeds
          // 2500.
          ctx->stream.in_fill_target = ctx->stream.in_fill_pos + ctx->frame.block_size_max;
          if (ctx->stream.in_fill_target > ctx->stream.in_buffer_capacity) {
            ctx->stream.in_fill_pos = 0;
            ctx->stream.in_fill_target = ctx->frame.block_size_max;
          }
          // Start and fill position are equal again, which is how the flush test above recognizes
          // that nothing is waiting.
          ctx->stream.in_block_start = ctx->stream.in_fill_pos;
        }
        if (direct) {
          op += r;
          if (ctx->stream.frame_ended) {
            session_reset(ctx);
            more = false;
          }
          break;
        }
        // The compressed block now waits in out_buffer. Falling through hands out as much as fits
        // in this same call.
        ctx->stream.out_content_size = r;
        ctx->stream.out_flushed_size = 0;
        ctx->stream_stage = StreamStage::flushing_output;
        [[fallthrough]];
      }
      case StreamStage::flushing_output: {
        const std::size_t pending = ctx->stream.out_content_size - ctx->stream.out_flushed_size;
        const std::size_t n = std::min(pending, room());
        if (n != 0) std::memcpy(op, ctx->stream.out_buffer + ctx->stream.out_flushed_size, n);
        op += n;
        ctx->stream.out_flushed_size += n;
        // The output is full. The stage stays flushing_output, so the next call delivers the rest
        // before it takes any input.
        if (n < pending) {
          more = false;
          break;
        }
        ctx->stream.out_content_size = ctx->stream.out_flushed_size = 0;
        // The session is reset only after the last staged byte has left; resetting when the last
        // block was compressed would lose the pending output.
        if (ctx->stream.frame_ended) {
          session_reset(ctx);
          more = false;
          break;
        }
        ctx->stream_stage = StreamStage::loading_input;
        break;
      }
    }
  }
  input->pos = static_cast<std::size_t>(ip - istart);
  output->pos = static_cast<std::size_t>(op - ostart);
  if (ctx->stream.frame_ended) return 0;
  if (stable_in) return ctx->frame.block_size_max - ctx->stream.stable_in_pending;
  result = ctx->stream.in_fill_target - ctx->stream.in_fill_pos;
  return result == 0 ? ctx->frame.block_size_max : result;
}

// The stage is tested first because applied_params describes a frame, and while none has begun its
// worker count says nothing about the next one.
bool multithreaded(const BRISK_Compressor* ctx) {
  return ctx->stream_stage != StreamStage::awaiting_frame && ctx->applied_params.nb_workers > 0 &&
         ctx->mt_ctx != nullptr;
}

// A worker frame's input against its pledge, before any of it is taken:
// bytes beyond the pledge are refused as they arrive, and an end with
// fewer than pledged before the last job is made. Nothing changes.
std::size_t check_mt_pledge(const BRISK_Compressor* ctx, const InBuffer& input, StreamDirective directive) {
  const std::uint64_t plus_one = ctx->frame.pledged_src_size_plus_one;
  if (plus_one == 0) return 0;
  // Deferred bytes are added because pos has already moved past them. For a pledge of 1000,
  // plus_one is 1001: with 600 consumed, 400 more are accepted, 401 are refused, and an end call
  // bringing 300 is refused as too short.
  const std::uint64_t total = ctx->frame.consumed_src_size + (input.size - input.pos) + ctx->stream.stable_in_pending;
  if (total + 1 > plus_one) return BRISK_ERR(src_size_wrong);
  if (directive == StreamDirective::end && total + 1 != plus_one) return BRISK_ERR(src_size_wrong);
  return 0;
}

// Repeats the multithreaded step until it moved (continue) or finished
// (flush, end), or the output is full.
std::size_t mt_step(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input, StreamDirective directive) {
  // Parameters the caller changed while the frame runs are passed to the worker context once,
  // before the next step, and the flag is cleared.
  if (ctx->cparams_changed != 0) {
    mt_update_params(ctx->mt_ctx, ctx->caller_params);
    ctx->cparams_changed = 0;
  }
  // The same step back as in stage_machine. It must come after check_mt_pledge, which adds the
  // pending bytes to the input beyond pos.
  if (ctx->applied_params.in_buffer_mode == BufferPolicy::stable) {
    input->pos -= ctx->stream.stable_in_pending;
    ctx->stream.stable_in_pending = 0;
  }
  for (;;) {
    const std::size_t in_pos = input->pos;
    const std::size_t out_pos = output->pos;
    const std::size_t r = mt_compress(ctx->mt_ctx, output, input, directive);
    // Counted from the change in both positions before the error test, since check_mt_pledge
    // relies on consumed_src_size covering all input taken so far.
    frame_count(ctx, input->pos - in_pos, output->pos - out_pos);
    if (is_error(r)) return r;  // the stream fails, as a single-threaded one does
    if (directive == StreamDirective::end && r == 0) {
      ctx->stream.frame_ended = 1;
      session_reset(ctx);
      return r;
    }
    const bool moved = input->pos != in_pos || output->pos != out_pos;
    const bool full = output->pos == output->size;
    if (directive == StreamDirective::continue_frame) {
      // The test for exhausted input also ends a continue call that brought no input, which could
      // otherwise loop without anything to move.
      if (moved || input->pos == input->size || full) return r;
    } else if (r == 0 || full) {
      return r;
    }
    // Every worker is busy with other compressors' jobs.
    if (!moved) std::this_thread::yield();
  }
}

}  // namespace

namespace detail {

// Both buffers are reserved from the workspace, which keeps ownership of the memory; StreamBuffers
// just points into it.
void carve_stream_buffers(StreamBuffers* b, Workspace* ws, std::size_t in_size, std::size_t out_size) {
  b->in_buffer = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, in_size));
  b->in_buffer_capacity = in_size;
  b->out_buffer = static_cast<std::uint8_t*>(workspace_reserve_buffer(ws, out_size));
  b->out_buffer_capacity = out_size;
}

// Forgets the pointers without freeing anything, as the memory belongs to the workspace.
// carve_stream_buffers has to run again before the buffers are used.
void drop_stream_buffers(StreamBuffers* b) {
  b->in_buffer = nullptr;
  b->out_buffer = nullptr;
}

// Drops deferred input, the pledge and the failure mark, so that BRISK_streamCompressStep accepts
// calls again. frame_ended is left alone.
void new_stream_session(StreamBuffers* b) {
  b->stable_in_pending = 0;
  b->pledge_plus_one = 0;
  b->failed = 0;
}

}  // namespace detail

// Refused while a frame is under way, because its jobs run on the current worker context. After a
// change of pool, init_stream creates a new one when a frame next needs workers.
std::size_t BRISK_Compressor_refThreadPool(BRISK_Compressor* ctx, ThreadPool* pool) {
  if (ctx->stream_stage != StreamStage::awaiting_frame) return BRISK_ERR(wrong_stage);
  if (ctx->thread_pool != pool && ctx->mt_ctx != nullptr) {
    // Made for the previous pool.
    mt_free(ctx->mt_ctx);
    ctx->mt_ctx = nullptr;
  }
  ctx->thread_pool = pool;
  return 0;
}

std::size_t BRISK_streamCompressStep(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input,
                                     StreamDirective directive) {
  // Both positions are checked first because the code below subtracts them from the sizes as
  // unsigned values, where a position past the end would wrap to a huge length.
  if (output->pos > output->size) return BRISK_ERR(dst_size_too_small);
  if (input->pos > input->size) return BRISK_ERR(src_size_wrong);
  if (static_cast<int>(directive) < 0 || static_cast<int>(directive) > 2) return BRISK_ERR(parameter_out_of_bound);
  // A call that failed inside the frame left nothing to go on with.
  if (ctx->stream.failed != 0) return BRISK_ERR(wrong_stage);
  if (ctx->stream_stage == StreamStage::awaiting_frame) {
    // Read from caller_params, since applied_params is not settled until init_stream has run.
    const bool stable_in = ctx->caller_params.in_buffer_mode == BufferPolicy::stable;
    // Input taken in place by earlier calls is compressed from the same
    // buffer, just before pos, whatever this call asks for; a call that
    // does not present that buffer (or no longer keeps input stable) is
    // refused until the session is reset.
    if (ctx->stream.stable_in_pending != 0 &&
        (!stable_in || input->src != ctx->stream.expected_in_buffer.src ||
         input->pos != ctx->stream.expected_in_buffer.size)) {
      return BRISK_ERR(stability_condition_not_respected);
    }
    const std::size_t total = (input->size - input->pos) + ctx->stream.stable_in_pending;
    // With stable input the frame's start is put off while less than a block has arrived. If an
    // end call comes next, init_stream learns the complete size: 300 deferred bytes plus 200 new
    // ones begin a frame pledged at 500. Buffered input starts its frame at the first call.
    if (stable_in && directive == StreamDirective::continue_frame && total < BRISK_BLOCKSIZE_MAX) {
      input->pos = input->size;
      ctx->stream.expected_in_buffer = *input;
      ctx->stream.stable_in_pending = total;
      return ctx->caller_params.frame_format == FrameFormat::magicless ? 2 : 6;
    }
    BRISK_TRY(init_stream(ctx, directive, total));
    // Recorded before the check below, so the call that starts a frame passes it, and later calls
    // are measured against these buffers.
    record_expectations(ctx, output, input);
    if (ctx->applied_params.in_buffer_mode == BufferPolicy::stable) {
      // The deferred bytes sit just before pos in the same buffer.
      ctx->stream.expected_in_buffer.pos = input->pos;
    }
  }
  // Refused before any work: the frame goes on.
  BRISK_TRY(check_expectations(ctx, output, input));
  const bool mt = multithreaded(ctx);
  // Runs before mt_step takes anything, and a refusal here does not set failed, so the frame can
  // continue with input that matches its pledge.
  if (mt) BRISK_TRY(check_mt_pledge(ctx, *input, directive));
  const std::size_t r = mt ? mt_step(ctx, output, input, directive) : stage_machine(ctx, output, input, directive);
  if (is_error(r)) {
    // The frame is over; the session waits for its reset.
    ctx->stream.failed = 1;
    frame_finished(ctx);
    return r;
  }
  record_expectations(ctx, output, input);
  // Without workers the result is what still waits in out_buffer: 500 compressed bytes with 200
  // delivered give 300, and 0 means all output so far has been handed over.
  return mt ? r : ctx->stream.out_content_size - ctx->stream.out_flushed_size;
}

std::size_t BRISK_streamCompressStep_simpleArgs(BRISK_Compressor* ctx, void* dst, std::size_t dst_capacity,
                                                std::size_t* dst_pos, const void* src, std::size_t src_size,
                                                std::size_t* src_pos, StreamDirective directive) {
  OutBuffer out{dst, dst_capacity, *dst_pos};
  InBuffer in{src, src_size, *src_pos};
  // Both positions are written back even after an error, so the caller sees whatever progress the
  // structs show.
  const std::size_t r = BRISK_streamCompressStep(ctx, &out, &in, directive);
  *dst_pos = out.pos;
  *src_pos = in.pos;
  return r;
}

std::size_t BRISK_compressStream(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input) {
  BRISK_TRY(BRISK_streamCompressStep(ctx, output, input, StreamDirective::continue_frame));
  // A continue call does not end a frame, so this stage means the input was deferred and no frame
  // has begun; its block size is not known yet and the general maximum serves as the hint.
  if (ctx->stream_stage == StreamStage::awaiting_frame) return BRISK_BLOCKSIZE_MAX;
  if (multithreaded(ctx)) return mt_next_input_hint(ctx->mt_ctx);
  if (ctx->applied_params.in_buffer_mode == BufferPolicy::stable) {
    return ctx->frame.block_size_max - ctx->stream.stable_in_pending;
  }
  // The bytes missing from the block being gathered: a target of 1000 with 300 filled suggests
  // 700.
  const std::size_t hint = ctx->stream.in_fill_target - ctx->stream.in_fill_pos;
  return hint == 0 ? ctx->frame.block_size_max : hint;
}

std::size_t BRISK_flushStream(BRISK_Compressor* ctx, OutBuffer* output) {
  InBuffer in{nullptr, 0, 0};
  // Input deferred before the frame began lies in the same stable buffer.
  const bool stable = (ctx->stream_stage != StreamStage::awaiting_frame
                           ? ctx->applied_params.in_buffer_mode
                           : ctx->caller_params.in_buffer_mode) == BufferPolicy::stable;
  if (stable) {
    in = ctx->stream.expected_in_buffer;
    // Cutting the size to pos offers no new input: a flush covers deferred bytes before pos, but
    // not bytes of the stable buffer that no call has taken yet.
    in.size = in.pos;
  }
  return BRISK_streamCompressStep(ctx, output, &in, StreamDirective::flush);
}

std::size_t BRISK_endStream(BRISK_Compressor* ctx, OutBuffer* output) {
  InBuffer in{nullptr, 0, 0};
  const bool stable = (ctx->stream_stage != StreamStage::awaiting_frame
                           ? ctx->applied_params.in_buffer_mode
                           : ctx->caller_params.in_buffer_mode) == BufferPolicy::stable;
  // Unlike a flush, this keeps the recorded size, so stable input between pos and size is also
  // compressed into the frame.
  if (stable) in = ctx->stream.expected_in_buffer;
  const std::size_t r = BRISK_streamCompressStep(ctx, output, &in, StreamDirective::end);
  BRISK_TRY(r);
  // A worker frame's result is returned as it is, and an ended frame owes just its staged bytes.
  // Otherwise the closing part is not compressed yet, and an allowance is added: 100 pending bytes
  // with checksum_flag at 1 give 107.
  if (ctx->stream.frame_ended || ctx->applied_params.nb_workers > 0) return r;
  return r + 3 + 4 * ctx->applied_params.fparams.checksum_flag;
}

// Compresses one whole frame in a single end call and returns its size. Any frame or session state
// the context held before is discarded first.
std::size_t BRISK_compress2(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                            std::size_t size) {
  session_reset(ctx);
  const BufferPolicy in_mode = ctx->caller_params.in_buffer_mode;
  const BufferPolicy out_mode = ctx->caller_params.out_buffer_mode;
  // Input and output are both complete for this one call, so stable mode lets them be used in
  // place without staging. The caller's modes are put back right after the step, before its result
  // is examined, so error returns restore them too.
  ctx->caller_params.in_buffer_mode = BufferPolicy::stable;
  ctx->caller_params.out_buffer_mode = BufferPolicy::stable;
  OutBuffer out{dst, capacity, 0};
  InBuffer in{src, size, 0};
  const std::size_t r = BRISK_streamCompressStep(ctx, &out, &in, StreamDirective::end);
  ctx->caller_params.in_buffer_mode = in_mode;
  ctx->caller_params.out_buffer_mode = out_mode;
  if (is_error(r)) {
    // Clears the failure mark, so the context can be used again without a reset by the caller.
    session_reset(ctx);
    return r;
  }
  if (r != 0) {
    // The frame did not fit (a frame of worker jobs stops when the output
    // is full): it is over with the call, as every one-shot frame is.
    session_reset(ctx);
    return BRISK_ERR(dst_size_too_small);
  }
  return out.pos;
}

// A compression stream is the same object as a compressor, as the plain pointer returns show, so
// these functions just forward and either family may be used on it.
BRISK_CompStream* BRISK_createCompStream() { return BRISK_createCompressor(); }
BRISK_CompStream* BRISK_createCompStream_advanced(AllocatorHooks hooks) {
  return BRISK_createCompressor_advanced(hooks);
}
BRISK_CompStream* BRISK_initStaticCompStream(void* workspace, std::size_t size) {
  return BRISK_initStaticCompressor(workspace, size);
}
std::size_t BRISK_freeCompStream(BRISK_CompStream* ctx) { return BRISK_freeCompressor(ctx); }
std::size_t BRISK_sizeof_CompStream(const BRISK_CompStream* ctx) { return BRISK_sizeof_Compressor(ctx); }

// A size of 0 is taken as unknown here, so an empty frame cannot be pledged through this call.
std::size_t BRISK_resetCompStream(BRISK_CompStream* ctx, std::uint64_t pledged_size) {
  session_reset(ctx);
  return BRISK_Compressor_setPledgedSrcSize(ctx, pledged_size == 0 ? kUnknownSize : pledged_size);
}

std::size_t BRISK_initCompStream(BRISK_CompStream* ctx, int level) {
  session_reset(ctx);
  // Unhooks the dictionary an earlier setup referenced, so the following frames use the plain
  // level.
  BRISK_TRY(BRISK_Compressor_refCompDict(ctx, nullptr));
  const std::size_t r = BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  // A successful setParameter result is turned into 0, so callers see just 0 or an error.
  return is_error(r) ? r : 0;
}

std::size_t BRISK_initCompStream_srcSize(BRISK_CompStream* ctx, int level, std::uint64_t pledged_size) {
  BRISK_TRY(BRISK_initCompStream(ctx, level));
  return BRISK_Compressor_setPledgedSrcSize(ctx, pledged_size == 0 ? kUnknownSize : pledged_size);
}

std::size_t BRISK_initCompStream_usingDict(BRISK_CompStream* ctx, const void* dict, std::size_t dict_size, int level) {
  session_reset(ctx);
  const std::size_t r = BRISK_Compressor_setParameter(ctx, BRISK_cParameter::compression_level, level);
  if (is_error(r)) return r;
  return BRISK_Compressor_loadDictionary(ctx, dict, dict_size);
}

std::size_t BRISK_initCompStream_advanced(BRISK_CompStream* ctx, const void* dict, std::size_t dict_size,
                                          FullParams params, std::uint64_t pledged_size) {
  session_reset(ctx);
  // Here 0 means unknown only if the content size is not to be written; with content_size_flag set
  // it is a real pledge of an empty frame.
  const bool unknown = pledged_size == 0 && params.fparams.content_size_flag == 0;
  BRISK_TRY(BRISK_Compressor_setPledgedSrcSize(ctx, unknown ? kUnknownSize : pledged_size));
  BRISK_TRY(BRISK_Compressor_setParams(ctx, params));
  // The explicit parameters take the place of a level's.
  ctx->caller_params.compression_level = 0;
  return BRISK_Compressor_loadDictionary(ctx, dict, dict_size);
}

// Takes no level, because init_stream uses the one stored in a prepared dictionary that the caller
// supplied.
std::size_t BRISK_initCompStream_usingCompDict(BRISK_CompStream* ctx, const BRISK_CompDict* comp_dict) {
  session_reset(ctx);
  return BRISK_Compressor_refCompDict(ctx, comp_dict);
}

std::size_t BRISK_initCompStream_usingCompDict_advanced(BRISK_CompStream* ctx, const BRISK_CompDict* comp_dict,
                                                        FrameParams fparams, std::uint64_t pledged_size) {
  session_reset(ctx);
  // The size is passed on as given: 0 is not translated, so a caller who does not know the size
  // has to pass kUnknownSize.
  BRISK_TRY(BRISK_Compressor_setPledgedSrcSize(ctx, pledged_size));
  BRISK_TRY(BRISK_Compressor_setFParams(ctx, fparams));
  return BRISK_Compressor_refCompDict(ctx, comp_dict);
}

std::size_t BRISK_CompStreamInSize() { return BRISK_BLOCKSIZE_MAX; }
// An output of this size exceeds the bound of a full block, so in stage_machine each block that
// starts with it empty is written directly, without staging.
std::size_t BRISK_CompStreamOutSize() { return BRISK_compressBound(BRISK_BLOCKSIZE_MAX) + 3 + 4; }

}  // namespace brisk
