// Dictionaries for the encoder's dictionary tests and tools: a full
// dictionary (entropy tables, repeat offsets, content) built from content,
// and inputs that reuse pieces of a dictionary's content.
#pragma once

#include <cstdint>
#include <vector>

namespace brisk_test {

// A Huffman table of the content's bytes (or of `huffman_counts`, 256
// counts, when given), flat tables for the three codes, the given repeat
// offsets, then the content. Empty if a table fails.
std::vector<std::uint8_t> full_dictionary(const std::vector<std::uint8_t>& content, std::uint32_t id,
                                          std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                                          const std::uint32_t* huffman_counts = nullptr);
// Text with 600-byte pieces of `content` every 1500 bytes.
std::vector<std::uint8_t> input_like(const std::vector<std::uint8_t>& content, std::size_t size, std::uint32_t seed);
// Input whose middle repeats the last 64 bytes of `content` followed by
// the input's own first 700 bytes: one match that runs from the end of the
// dictionary on into the frame's input.
std::vector<std::uint8_t> seam_input(const std::vector<std::uint8_t>& content, std::uint32_t seed);

// `frame` decoded with `dict` by the library's decoder; {0xEE} on error.
std::vector<std::uint8_t> decompress_with_dict(const std::vector<std::uint8_t>& frame,
                                               const std::vector<std::uint8_t>& dict, std::size_t expected);

}  // namespace brisk_test
