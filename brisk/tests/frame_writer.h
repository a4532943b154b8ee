// A test-only writer of frames, built from the frame format's rules alone:
// headers, blocks, literals sections (raw, RLE, Huffman from given weights),
// sequences sections with any table mode, dictionaries, and a small greedy
// compressor that chains them. It shares no code or tables with the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk_test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text);  // spaces ignored
std::string to_hex(const Bytes& bytes);
void put_le(Bytes& out, std::uint64_t value, int bytes);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes text(std::string_view s);

struct FrameOptions {
  std::optional<std::uint64_t> content_size;
  int fcs_bytes = -1;              // -1: the smallest field that fits
  bool single_segment = true;
  std::uint8_t window_descriptor = 0;
  std::uint32_t dict_id = 0;
  int did_bytes = -1;              // -1: the smallest field that fits
  bool checksum = false;
  bool magic = true;
  bool reserved_bit = false;
};

Bytes frame_header(const FrameOptions& options);
Bytes block_header(int type, bool last, std::uint32_t size);
Bytes raw_block(const Bytes& content, bool last);
Bytes rle_block(std::uint8_t byte, std::uint32_t count, bool last);
Bytes compressed_block(const Bytes& body, bool last);
Bytes checksum_of(const Bytes& content);  // low 32 bits of XXH64, 4 bytes
Bytes skippable_frame(unsigned variant, const Bytes& payload);

// A backward bit stream: fields are given in the order a decoder reads them.
class BackwardBits {
 public:
  void add(std::uint64_t value, int bits) { fields_.push_back({value, bits}); }
  Bytes finish() const;

 private:
  std::vector<std::pair<std::uint64_t, int>> fields_;
};

// FSE tables as the format spreads them, for encoding states.
struct FseTable {
  int log = 0;  // 0: an RLE table (one cell, no state bits)
  std::vector<int> symbol, bits, baseline;
};
FseTable fse_table(const std::vector<int>& counts, int log);
FseTable rle_table(int symbol);
Bytes fse_description(const std::vector<int>& counts, int log);

// Huffman codes from weights of symbols 0..S-1 (symbol S's weight implied).
struct HuffmanCode {
  int max_bits = 0;
  std::vector<int> length;       // per byte value, 0 = no code
  std::vector<std::uint32_t> code;
};
HuffmanCode huffman_from_weights(const std::vector<int>& listed_weights);
Bytes huffman_raw_description(const std::vector<int>& listed_weights);
Bytes huffman_stream(const HuffmanCode& code, const std::uint8_t* literals, std::size_t count);

Bytes raw_literals(const Bytes& literals, int size_format = -1);
Bytes rle_literals(std::uint8_t byte, std::size_t count);
// Literals_Block_Type 2 (with `description`) or 3 (treeless, empty description).
Bytes huffman_literals(const HuffmanCode& code, const Bytes& description, const Bytes& literals, int streams,
                       int size_format = -1);

struct Seq {
  std::uint32_t lit_length;
  std::uint32_t match_length;
  std::uint32_t offset_value;  // the format's Offset_Value: 1-3 repeat, d + 3 new
};

// One kind's mode: 0 predefined, 1 RLE (rle_code), 2 FSE (counts, log), 3 repeat (table).
struct SeqMode {
  int mode = 0;
  int rle_code = 0;
  std::vector<int> counts;
  int log = 0;
  FseTable repeat_table;
};

int ll_code(std::uint32_t ll);
int ml_code(std::uint32_t ml);
int of_code(std::uint32_t offset_value);
Bytes sequences_count(std::size_t n);
// Header (count, modes, descriptions) and the bit stream.
// `spare_bits` zero bits are left unread after the last sequence.
Bytes sequences_section(const std::vector<Seq>& seqs, const SeqMode& ll, const SeqMode& of, const SeqMode& ml,
                        int spare_bits = 0);
FseTable predefined_ll();
FseTable predefined_of();
FseTable predefined_ml();

struct DictParts {
  std::uint32_t id;
  std::vector<int> huffman_weights;  // listed weights
  std::vector<int> of_counts;
  int of_log;
  std::vector<int> ml_counts;
  int ml_log;
  std::vector<int> ll_counts;
  int ll_log;
  std::uint32_t rep[3];
  Bytes content;
};
Bytes dictionary(const DictParts& parts);

// A greedy compressor: Huffman literals (4 streams where they fit), sequences
// in Predefined_Mode, raw blocks where that is smaller.
struct CompressOptions {
  bool checksum = true;
  std::size_t block_size = 131072;
};
Bytes compress(const std::uint8_t* data, std::size_t size, const CompressOptions& options = {});

}  // namespace brisk_test
