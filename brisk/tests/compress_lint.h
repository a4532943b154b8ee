// A linter over encoder output: walks a frame's header and blocks and checks
// what the format allows and what the encoder promises beyond it (header
// fields that agree with the parameters, blocks within the block size,
// compressed blocks that beat the minimum gain, table descriptions within
// the accuracy limits whose counts fill their table, Huffman codes of at
// most 11 bits, repeat modes only with a table in force), then decodes the
// frame with the decoder's window limit set to the declared window. Every
// block is decoded step by step on the way, and the decoder refuses any
// Huffman or sequences bit stream that does not end exactly at its first
// bit, so a passing frame has only exactly consumed streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisk_test {

struct LintExpectation {
  std::uint64_t content_size = ~std::uint64_t{0};  // unknown: no size field expected
  bool content_size_written = true;
  bool content_size_optional = false;              // a stream begun before its size was known
  std::uint32_t window_log = 0;                    // 0: not checked
  std::uint32_t strategy = 1;
  bool checksum = false;
  bool sub_blocks = false;  // written as superblocks: a compressed block need only be smaller than its content
  const std::vector<std::uint8_t>* dict = nullptr;  // the dictionary the frame was written with
};

// Empty when the frame passes, otherwise the first finding.
std::string lint_frame(const std::vector<std::uint8_t>& frame, const LintExpectation& expect);

}  // namespace brisk_test
