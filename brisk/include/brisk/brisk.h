// The brisk decoder: frames, blocks, entropy tables, streaming, dictionaries,
// size queries and the XXH64 checksum.
//
// Every fallible function returns one size_t: an ordinary result (a byte
// count, a hint) or an error, encoded as 2^64 - ErrorCode. Test a result with
// BRISK_isError and name it with BRISK_getErrorName. Nothing here throws, and
// nothing keeps global mutable state: a context or a DecompDict belongs to one
// thread at a time, a DecompDict may be read by many contexts at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisk {

// ---- errors and version ---------------------------------------------------

enum class ErrorCode : std::uint32_t {
  no_error = 0,
  generic = 1,
  unknown_frame_descriptor = 10,
  version_not_supported = 12,
  unsupported_frame_parameter = 14,
  frame_requires_too_much_memory = 16,
  data_corruption = 20,
  checksum_mismatch = 22,
  literals_header_wrong = 24,
  dictionary_corrupted = 30,
  dictionary_mismatch = 32,
  dictionary_creation_failed = 34,
  unsupported_parameter = 40,
  unsupported_parameter_combination = 41,
  parameter_out_of_bound = 42,
  table_log_too_large = 44,
  max_symbol_value_too_large = 46,
  max_symbol_value_too_small = 48,
  cannot_produce_uncompressed_block = 49,
  stability_condition_not_respected = 50,
  wrong_stage = 60,
  init_missing = 62,
  memory_allocation = 64,
  workspace_too_small = 66,
  dst_size_too_small = 70,
  src_size_wrong = 72,
  dst_buffer_null = 74,
  no_progress_dst_full = 80,
  no_progress_input_empty = 82,
  frame_index_too_large = 100,
  io_error = 102,
  dst_buffer_wrong = 104,
  src_buffer_wrong = 105,
  sequence_producer_failed = 106,
  external_sequences_invalid = 107,
};

// 1 when `result` is an encoded error (one of the 119 largest size values).
std::uint32_t BRISK_isError(std::size_t result);
// The code of an error result; no_error for an ordinary result.
ErrorCode BRISK_getErrorCode(std::size_t result);
// The fixed message of a result's code ("No error" for ordinary results).
// Static text, valid for the life of the process.
const char* BRISK_getErrorName(std::size_t result);
// The fixed message of a code; "Unknown error code" for unlisted values.
const char* BRISK_getErrorString(ErrorCode code);
std::uint32_t BRISK_versionNumber();   // 10000
const char* BRISK_versionString();     // "1.0.0"

// ---- XXH64 ----------------------------------------------------------------

struct Xxh64State {
  std::uint64_t total_length;
  std::uint64_t lanes[4];
  unsigned char buffer[32];
  std::uint32_t buffered_size;
};

// One-shot hash; a null `data` hashes as empty input whatever `length` says.
std::uint64_t BRISK_XXH64(const void* data, std::size_t length, std::uint64_t seed);
std::size_t BRISK_XXH64_reset(Xxh64State* state, std::uint64_t seed);
// Adds bytes (a null `data` changes nothing). Any split gives the hash of
// the concatenation.
std::size_t BRISK_XXH64_update(Xxh64State* state, const void* data, std::size_t length);
// Hash of everything fed since the reset; the state is left unchanged.
std::uint64_t BRISK_XXH64_digest(const Xxh64State* state);

// ---- shared records -------------------------------------------------------

// Allocation hooks of every object. Both functions null: the C allocator.
// Exactly one null: creation fails.
struct AllocatorHooks {
  void* (*allocate)(void* opaque, std::size_t size);
  void (*free)(void* opaque, void* address);
  void* opaque;
};

struct InBuffer {
  const void* src;
  std::size_t size;
  std::size_t pos;
};

struct OutBuffer {
  void* dst;
  std::size_t size;
  std::size_t pos;
};

enum class FrameFormat : std::uint32_t { standard = 0, magicless = 1 };
enum class FrameKind : std::uint32_t { standard = 0, skippable = 1 };

inline constexpr std::uint64_t content_size_unknown = ~std::uint64_t{0};
inline constexpr std::uint64_t content_size_error = ~std::uint64_t{0} - 1;
inline constexpr std::uint32_t BRISK_MAGIC = 0xFD2FB528u;
inline constexpr std::uint32_t BRISK_MAGIC_SKIPPABLE_START = 0x184D2A50u;
inline constexpr std::uint32_t BRISK_MAGIC_DICTIONARY = 0xEC30A437u;
inline constexpr std::size_t BRISK_BLOCKSIZE_MAX = 131072;

struct FrameHeader {
  std::uint64_t frame_content_size;  // or content_size_unknown; skippable: payload size
  std::uint64_t window_size;
  std::uint32_t block_size_max;
  FrameKind frame_type;
  std::uint32_t header_size;         // 8 for a skippable frame
  std::uint32_t dict_id;             // skippable: the magic variant 0..15
  std::uint32_t checksum_flag;
  std::uint32_t reserved1;
  std::uint32_t reserved2;
};

// ---- decompression context ------------------------------------------------

struct BRISK_Decompressor_s;
using BRISK_Decompressor = BRISK_Decompressor_s;
using BRISK_DecompStream = BRISK_Decompressor_s;
struct DecompDict;

enum class BRISK_dParam : int {
  window_log_max = 100,
  frame_format = 1000,
  out_buffer_mode = 1001,
  ignore_checksum = 1002,
  multiple_decomp_dicts = 1003,
  huffman_disable_flag = 1004,
  max_block_size = 1005,
};

enum class ResetScope : int { session_only = 1, parameters = 2, session_and_parameters = 3 };

struct ParamBounds {
  std::size_t error;
  int lower;
  int upper;
};

enum class InputType : int {
  frame_header = 0,
  block_header = 1,
  block = 2,
  last_block = 3,
  checksum = 4,
  skippable_frame = 5,
};

// Creation gives null on failure. A static context lives in the caller's
// 8-byte aligned workspace (at least BRISK_estimateDecompressorSize bytes;
// the rest serves as streaming buffers) and never allocates.
BRISK_Decompressor* BRISK_createDecompressor();
BRISK_Decompressor* BRISK_createDecompressor_advanced(AllocatorHooks hooks);
BRISK_Decompressor* BRISK_initStaticDecompressor(void* workspace, std::size_t size);
// 0, or memory_allocation for a static context (left unchanged). Null: 0.
std::size_t BRISK_freeDecompressor(BRISK_Decompressor* ctx);
// Copies the frame-decoding state of `src` (not its streaming buffers); the
// copy refers to its own tables wherever `src` referred to its own.
void BRISK_copyDecompressor(BRISK_Decompressor* dst, const BRISK_Decompressor* src);
std::size_t BRISK_sizeof_Decompressor(const BRISK_Decompressor* ctx);
std::size_t BRISK_Decompressor_reset(BRISK_Decompressor* ctx, ResetScope scope);

std::size_t BRISK_Decompressor_setParameter(BRISK_Decompressor* ctx, BRISK_dParam param, int value);
std::size_t BRISK_Decompressor_getParameter(const BRISK_Decompressor* ctx, BRISK_dParam param, int* value);
ParamBounds BRISK_dParam_getBounds(BRISK_dParam param);
// Largest window a streamed frame may declare: 1,024 .. 2^31 bytes.
std::size_t BRISK_Decompressor_setMaxWindowSize(BRISK_Decompressor* ctx, std::size_t max_window_size);
std::size_t BRISK_Decompressor_setFormat(BRISK_Decompressor* ctx, FrameFormat format);

// ---- frame headers ----------------------------------------------------------

// 0 when `header` is filled; a positive count when more input is needed; or
// an error.
std::size_t BRISK_getFrameHeader_advanced(FrameHeader* header, const void* src, std::size_t src_size,
                                          FrameFormat format);
std::size_t BRISK_getFrameHeader(FrameHeader* header, const void* src, std::size_t src_size);
std::size_t BRISK_frameHeaderSize(const void* src, std::size_t src_size);

// ---- one-shot decompression (regenerated size or error) ---------------------

std::size_t BRISK_decompress(void* dst, std::size_t capacity, const void* src, std::size_t src_size);
std::size_t BRISK_decompressWithDecompressor(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                             const void* src, std::size_t src_size);
std::size_t BRISK_decompress_usingDict(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                       const void* src, std::size_t src_size, const void* dict,
                                       std::size_t dict_size);
std::size_t BRISK_decompress_usingDecompDict(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                             const void* src, std::size_t src_size,
                                             const DecompDict* decomp_dict);

// ---- buffer-less decompression ----------------------------------------------
// Feed exactly BRISK_nextSrcSizeToDecompress bytes per step (Raw_Block
// content may come in smaller pieces); 0 means the frame is complete.

std::size_t BRISK_decompressBegin(BRISK_Decompressor* ctx);
std::size_t BRISK_decompressBegin_usingDict(BRISK_Decompressor* ctx, const void* dict, std::size_t dict_size);
std::size_t BRISK_decompressBegin_usingDecompDict(BRISK_Decompressor* ctx, const DecompDict* decomp_dict);
std::size_t BRISK_nextSrcSizeToDecompress(const BRISK_Decompressor* ctx);
InputType BRISK_nextInputType(const BRISK_Decompressor* ctx);
std::size_t BRISK_decompressContinue(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                     std::size_t src_size);
// A compressed block outside any frame (block limit 131,072).
std::size_t BRISK_decompressBlock(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                  std::size_t src_size);
// Declares bytes the caller placed in the history itself.
std::size_t BRISK_insertBlock(BRISK_Decompressor* ctx, const void* block_start, std::size_t block_size);

// ---- streaming decompression ------------------------------------------------

BRISK_DecompStream* BRISK_createDecompStream();
BRISK_DecompStream* BRISK_createDecompStream_advanced(AllocatorHooks hooks);
BRISK_DecompStream* BRISK_initStaticDecompStream(void* workspace, std::size_t size);
std::size_t BRISK_freeDecompStream(BRISK_DecompStream* ctx);
std::size_t BRISK_sizeof_DecompStream(const BRISK_DecompStream* ctx);
std::size_t BRISK_initDecompStream(BRISK_DecompStream* ctx);
std::size_t BRISK_initDecompStream_usingDict(BRISK_DecompStream* ctx, const void* dict, std::size_t dict_size);
std::size_t BRISK_initDecompStream_usingDecompDict(BRISK_DecompStream* ctx, const DecompDict* decomp_dict);
std::size_t BRISK_resetDecompStream(BRISK_DecompStream* ctx);
// Decodes as much as the buffers allow. Result: 0 when a frame is complete
// and flushed, 1 when output of a finished frame is pending, otherwise a
// hint of the input wanted next; or an error (reset the session after one).
std::size_t BRISK_decompressStream(BRISK_DecompStream* ctx, OutBuffer* output, InBuffer* input);
std::size_t BRISK_decompressStream_simpleArgs(BRISK_DecompStream* ctx, void* dst, std::size_t dst_capacity,
                                              std::size_t* dst_pos, const void* src, std::size_t src_size,
                                              std::size_t* src_pos);
std::size_t BRISK_DecompStreamInSize();
std::size_t BRISK_DecompStreamOutSize();
std::size_t BRISK_decodingBufferSize_min(std::uint64_t window_size, std::uint64_t content_size);
std::size_t BRISK_estimateDecompStreamSize(std::size_t window_size);
std::size_t BRISK_estimateDecompStreamSize_fromFrame(const void* src, std::size_t src_size);

// ---- dictionaries -----------------------------------------------------------

enum class DictStorage : int { by_copy = 0, by_reference = 1 };
enum class DictKind : int { automatic = 0, raw_content = 1, full_dictionary = 2 };

// A prepared dictionary: immutable after creation, readable by many
// contexts at once. By reference, the caller keeps `dict` alive and unchanged
// for the DecompDict's life. Null on failure.
DecompDict* BRISK_createDecompDict_advanced(const void* dict, std::size_t size, DictStorage storage,
                                            DictKind kind, AllocatorHooks hooks);
DecompDict* BRISK_createDecompDict(const void* dict, std::size_t size);
DecompDict* BRISK_createDecompDict_byReference(const void* dict, std::size_t size);
// In the caller's memory: the caller gives the workspace back itself.
DecompDict* BRISK_initStaticDecompDict(void* workspace, std::size_t workspace_size, const void* dict,
                                       std::size_t size, DictStorage storage, DictKind kind);
// memory_allocation, and nothing freed, for one made in caller memory.
std::size_t BRISK_freeDecompDict(DecompDict* decomp_dict);
std::size_t BRISK_estimateDecompDictSize(std::size_t dict_size, DictStorage storage);
std::size_t BRISK_sizeof_DecompDict(const DecompDict* decomp_dict);
std::uint32_t BRISK_getDictID_fromDecompDict(const DecompDict* decomp_dict);
const void* BRISK_DecompDict_dictContent(const DecompDict* decomp_dict);
std::size_t BRISK_DecompDict_dictSize(const DecompDict* decomp_dict);
void BRISK_copyDecompDictParameters(BRISK_Decompressor* ctx, const DecompDict* decomp_dict);
std::uint32_t BRISK_getDictID_fromDict(const void* dict, std::size_t size);
// The Dictionary_ID a standard frame names; 0 when none, for skippable
// frames and for incomplete or invalid headers.
std::uint32_t BRISK_getDictID_fromFrame(const void* src, std::size_t size);

// Context setters: wrong_stage unless the stream is between frames.
std::size_t BRISK_Decompressor_loadDictionary_advanced(BRISK_Decompressor* ctx, const void* dict,
                                                       std::size_t size, DictStorage storage, DictKind kind);
std::size_t BRISK_Decompressor_loadDictionary(BRISK_Decompressor* ctx, const void* dict, std::size_t size);
std::size_t BRISK_Decompressor_loadDictionary_byReference(BRISK_Decompressor* ctx, const void* dict,
                                                          std::size_t size);
// The prefix serves the next frame only; the caller keeps it alive.
std::size_t BRISK_Decompressor_refPrefix_advanced(BRISK_Decompressor* ctx, const void* prefix, std::size_t size,
                                                  DictKind kind);
std::size_t BRISK_Decompressor_refPrefix(BRISK_Decompressor* ctx, const void* prefix, std::size_t size);
// Borrowed: the caller keeps `decomp_dict` alive while the context may use
// it. With multiple_decomp_dicts 1 it also joins the context's set, from
// which a frame that names exactly its id picks it for that frame alone;
// the set keeps its borrowed DecompDicts until a parameter reset (a later
// setter, refDecompDict(null) included, releases none of them), so each
// stays alive until then or until the context is freed.
std::size_t BRISK_Decompressor_refDecompDict(BRISK_Decompressor* ctx, const DecompDict* decomp_dict);

// ---- frame size queries -----------------------------------------------------

struct FrameSizeInfo {
  std::size_t nb_blocks;
  std::size_t compressed_size;      // bytes, or an encoded error
  std::uint64_t decompressed_bound; // or content_size_error
};

std::uint32_t BRISK_isFrame(const void* buffer, std::size_t size);
std::uint32_t BRISK_isSkippableFrame(const void* buffer, std::size_t size);
std::size_t BRISK_readSkippableFrame(void* dst, std::size_t dst_capacity, std::uint32_t* variant,
                                     const void* src, std::size_t src_size);
std::uint64_t BRISK_declaredContentSize(const void* src, std::size_t src_size);
std::uint64_t BRISK_getDecompressedSize(const void* src, std::size_t src_size);
std::uint64_t BRISK_findDecompressedSize(const void* src, std::size_t src_size);
FrameSizeInfo BRISK_findFrameSizeInfo(const void* src, std::size_t src_size, FrameFormat format);
std::size_t BRISK_findFrameCompressedSize(const void* src, std::size_t src_size);
std::uint64_t BRISK_decompressBound(const void* src, std::size_t src_size);
std::size_t BRISK_decompressionMargin(const void* src, std::size_t src_size);
std::size_t BRISK_estimateDecompressorSize();

}  // namespace brisk
