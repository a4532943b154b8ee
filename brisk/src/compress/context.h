// The compression context: its arena, match state, sequence store, the two
// block states (what the decoder holds after the last compressed block, and
// what the block being built leaves), and the streaming fields.
//
// Who writes what. Three parts have one writer each and are read by the
// others; the rest is set where a frame begins and read by its stages.
//   frame (FrameProgress)    compressor.cpp, the frame pipeline; the
//                            sequence interface's frames and the stream
//                            code move it through the frame_... calls
//   dict_slot (DictSlot)     comp_dict.cpp, the dictionary calls
//   stream (StreamBuffers)   stream.cpp; the arena's layout carves its
//                            memory through carve_stream_buffers
// The parameters come in three copies:
//   caller_params      the caller's settings, kept across frames: written by
//                      the parameter calls (compressor.cpp, and stream.cpp's
//                      and sequences.cpp's own settings); read where a frame
//                      begins
//   applied_params     the frame's parameters, resolved: written when a
//                      frame begins (resetCompressor_internal, or stream.cpp
//                      for a multithreaded frame) and only read afterwards,
//                      by every stage
//   simple_api_params  scratch of the one-shot calls, passed to the frame's
//                      beginning and not read after it
// The match state, sequence store, block states and long-distance state
// are laid out with the arena when a frame begins (compressor.cpp) and
// written block by block by the block pipeline and the match finders.
#pragma once

#include "brisk/brisk_compress.h"
#include "common/util.h"
#include "compress/block_entropy.h"
#include "compress/match_state.h"
#include "compress/workspace.h"
#include "match/long_match.h"

namespace brisk {

struct ThreadPool;
namespace detail {
struct MtCompressor;
}

enum class ContextStage : std::uint32_t { created = 0, frame_begun = 1, ongoing = 2, ending = 3 };
enum class StreamStage : std::uint32_t { awaiting_frame = 0, loading_input = 1, flushing_output = 2 };
// Who began the frame under way, and so who may carry it on: the caller
// through the buffer-less calls, or the library inside one of its calls
// (one-shot, streamed, sequence and worker-job frames), which ends it
// itself, however it ends.
enum class FrameOwner : std::uint32_t { none = 0, caller = 1, library = 2 };

namespace detail {

// The streaming API's buffers and its position in them. Written by the
// stream code (stream.cpp) alone; the arena's layout hands it the memory
// through carve_stream_buffers.
struct StreamBuffers {
  // Input gathered into blocks: [in_block_start, in_fill_pos) waits to be
  // compressed, in_fill_target is where the next block is whole.
  std::uint8_t* in_buffer;
  std::size_t in_buffer_capacity;
  std::size_t in_block_start;
  std::size_t in_fill_pos;
  std::size_t in_fill_target;
  // Compressed bytes not yet flushed: [out_flushed_size, out_content_size).
  std::uint8_t* out_buffer;
  std::size_t out_buffer_capacity;
  std::size_t out_content_size;
  std::size_t out_flushed_size;
  // What a caller who promised stable buffers must pass next time.
  InBuffer expected_in_buffer;
  std::size_t stable_in_pending;
  std::size_t expected_out_space;
  std::uint32_t frame_ended;
  // The caller's pledge for the next streamed frame, plus one (0: none).
  // Apart from the frame pipeline's own: a one-shot or buffer-less frame,
  // however it ends, never leaves its size here.
  std::uint64_t pledge_plus_one;
  // A streamed call failed inside its frame: the session's streamed calls
  // are refused until it is reset.
  std::uint32_t failed;
};

// Where the frame being written is. Written by the frame pipeline
// (compressor.cpp) alone; the sequence interface's frames and the stream
// code move it through the frame_… calls below.
struct FrameProgress {
  ContextStage stage;
  FrameOwner owner;  // none exactly when stage is created
  std::size_t block_size_max;  // the frame's largest block
  std::uint64_t pledged_src_size_plus_one;  // 0: not pledged
  std::uint64_t consumed_src_size;
  std::uint64_t produced_compressed_size;
  Xxh64State checksum_state;  // of the content, when the frame has a checksum
  std::uint32_t is_first_block;  // no block written yet (a first block is never a run)
};

// The frame header is out: blocks follow.
void frame_header_written(BRISK_Compressor* ctx);
// A block is out.
void frame_block_written(BRISK_Compressor* ctx);
// The frame is over: complete (its epilogue written or under way), failed
// or given up. Nothing carries it on.
void frame_finished(BRISK_Compressor* ctx);
// The ends of the frames the library begins inside one call, given `r`,
// that call's result; each returns `r`. Whatever the result, the frame is
// over when the call returns.
std::size_t end_library_frame(BRISK_Compressor* ctx, std::size_t r);
// A begin of the buffer-less interface (or a copy) that gave `r`: its frame
// is the caller's to carry on, or, when it failed, over.
std::size_t caller_frame_begun(BRISK_Compressor* ctx, std::size_t r);
// Whether the buffer-less calls may carry on the frame under way.
bool caller_frame_open(const BRISK_Compressor* ctx);
// Content added to the frame's checksum, if it has one.
void frame_add_to_checksum(BRISK_Compressor* ctx, const void* src, std::size_t size);
// The frame's content size becomes known: `total` bytes.
void frame_pledge(BRISK_Compressor* ctx, std::uint64_t total);
// Counting for frames whose blocks are written elsewhere (worker threads).
void frame_restart_counts(BRISK_Compressor* ctx);
void frame_count(BRISK_Compressor* ctx, std::size_t consumed, std::size_t produced);

// The dictionary the caller gave for the frames to come. Written by the
// dictionary code (comp_dict.cpp) alone: loading, referencing and clearing
// (the public calls), the prefix used up as a frame takes it, and the
// prepared dictionary built from local_dict on first need.
struct DictSlot {
  // For the frames that follow, until replaced (local_dict), or for the
  // next frame only (prefix_dict). At most one is set.
  struct {
    const void* dict;
    std::size_t size;
    DictKind kind;
    void* owned;  // the context's copy, freed through its hooks
  } local_dict;
  struct {
    const void* dict;
    std::size_t size;
    DictKind kind;
  } prefix_dict;
  // A prepared dictionary: the caller's (refCompDict, borrowed) or the one
  // built from local_dict at its first streamed frame (owned).
  const BRISK_CompDict* comp_dict;
  BRISK_CompDict* local_comp_dict;
};

// The stream's share of a frame's arena, reserved from `ws` after the
// literals buffer (null where the arena ran out).
void carve_stream_buffers(StreamBuffers* b, Workspace* ws, std::size_t in_size, std::size_t out_size);
// After a failed layout: no buffers.
void drop_stream_buffers(StreamBuffers* b);
// A new session: nothing taken from a stable input is pending, and nothing
// is pledged.
void new_stream_session(StreamBuffers* b);

}  // namespace detail

struct BRISK_Compressor_s {
  std::uint32_t cparams_changed;
  BRISK_Compressor_params caller_params;
  BRISK_Compressor_params applied_params;
  BRISK_Compressor_params simple_api_params;
  // The frame's dictionary, written where a frame begins with one.
  std::uint32_t dict_id;
  std::size_t dict_content_size;
  detail::Workspace workspace;
  detail::FrameProgress frame;
  AllocatorHooks allocator;
  std::size_t static_size;
  std::uint32_t initialized;
  detail::SeqStore seq_store;
  detail::BlockState* prev_block;
  detail::BlockState* next_block;
  detail::MatchState match_state;
  // Long-distance matching (ldm_params.enable == 1 when on for the frame).
  detail::LongMatcherParams ldm_params;
  detail::LongMatcherState ldm_state;
  detail::PlainSequence* ldm_sequences;
  std::size_t max_nb_ldm_sequences;
  // A caller's parse (BRISK_referenceExternalSequences); empty at each
  // frame start.
  detail::RawSeqStore extern_seq_store;
  // Sequence export (BRISK_generateSequences): blocks are copied out as
  // records instead of being entropy-coded.
  struct {
    std::uint32_t active;
    SequenceRecord* out;
    std::size_t index;
    std::size_t capacity;
  } seq_collector;
  // A sequence producer's output area, one block's worth.
  SequenceRecord* ext_seq_buffer;
  std::size_t ext_seq_capacity;
  // The caller's dictionary for the frames to come.
  detail::DictSlot dict_slot;
  // Scratch tables of the block splitter's trial codings.
  detail::CompressionEntropy split_entropy;
  void* tmp_workspace;
  std::size_t tmp_workspace_size;
  std::uint32_t buffered_policy;

  // Streaming: the session's stage and the stream's buffers.
  StreamStage stream_stage;
  detail::StreamBuffers stream;

  // Multithreaded frames: the caller's pool (borrowed, may be null) and the
  // compressor made on first need, kept across frames.
  ThreadPool* thread_pool;
  detail::MtCompressor* mt_ctx;
};

namespace detail {

enum class TablePolicy : std::uint32_t { make_clean = 0, leave_dirty = 1 };

// Sizes the arena for a frame with `params` and carves it. 0, or
// memory_allocation (the context is then left with no frame begun).
// `loaded_dict_size`: the dictionary about to be loaded, which may need the
// index space started afresh. `tables`: leave_dirty when the caller
// overwrites every match table before the first block (it marks them dirty
// before and clean after, as copy_match_tables does).
std::size_t resetCompressor_internal(BRISK_Compressor* ctx, const BRISK_Compressor_params& params,
                                     std::uint64_t pledged_size, bool buffered, std::size_t loaded_dict_size = 0,
                                     TablePolicy tables = TablePolicy::make_clean);
std::size_t compressBegin_internal(BRISK_Compressor* ctx, const BRISK_Compressor_params& params,
                                   std::uint64_t pledged_size, bool buffered, std::size_t loaded_dict_size = 0,
                                   TablePolicy tables = TablePolicy::make_clean);
// Overwrites the context's match tables with another match state's and
// takes over its window: every table is marked dirty first, a table with
// no counterpart in `from` is zeroed (so is the three-byte table when
// `from` has none), and all are marked clean after. The window may lie
// below the context's own earlier indices, so no entry of an earlier
// frame may survive in memory still known clean. `drop_tags`: `from`'s
// entries carry a tag beside the index (prepared dictionaries of the fast
// strategies), which the copies lose.
void copy_match_tables(BRISK_Compressor* ctx, const MatchState& from, bool drop_tags);
std::size_t compressContinue_internal(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                      std::size_t size, bool frame_mode, bool last);
std::size_t compressEnd_internal(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                 std::size_t size);
// A new session: the stream awaits its next frame, nothing is pledged, and
// a frame the library began (a stream's, a failed one-shot call's) is over,
// its worker jobs ended.
// A frame the caller began with the buffer-less calls goes on.
void session_reset(BRISK_Compressor* ctx);
// Where a one-shot or buffer-less frame begins, before anything can refuse
// it: whatever frame the context held is over, a streamed frame under way
// is given up and the next streamed frame starts from a new session.
void begin_outside_stream(BRISK_Compressor* ctx);
// The transparent start of a streamed frame for `directive` with `total`
// input bytes known. `single_thread`: the frame never goes to the workers.
std::size_t init_stream(BRISK_Compressor* ctx, StreamDirective directive, std::size_t total,
                        bool single_thread = false);
std::size_t write_frame_header_internal(std::uint8_t* dst, std::size_t capacity, const BRISK_Compressor_params& p,
                                        std::uint64_t pledged, std::uint32_t dict_id);
// Begins a frame of `size` bytes on this thread as a stream ending in one
// call would: the caller's parameters, prefix, dictionary or prepared
// dictionary.
std::size_t begin_whole_frame(BRISK_Compressor* ctx, std::size_t size);

// A block's two stages: its sequences (trailing literals included) and
// their entropy coding (0: store raw, 1: a run, else the content size).
std::size_t build_seq_store(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size);
std::size_t entropy_block(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src,
                          std::size_t size, bool frame_mode);
// A block written as several blocks, headers included: split where the
// statistics change (post_block_splitter), or into pieces of about
// target_cblock_size compressed bytes. Result: bytes written.
std::size_t compress_block_split(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                 const std::uint8_t* src, std::size_t size, bool last);
std::size_t compress_block_targeted(BRISK_Compressor* ctx, std::uint8_t* dst, std::size_t capacity,
                                    const std::uint8_t* src, std::size_t size, bool last);

// Parameters of a level for a source and dictionary size, switches resolved.
BRISK_Compressor_params level_params_internal(int level, std::uint64_t size, std::size_t dict_size,
                                              const BRISK_Compressor_params& base);
// Loads a dictionary into the begun frame's block state and tables.
// Result: its id (0 for raw content), or an error.
std::size_t insert_dictionary(BRISK_Compressor* ctx, const void* dict, std::size_t size, DictKind kind,
                              TableFillMode mode = TableFillMode::fast,
                              TableTarget target = TableTarget::for_context);
// What a dictionary is loaded into: a frame's block state and match state,
// or a prepared dictionary's. The arena is the one the match tables lie
// in; the long-distance state (null: none) also indexes raw content.
struct DictLoadTarget {
  BlockState* block_state;
  MatchState* match_state;
  Workspace* workspace;
  const BRISK_Compressor_params* params;
  LongMatcherState* ldm_state;
  const LongMatcherParams* ldm_params;
};
std::size_t insert_dictionary(const DictLoadTarget& target, const void* dict, std::size_t size, DictKind kind,
                              TableFillMode mode, TableTarget table_target);
// How a frame of `pledged` bytes uses a prepared dictionary.
enum class DictUse : std::uint32_t { attach = 0, copy = 1, reload = 2 };
// What a frame's set-up reads of a prepared dictionary.
struct CompDictFacts {
  std::size_t content_size;
  int level;  // 0: made from explicit parameters
  std::uint32_t strategy;
  bool indexed;
  std::uint32_t dict_id;
};
CompDictFacts comp_dict_facts(const BRISK_CompDict* comp_dict);
// Whether a frame of `pledged` bytes that uses a prepared dictionary's
// tables searches them in place (else it takes a copy).
bool comp_dict_attaches(std::uint32_t strategy, bool indexed, std::uint64_t pledged, DictAttachPolicy policy,
                        bool force_max_window);
DictUse comp_dict_use(std::size_t dict_content_size, int dict_level, std::uint32_t strategy, bool indexed,
                      std::uint64_t pledged, DictAttachPolicy policy, bool force_max_window);
// Begins a frame with `comp_dict`'s tables or content; `params` are the frame's
// own (used when the content is reloaded, and for the window).
std::size_t begin_with_comp_dict(BRISK_Compressor* ctx, const BRISK_CompDict* comp_dict,
                                 const BRISK_Compressor_params& params, std::uint64_t pledged, bool buffered);
// The dictionary a streamed frame starts with: the caller's prepared one,
// or local_dict's (built on first use). Null when there is none.
std::size_t stream_comp_dict(BRISK_Compressor* ctx, const BRISK_CompDict** out);
// The raw dictionary a streamed frame starts with: the prefix, used up
// here, or the loaded dictionary (null dict when neither).
struct FrameDict {
  const void* dict;
  std::size_t size;
  DictKind kind;
};
FrameDict take_frame_dict(BRISK_Compressor* ctx);
// Whether a prepared dictionary was made with these parameters (those of
// them its tables depend on).
bool comp_dict_made_with(const BRISK_CompDict* cd, const BRISK_Compressor_params& p);
// A prepared dictionary, or null with the error in *err.
BRISK_CompDict* create_comp_dict(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                                 const BRISK_Compressor_params& given, AllocatorHooks hooks, std::size_t* err);

// The scratch area as room for the statistics pass: the block pre-splitter,
// its other user, is done with it before a block's sequences are found.
inline CountScratch count_scratch(const BRISK_Compressor* ctx) {
  return CountScratch{ctx->tmp_workspace, ctx->tmp_workspace_size};
}

// The sequence interface's share of the block pipeline.
inline SequenceProducerFn seq_producer_of(const BRISK_Compressor_params& p) {
  return reinterpret_cast<SequenceProducerFn>(p.seq_producer);
}
// Fills the SeqStore from a producer's parse of the block (trailing
// literals included). sequence_producer_failed when it fails.
std::size_t collect_from_producer(BRISK_Compressor* ctx, const std::uint8_t* src, std::size_t size);
// Appends the block's sequences to the collector; dst_size_too_small when
// they do not fit.
std::size_t copy_block_sequences(BRISK_Compressor* ctx, const SeqStore* seqs, const std::uint32_t rep[3]);

// The first block size for a full 128 KiB of input at `level` (0..4).
std::size_t BRISK_splitBlock(const void* block, std::size_t size, int level, void* scratch,
                             std::size_t scratch_size);

}  // namespace detail
}  // namespace brisk
