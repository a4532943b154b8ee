// The brisk encoder: parameter sets and levels, compression contexts, frames
// one-shot and block by block, and streaming compression.
//
// Results follow brisk.h: one size_t that is either an ordinary value or an
// error (test it with BRISK_isError). Nothing here throws or keeps global
// mutable state. A context (BRISK_Compressor, also named BRISK_CompStream)
// belongs to one thread at a time; it owns one arena that it reuses from
// frame to frame, so steady-state compression does not allocate.
//
// Strategies: fast and double-fast, the greedy and lazy parsers over a hash
// chain or, with row_match_finder on (the default from window_log 15), over
// tagged rows, the lazy parser over a binary tree, and the optimal parser.
// Long-distance matching (enable_long_distance_matching and the ldm_*
// settings) finds repeats far back in large windows; the strategy's own
// compressor then runs between those matches. The sequence interface (end of
// this file) exports parses, compresses from a caller's parse and lets a
// producer replace the match finder. post_block_splitter writes a block as
// several where its statistics change, and target_cblock_size as blocks of
// about that compressed size. With nb_workers above 0, frames of the
// streaming interface and of BRISK_compress2 are cut into jobs that many
// worker threads compress (on the context's pool, brisk_threads.h), unless
// the pledged size is 512 KiB or less; the other entry points and the
// sequence interface compress on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisk/brisk.h"

namespace brisk {

// ---- parameters -------------------------------------------------------------

enum class Strategy : std::uint32_t {
  fast = 1,
  doubleFast = 2,
  greedy = 3,
  lazy = 4,
  lazy2 = 5,
  treeLazy2 = 6,
  treeOpt = 7,
  treeOptDeep = 8,
  treeOptTwoPass = 9,
};

// The seven match-finder parameters. 0 in a field of a parameter set means
// "supplied by the level".
struct CompressionParams {
  std::uint32_t window_log;     // 10..31
  std::uint32_t chain_log;      // 6..30
  std::uint32_t hash_log;       // 6..30
  std::uint32_t search_log;     // 1..30
  std::uint32_t min_match;      // 3..7
  std::uint32_t target_length;  // 0..131072; for fast: the acceleration
  std::uint32_t strategy;       // 1..9 (Strategy)
};

struct FrameParams {
  std::uint32_t content_size_flag;
  std::uint32_t checksum_flag;
  std::uint32_t no_dict_id_flag;
};

struct FullParams {
  CompressionParams cparams;
  FrameParams fparams;
};

enum class AutoSwitch : std::uint32_t { automatic = 0, enable = 1, disable = 2 };
enum class BufferPolicy : std::uint32_t { buffered = 0, stable = 1 };
enum class DictAttachPolicy : std::uint32_t { default_policy = 0, force_attach = 1, force_copy = 2, force_load = 3 };
enum class ParamDerivationMode : std::uint32_t { no_attach_dict = 0, attach_dict = 1, create_comp_dict = 2, unknown = 3 };

enum class BRISK_cParameter : int {
  frame_format = 10,
  compression_level = 100,
  window_log = 101,
  hash_log = 102,
  chain_log = 103,
  search_log = 104,
  min_match = 105,
  target_length = 106,
  strategy = 107,
  target_cblock_size = 130,
  enable_long_distance_matching = 160,
  ldm_hash_log = 161,
  ldm_min_match = 162,
  ldm_bucket_size_log = 163,
  ldm_hash_rate_log = 164,
  content_size_flag = 200,
  checksum_flag = 201,
  dict_id_flag = 202,
  nb_workers = 400,
  job_size = 401,
  overlap_log = 402,
  rsyncable = 500,
  force_max_window = 1000,
  dict_attach_policy = 1001,
  literal_compression_mode = 1002,
  src_size_hint = 1004,
  enable_indexed_dict = 1005,
  in_buffer_mode = 1006,
  out_buffer_mode = 1007,
  block_delimiters = 1008,
  validate_sequences = 1009,
  post_block_splitter = 1010,
  row_match_finder = 1011,
  deterministic_ref_prefix = 1012,
  prefetch_comp_dict_tables = 1013,
  seq_producer_fallback = 1014,
  max_block_size = 1015,
  external_repcode_search = 1016,
  pre_block_splitter_level = 1017,
};

// A caller-filled parameter set. Fields named after a parameter hold its
// stored value; 0 means "derive it" unless the parameter table says
// otherwise. Fresh or reset: all 0 except compression_level 3 and
// content_size_flag 1.
struct BRISK_Compressor_params {
  FrameFormat frame_format;
  CompressionParams cparams;
  FrameParams fparams;
  int compression_level;
  std::uint32_t force_max_window;
  std::size_t target_cblock_size;
  int src_size_hint;
  DictAttachPolicy dict_attach_policy;
  AutoSwitch literal_compression_mode;
  int nb_workers;
  std::size_t job_size;
  int overlap_log;
  int rsyncable;
  AutoSwitch enable_long_distance_matching;
  std::uint32_t ldm_hash_log;
  std::uint32_t ldm_bucket_size_log;
  std::uint32_t ldm_min_match;
  std::uint32_t ldm_hash_rate_log;
  std::uint32_t ldm_window_log;
  std::uint32_t enable_indexed_dict;
  BufferPolicy in_buffer_mode;
  BufferPolicy out_buffer_mode;
  std::uint32_t block_delimiters;
  std::uint32_t validate_sequences;
  AutoSwitch post_block_splitter;
  int pre_block_splitter_level;
  std::size_t max_block_size;
  AutoSwitch row_match_finder;
  std::uint32_t deterministic_ref_prefix;
  AllocatorHooks allocator;
  AutoSwitch prefetch_comp_dict_tables;
  std::uint32_t seq_producer_fallback;
  void* seq_producer_state;
  void* seq_producer;
  AutoSwitch external_repcode_search;
};

// Null when allocation fails. Freed with BRISK_freeCompressorParams (null
// accepted), which returns the set to the C allocator it came from even when
// its `allocator` field names other hooks (those serve the contexts the set
// configures).
BRISK_Compressor_params* BRISK_createCompressorParams();
std::size_t BRISK_freeCompressorParams(BRISK_Compressor_params* params);
// 0, or generic for a null set.
std::size_t BRISK_CompressorParams_reset(BRISK_Compressor_params* params);
std::size_t BRISK_CompressorParams_init(BRISK_Compressor_params* params, int level);
std::size_t BRISK_CompressorParams_init_advanced(BRISK_Compressor_params* params, FullParams full);
// The value stored, or unsupported_parameter / parameter_out_of_bound (the
// set is then unchanged).
std::size_t BRISK_CompressorParams_setParameter(BRISK_Compressor_params* params, BRISK_cParameter param, int value);
std::size_t BRISK_CompressorParams_getParameter(const BRISK_Compressor_params* params, BRISK_cParameter param,
                                                int* value);
ParamBounds BRISK_cParam_getBounds(BRISK_cParameter param);
std::size_t BRISK_checkCParams(CompressionParams cparams);

int BRISK_minCLevel();      // -131072
int BRISK_maxCLevel();      // 22
int BRISK_defaultCLevel();  // 3
// Parameters of a level for an expected size (0: unknown) and dictionary size.
CompressionParams BRISK_getCParams(int level, std::uint64_t expected_size, std::size_t dict_size);
FullParams BRISK_getParams(int level, std::uint64_t expected_size, std::size_t dict_size);
CompressionParams BRISK_adjustCParams(CompressionParams cparams, std::uint64_t expected_size, std::size_t dict_size);
// Largest frame one-shot compression of `size` bytes can produce, or
// src_size_wrong for sizes at or above 0xFF00FF00FF00FF00.
std::size_t BRISK_compressBound(std::size_t size);
std::size_t BRISK_estimateCompressorSize(int level);
std::size_t BRISK_estimateCompressorSize_usingCParams(CompressionParams cparams);
std::size_t BRISK_estimateCompressorSize_usingCompressorParams(const BRISK_Compressor_params* params);
std::size_t BRISK_estimateCompStreamSize(int level);
std::size_t BRISK_estimateCompStreamSize_usingCParams(CompressionParams cparams);
std::size_t BRISK_estimateCompStreamSize_usingCompressorParams(const BRISK_Compressor_params* params);

// ---- contexts ---------------------------------------------------------------

struct BRISK_Compressor_s;
using BRISK_Compressor = BRISK_Compressor_s;
using BRISK_CompStream = BRISK_Compressor_s;

// Null on failure (allocation, or exactly one hook given).
BRISK_Compressor* BRISK_createCompressor();
BRISK_Compressor* BRISK_createCompressor_advanced(AllocatorHooks hooks);
// A context inside the caller's 8-byte aligned memory; it never allocates,
// and a frame that needs more than the memory fails with memory_allocation.
BRISK_Compressor* BRISK_initStaticCompressor(void* workspace, std::size_t size);
// 0; memory_allocation for a static context (nothing is freed). Null: 0.
std::size_t BRISK_freeCompressor(BRISK_Compressor* ctx);
std::size_t BRISK_sizeof_Compressor(const BRISK_Compressor* ctx);
// A session reset ends a streamed or one-shot frame under way (waiting for
// its worker jobs, so that what it borrowed is free once it returns); a
// frame begun with BRISK_compressBegin* goes on.
std::size_t BRISK_Compressor_reset(BRISK_Compressor* ctx, ResetScope scope);
// The all-ones size means unknown. wrong_stage during a frame.
std::size_t BRISK_Compressor_setPledgedSrcSize(BRISK_Compressor* ctx, std::uint64_t size);
std::size_t BRISK_Compressor_setParameter(BRISK_Compressor* ctx, BRISK_cParameter param, int value);
std::size_t BRISK_Compressor_getParameter(const BRISK_Compressor* ctx, BRISK_cParameter param, int* value);
// The whole set at once: wrong_stage during a frame or while a CompDict is
// referenced; unsupported_parameter for workers on a context in caller
// memory, as the setter answers. Nothing changes on error.
std::size_t BRISK_Compressor_setParametersUsingCompressorParams(BRISK_Compressor* ctx,
                                                                const BRISK_Compressor_params* params);
std::size_t BRISK_Compressor_setCParams(BRISK_Compressor* ctx, CompressionParams cparams);
std::size_t BRISK_Compressor_setFParams(BRISK_Compressor* ctx, FrameParams fparams);
std::size_t BRISK_Compressor_setParams(BRISK_Compressor* ctx, FullParams params);

// Makes `dst` continue from the state of `src`, which must have a frame
// begun by BRISK_compressBegin* and nothing compressed yet: same
// parameters, tables, window and entropy state. `pledged_size` 0 means
// unknown. wrong_stage otherwise; memory_allocation when dst cannot grow.
// dst keeps its own allocation hooks: what it allocates goes back to them.
std::size_t BRISK_copyCompressor(BRISK_Compressor* dst, const BRISK_Compressor* src, std::uint64_t pledged_size);
// Frames with workers run their jobs on `pool` (borrowed; several contexts
// may share it; null: the context makes its own). wrong_stage during a
// frame.
struct ThreadPool;
std::size_t BRISK_Compressor_refThreadPool(BRISK_Compressor* ctx, ThreadPool* pool);
// Bytes ready to be flushed without more input; 0 for single-threaded frames.
std::size_t BRISK_toFlushNow(BRISK_Compressor* ctx);
// The next frame starts with no usable repeat offsets (all 0).
void BRISK_invalidateRepCodes(BRISK_Compressor* ctx);

struct FrameProgression {
  std::uint64_t ingested;
  std::uint64_t consumed;
  std::uint64_t produced;
  std::uint64_t flushed;
  std::uint32_t current_job_id;
  std::uint32_t nb_active_workers;
};
FrameProgression BRISK_getFrameProgression(const BRISK_Compressor* ctx);

// ---- one-shot and buffer-less frames ---------------------------------------

// A temporary context, released completely before returning.
std::size_t BRISK_compress(void* dst, std::size_t capacity, const void* src, std::size_t size, int level);
std::size_t BRISK_compressWithCompressor(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                         std::size_t size, int level);
std::size_t BRISK_compress_advanced(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                    std::size_t size, FullParams params);

// With a dictionary: a full one (beginning with the dictionary magic)
// supplies entropy tables, repeat offsets and content, anything else is
// raw content; fewer than 8 bytes are ignored. The content is history the
// frame may refer to; the frame names the dictionary's id.
// dictionary_corrupted for a full dictionary whose header does not hold.
std::size_t BRISK_compress_usingDict(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                     std::size_t size, const void* dict, std::size_t dict_size, int level);
std::size_t BRISK_compressBegin_usingDict(BRISK_Compressor* ctx, const void* dict, std::size_t dict_size,
                                          int level);
std::size_t BRISK_compressBegin(BRISK_Compressor* ctx, int level);

// Dictionaries of the streaming and BRISK_compress2 frames. Each setter
// first drops every dictionary and fails with wrong_stage during a frame.
// A loaded dictionary serves every following frame (by_copy keeps a copy
// made through the context's hooks, memory_allocation for a static
// context); a prefix serves the next frame only. A null or empty one sets
// none.
std::size_t BRISK_Compressor_loadDictionary(BRISK_Compressor* ctx, const void* dict, std::size_t size);
std::size_t BRISK_Compressor_loadDictionary_byReference(BRISK_Compressor* ctx, const void* dict, std::size_t size);
std::size_t BRISK_Compressor_loadDictionary_advanced(BRISK_Compressor* ctx, const void* dict, std::size_t size,
                                                     DictStorage storage, DictKind kind);
std::size_t BRISK_Compressor_refPrefix(BRISK_Compressor* ctx, const void* prefix, std::size_t size);
std::size_t BRISK_Compressor_refPrefix_advanced(BRISK_Compressor* ctx, const void* prefix, std::size_t size,
                                                DictKind kind);
std::size_t BRISK_clearAllDicts(BRISK_Compressor* ctx);

// ---- prepared dictionaries ---------------------------------------------------

// A dictionary loaded once into match tables and entropy tables, shared
// read-only by any number of contexts (also on different threads) for as
// long as they use it. by_reference keeps pointing at the caller's buffer.
struct BRISK_CompDict_s;
using BRISK_CompDict = BRISK_CompDict_s;

BRISK_CompDict* BRISK_createCompDict(const void* dict, std::size_t size, int level);
BRISK_CompDict* BRISK_createCompDict_byReference(const void* dict, std::size_t size, int level);
BRISK_CompDict* BRISK_createCompDict_advanced(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                                              CompressionParams cparams, AllocatorHooks hooks);
BRISK_CompDict* BRISK_createCompDict_advanced2(const void* dict, std::size_t size, DictStorage storage,
                                               DictKind kind, const BRISK_Compressor_params* params,
                                               AllocatorHooks hooks);
// A prepared dictionary placed in the caller's workspace (8-byte aligned, at
// least BRISK_estimateCompDictSize_advanced bytes for these parameters and
// storage), built for level 0 with the given parameters. Null when the
// workspace does not fit or the dictionary cannot be loaded. The memory
// stays the caller's: BRISK_freeCompDict refuses it.
const BRISK_CompDict* BRISK_initStaticCompDict(void* workspace, std::size_t workspace_size, const void* dict,
                                               std::size_t size, DictStorage storage, DictKind kind,
                                               CompressionParams cparams);
// Ends a prepared dictionary; one in caller memory is refused
// (memory_allocation) and left as it is.
std::size_t BRISK_freeCompDict(BRISK_CompDict* comp_dict);
std::size_t BRISK_sizeof_CompDict(const BRISK_CompDict* comp_dict);
std::size_t BRISK_estimateCompDictSize_advanced(std::size_t dict_size, CompressionParams cparams,
                                                DictStorage storage);
std::size_t BRISK_estimateCompDictSize(std::size_t dict_size, int level);
std::uint32_t BRISK_getDictID_fromCompDict(const BRISK_CompDict* comp_dict);
// The prepared dictionary of the following frames (null: none). The
// context never frees it.
std::size_t BRISK_Compressor_refCompDict(BRISK_Compressor* ctx, const BRISK_CompDict* comp_dict);
std::size_t BRISK_compressBegin_usingCompDict_advanced(BRISK_Compressor* ctx, const BRISK_CompDict* comp_dict,
                                                       FrameParams fparams, std::uint64_t pledged_size);
std::size_t BRISK_compressBegin_usingCompDict(BRISK_Compressor* ctx, const BRISK_CompDict* comp_dict);
std::size_t BRISK_compress_usingCompDict_advanced(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                                  const void* src, std::size_t size, const BRISK_CompDict* comp_dict,
                                                  FrameParams fparams);
std::size_t BRISK_compress_usingCompDict(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                         std::size_t size, const BRISK_CompDict* comp_dict);
std::size_t BRISK_compressBegin_advanced(BRISK_Compressor* ctx, FullParams params, std::uint64_t pledged_size);
// Each piece must stay readable and unchanged until the frame ends (it is
// the history later pieces refer to). Result: bytes written. These three
// carry on only a frame begun with BRISK_compressBegin* (or copied), which
// a session reset leaves as it is; any other frame (a one-shot, streamed or
// sequence call's) is that call's own: wrong_stage. A call that fails after
// its piece went in ends the frame (begin a new one); one refused before
// that (no room for the header) leaves it to be tried again.
std::size_t BRISK_compressContinue(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                   std::size_t size);
std::size_t BRISK_compressEnd(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                              std::size_t size);
std::size_t BRISK_getBlockSize(const BRISK_Compressor* ctx);
// The content of one compressed block without its header, or 0 when the
// caller should store it raw.
std::size_t BRISK_compressBlock(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                                std::size_t size);
std::size_t BRISK_writeSkippableFrame(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                      std::uint32_t variant);
std::size_t BRISK_writeLastEmptyBlock(void* dst, std::size_t capacity);

// ---- streaming --------------------------------------------------------------

enum class StreamDirective : int { continue_frame = 0, flush = 1, end = 2 };

// Compresses what the buffers allow. Result: bytes still held for output
// (0 when everything asked for is written), or an error. An error inside
// the frame ends it: every streamed call is then refused (wrong_stage)
// until the session is reset. A refusal of the call's buffers (their
// positions, or stable buffers moved) or of input beyond a worker frame's
// pledge changes nothing, and the frame goes on. A prefix serves the frame
// whose start it meets, also when that start is refused.
std::size_t BRISK_streamCompressStep(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input,
                                     StreamDirective directive);
std::size_t BRISK_streamCompressStep_simpleArgs(BRISK_Compressor* ctx, void* dst, std::size_t dst_capacity,
                                                std::size_t* dst_pos, const void* src, std::size_t src_size,
                                                std::size_t* src_pos, StreamDirective directive);
std::size_t BRISK_compressStream(BRISK_Compressor* ctx, OutBuffer* output, InBuffer* input);
std::size_t BRISK_flushStream(BRISK_Compressor* ctx, OutBuffer* output);
std::size_t BRISK_endStream(BRISK_Compressor* ctx, OutBuffer* output);
// One whole frame with the context's parameters; dst_size_too_small when it
// does not fit.
std::size_t BRISK_compress2(BRISK_Compressor* ctx, void* dst, std::size_t capacity, const void* src,
                            std::size_t size);

BRISK_CompStream* BRISK_createCompStream();
BRISK_CompStream* BRISK_createCompStream_advanced(AllocatorHooks hooks);
BRISK_CompStream* BRISK_initStaticCompStream(void* workspace, std::size_t size);
std::size_t BRISK_freeCompStream(BRISK_CompStream* ctx);
std::size_t BRISK_sizeof_CompStream(const BRISK_CompStream* ctx);
// 0 pledges "unknown".
std::size_t BRISK_resetCompStream(BRISK_CompStream* ctx, std::uint64_t pledged_size);
// Each begins with a session reset. These two drop every dictionary too.
std::size_t BRISK_initCompStream(BRISK_CompStream* ctx, int level);
std::size_t BRISK_initCompStream_srcSize(BRISK_CompStream* ctx, int level, std::uint64_t pledged_size);
// A copy of `dict` (automatic content type) serves the following frames.
std::size_t BRISK_initCompStream_usingDict(BRISK_CompStream* ctx, const void* dict, std::size_t dict_size, int level);
// Explicit parameters in place of a level; `pledged_size` 0 is unknown only
// when `params.fparams.content_size_flag` is 0.
std::size_t BRISK_initCompStream_advanced(BRISK_CompStream* ctx, const void* dict, std::size_t dict_size,
                                          FullParams params, std::uint64_t pledged_size);
std::size_t BRISK_initCompStream_usingCompDict(BRISK_CompStream* ctx, const BRISK_CompDict* comp_dict);
// `pledged_size` is taken as given (0 is an empty frame).
std::size_t BRISK_initCompStream_usingCompDict_advanced(BRISK_CompStream* ctx, const BRISK_CompDict* comp_dict,
                                                        FrameParams fparams, std::uint64_t pledged_size);
std::size_t BRISK_CompStreamInSize();   // 131072
std::size_t BRISK_CompStreamOutSize();  // 131591

// ---- sequences --------------------------------------------------------------

// One match of a parse: `lit_length` literals, then `match_length` bytes
// copied from `offset` bytes back. offset 0 with match_length 0 is a block
// delimiter whose lit_length counts the block's last literals. `rep` (output
// only) is 1..3 when the match was coded as that repeat offset.
struct SequenceRecord {
  std::uint32_t offset;
  std::uint32_t lit_length;
  std::uint32_t match_length;
  std::uint32_t rep;
};

// A producer replaces the match finder block by block: it writes the
// block's parse into `out` (ending with a delimiter, or one is appended)
// and returns the count; 0 or more than `capacity` means it failed.
using SequenceProducerFn = std::size_t (*)(void* state, SequenceRecord* out, std::size_t capacity,
                                           const void* src, std::size_t size, const void* dict,
                                           std::size_t dict_size, int level, std::size_t window_size);

// Most records (sequences and delimiters) an input of `size` bytes needs.
std::size_t BRISK_sequenceBound(std::size_t size);
// The parse the context's parameters choose for `src`, every block ended by
// a delimiter. Result: records written, or an error (dst_size_too_small
// when `capacity` runs out; unsupported_parameter with a superblock target
// or workers; memory_allocation for a static context, which cannot hold the
// scratch frame).
std::size_t BRISK_generateSequences(BRISK_Compressor* ctx, SequenceRecord* out, std::size_t capacity,
                                    const void* src, std::size_t size);
// Drops the delimiters (their literals join the next record). Result: the
// records kept.
std::size_t BRISK_mergeBlockDelimiters(SequenceRecord* seqs, std::size_t count);
// One frame of `src` from the caller's parse: with block_delimiters 1 each
// block ends with a delimiter, with 0 the parse is cut into blocks here.
// Every record is checked (offsets within the window and the input before
// the match, match lengths of 3 or more, blocks within the block size and
// the input); a parse that does not describe `src` is
// external_sequences_invalid.
std::size_t BRISK_compressSequences(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                    const SequenceRecord* seqs, std::size_t count, const void* src,
                                    std::size_t size);
// As BRISK_compressSequences from the parse and its literals alone (no raw
// or RLE blocks are possible); needs block_delimiters 1 and no checksum.
std::size_t BRISK_compressSequencesAndLiterals(BRISK_Compressor* ctx, void* dst, std::size_t capacity,
                                               const SequenceRecord* seqs, std::size_t count,
                                               const void* literals, std::size_t lit_size,
                                               std::size_t lit_capacity, std::size_t decompressed_size);
// A match of a caller's parse for BRISK_referenceExternalSequences.
struct RawSequence {
  std::uint32_t offset;  // distance, not 0
  std::uint32_t lit_length;
  std::uint32_t match_length;
};
// Hands the context a parse for the blocks that follow in the current
// frame (after BRISK_compressBegin*): they take these matches and search
// only between them. The array is borrowed and consumed in place (records
// are shortened as blocks use them); it must outlive its use. A match that
// reaches outside the window or the input before it, or is shorter than 3
// bytes, fails the block with external_sequences_invalid.
void BRISK_referenceExternalSequences(BRISK_Compressor* ctx, RawSequence* seqs, std::size_t count);
// A null function clears the producer.
void BRISK_registerSequenceProducer(BRISK_Compressor* ctx, void* state, SequenceProducerFn fn);
void BRISK_CompressorParams_registerSequenceProducer(BRISK_Compressor_params* params, void* state,
                                                     SequenceProducerFn fn);

}  // namespace brisk
