// The decompression context, prepared dictionaries and the sequence tables
// shared by the decoder's units.
#pragma once

#include "entropy/huffman.h"

namespace brisk {

namespace detail {

// A decoding cell. The next state is this cell's index plus next_delta
// plus the bits it reads: the sequence loop steps from cell to cell without
// the table's address.
struct SeqCell {
  std::int16_t next_delta;
  std::uint8_t extra_bits;
  std::uint8_t bit_count;
  std::uint32_t base_value;
};

inline constexpr unsigned kLLMaxLog = 9;
inline constexpr unsigned kOFMaxLog = 8;
inline constexpr unsigned kMLMaxLog = 9;
inline constexpr unsigned kMaxLL = 35;
inline constexpr unsigned kMaxML = 52;
inline constexpr unsigned kMaxOff = 31;

// One size for the three kinds (the largest, 2^9 cells).
struct SeqTable {
  std::uint16_t fast_decode;
  // The most bits one sequence reads through the table: its largest extra
  // bits plus its log.
  std::uint16_t max_bits;
  std::uint32_t table_log;
  SeqCell cells[1u << 9];
};

struct DecompressionEntropy {
  SeqTable ll_table;
  SeqTable of_table;
  SeqTable ml_table;
  std::uint32_t huf_table[kHufTableWords];
  std::uint32_t rep[3];
  std::uint32_t fse_workspace[157];
};

// The three tables of a group (a context's, a dictionary's, the predefined
// ones) lie side by side in this order, one table's size apart: the sequence
// loop reaches all three from the first one.
static_assert(offsetof(DecompressionEntropy, of_table) == offsetof(DecompressionEntropy, ll_table) + sizeof(SeqTable) &&
              offsetof(DecompressionEntropy, ml_table) == offsetof(DecompressionEntropy, of_table) + sizeof(SeqTable));

enum class DecodeStage : std::uint32_t {
  awaiting_header_prefix = 0,
  awaiting_header_rest = 1,
  awaiting_block_header = 2,
  awaiting_block = 3,
  awaiting_last_block = 4,
  awaiting_checksum = 5,
  awaiting_skippable_header = 6,
  skipping_frame = 7,
};

enum class StreamStage : std::uint32_t {
  idle = 0,
  reading_header = 1,
  reading_input = 2,
  buffering_input = 3,
  flushing_buffer = 4,
};

enum class DictUse : int { always = -1, none = 0, once = 1 };

// Who began the frame under way, and so who may carry it on: the caller
// through the buffer-less calls (a begin, or a copy of a context whose
// caller's frame was open), or the streaming calls. One-shot calls begin
// and end their frames inside the call.
enum class FrameOwner : std::uint32_t { none = 0, caller = 1, stream = 2 };

// The frame under way and what the caller gave for it. Written by the
// frame calls of decompressor.cpp (begin, end, fail) and the stream's
// header stage alone.
struct FrameRecord {
  FrameOwner owner;  // none: no call may carry a frame on
  // The streamed frame has met its start (its first byte that is not one
  // of a skippable frame's, or a refusal), and has taken the dictionary
  // the context held for the next frame, `dict`, whatever its end. A
  // skippable frame takes none: the next frame that decodes content does.
  std::uint32_t dict_taken;
  const DecompDict* dict;
  // A streamed call failed inside its frame: every streamed call is
  // refused until the session is reset.
  std::uint32_t stream_failed;
};

struct DecompDictSet {
  const DecompDict** slots;
  std::size_t slot_count;
  std::size_t entry_count;
};

// The context's own literal space: a whole literals section up to 64 KiB;
// a larger one that cannot sit past the block's output is split, its last
// 64 KiB here and the rest at the end of the block's output space.
inline constexpr std::size_t kLiteralExtraSize = 65536;
inline constexpr std::size_t kLiteralBufferSize = kLiteralExtraSize + 32;

// Where the current block's literals are.
enum class LiteralPlacement : int { outside_destination = 0, in_destination = 1, split = 2 };
inline constexpr std::size_t kHeaderBufferSize = 18;

// Builds a sequence table from normalized counts.
void build_fse_table(SeqTable* table, const std::int16_t* counts, unsigned max_symbol, const std::uint32_t* base,
                     const std::uint8_t* extra, unsigned table_log, std::uint32_t* workspace);
const SeqTable& predefined_ll_table();
const SeqTable& predefined_of_table();
const SeqTable& predefined_ml_table();
extern const std::uint32_t kLitLenBaseValues[36];
extern const std::uint8_t kLitLenExtraBits[36];
extern const std::uint32_t kMatchLenBaseValues[53];
extern const std::uint8_t kMatchLenExtraBits[53];
extern const std::uint32_t kOffsetBaseValues[32];
extern const std::uint8_t kOffsetExtraBits[32];

void* hooks_alloc(const AllocatorHooks& hooks, std::size_t size);
void hooks_free(const AllocatorHooks& hooks, void* p);
inline bool hooks_valid(const AllocatorHooks& hooks) { return (hooks.allocate == nullptr) == (hooks.free == nullptr); }

}  // namespace detail

struct DecompDict {
  void* dict_buffer;
  const void* dict_content;
  std::size_t dict_size;
  detail::DecompressionEntropy entropy;
  std::uint32_t dict_id;
  std::uint32_t entropy_present;
  // Made in caller memory (BRISK_initStaticDecompDict): never freed here.
  std::uint32_t in_caller_memory;
  AllocatorHooks allocator;
};

struct BRISK_Decompressor_s {
  // Active tables.
  const detail::SeqTable* ll_table_ref;
  const detail::SeqTable* ml_table_ref;
  const detail::SeqTable* of_table_ref;
  const std::uint32_t* huf_table_ref;
  detail::DecompressionEntropy entropy;
  std::uint8_t huf_workspace[detail::kHufWorkspaceSize];
  // History window.
  const std::uint8_t* history_end;
  const std::uint8_t* segment_start;
  const std::uint8_t* virtual_base;
  const std::uint8_t* previous_segment_end;
  // Frame decoding state.
  std::size_t next_input_size;
  FrameHeader frame_header;
  std::uint64_t decoded_size;
  std::uint32_t block_type;
  detail::DecodeStage stage;
  std::uint32_t literal_entropy_ready;
  std::uint32_t sequence_entropy_ready;
  Xxh64State checksum_state;
  std::size_t header_size;
  FrameFormat frame_format;
  std::uint32_t ignore_checksum;
  std::uint32_t verify_checksum;
  const std::uint8_t* literal_ptr;
  AllocatorHooks allocator;
  std::size_t literal_count;
  std::size_t rle_block_size;
  std::size_t static_size;
  int in_frame;
  detail::FrameRecord frame;
  // Dictionary state.
  DecompDict* local_decomp_dict;
  const DecompDict* active_decomp_dict;
  std::uint32_t dict_id;
  int decomp_dict_cold;
  detail::DictUse dict_use;
  detail::DecompDictSet* decomp_dict_set;
  int multiple_decomp_dicts;
  int huffman_disable_flag;
  int max_block_size;
  // local_decomp_dict lies at the end of a static context's workspace
  // (the streaming buffers stop before it).
  int local_in_workspace;
  int use_bmi2;  // the sequence loop's BMI2 build may run (set from the CPU)
  // Streaming state (not copied by BRISK_copyDecompressor).
  detail::StreamStage stream_stage;
  std::uint8_t* in_buffer;
  std::size_t in_buffer_size;
  std::size_t in_pos;
  std::size_t max_window_size;
  std::uint8_t* out_buffer;
  std::size_t out_buffer_size;
  std::size_t out_start;
  std::size_t out_end;
  std::size_t header_loaded;
  std::uint32_t held_back_byte;
  int no_progress_count;
  int out_buffer_mode;
  OutBuffer expected_out_buffer;
  // Literal space and header buffer.
  const std::uint8_t* literal_buffer;
  const std::uint8_t* literal_buffer_end;
  detail::LiteralPlacement literal_location;
  std::size_t oversized_count;
  std::uint8_t header_buffer[detail::kHeaderBufferSize];
  std::uint8_t literal_extra_buffer[detail::kLiteralBufferSize];
};

namespace detail {

inline std::size_t prefix_size(FrameFormat f) { return f == FrameFormat::standard ? 5 : 1; }
inline bool is_skippable_magic(std::uint32_t magic) { return (magic & 0xFFFFFFF0u) == BRISK_MAGIC_SKIPPABLE_START; }

struct BlockHeaderInfo {
  std::uint32_t block_type;
  std::uint32_t last_block;
  std::uint32_t regenerated_size;
};

std::size_t BRISK_getcBlockSize(const void* src, std::size_t src_size, BlockHeaderInfo* info);

// The offset table's share of far offsets (cells with more than 22 extra
// bits, on a 256-cell scale) and its largest extra-bit count.
struct OffsetInfo {
  std::uint32_t long_offset_share;
  std::uint32_t max_extra_bits;
};
OffsetInfo BRISK_getOffsetInfo(const SeqTable* offsets, int nb_seq);
std::size_t BRISK_decompressBlock_internal(BRISK_Decompressor* ctx, void* dst, std::size_t capacity,
                                           const void* src, std::size_t src_size, int streaming);
// The current history segment becomes the previous one; a new one starts.
void start_segment(BRISK_Decompressor* ctx, const std::uint8_t* start);
void check_continuity(BRISK_Decompressor* ctx, const void* dst, std::size_t capacity);
std::size_t decode_frame_header(BRISK_Decompressor* ctx, const void* src, std::size_t size);
const DecompDict* get_decomp_dict(BRISK_Decompressor* ctx);
// The DecompDict of the set that serves this one frame, or null.
const DecompDict* select_from_set(const BRISK_Decompressor* ctx, const FrameHeader& header);
void drop_dictionary(BRISK_Decompressor* ctx);
const DecompDict* dict_set_lookup(const DecompDictSet* set, std::uint32_t id);
void dict_set_free(BRISK_Decompressor* ctx);
void dict_set_clear(DecompDictSet* set);
std::size_t load_entropy(DecompressionEntropy* entropy, const void* dict, std::size_t size);

// The frame record's transitions (see FrameRecord).
// A frame begins: the frame state set up as by BRISK_decompressBegin,
// with `dd` attached (may be null); the record is not touched.
void begin_frame(BRISK_Decompressor* ctx, const DecompDict* dd);
std::size_t begin_frame_using_dict(BRISK_Decompressor* ctx, const void* dict, std::size_t size);
// The frame under way is over, however it ended: nothing carries it on.
void end_frame(BRISK_Decompressor* ctx);
// The frame and the stream's session are over (a begin, a one-shot call,
// a copy into the context): the stream waits for a new frame.
void end_session(BRISK_Decompressor* ctx);
// The buffer-less step, for a frame begun by anyone (the stream's own).
std::size_t continue_step(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                          std::size_t src_size);
// One-shot decoding of every frame in src, each begun and ended here.
std::size_t decompress_multi_frame(BRISK_Decompressor* ctx, void* dst, std::size_t capacity, const void* src,
                                   std::size_t src_size, const void* dict, std::size_t dict_size,
                                   const DecompDict* decomp_dict);
// The workspace left to the streaming buffers of a static context.
std::size_t static_stream_space(const BRISK_Decompressor* ctx);

}  // namespace detail

}  // namespace brisk
